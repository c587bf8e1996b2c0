#include "mail/smtp_sender.h"

#include <curl/curl.h>
#include <sodium.h>

#include <memory>

#include "common/log_text.h"

namespace {

struct EasyCloser {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MimeCloser {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
struct ListCloser {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlCloser {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyCloser>;
using Mime = std::unique_ptr<curl_mime, MimeCloser>;
using List = std::unique_ptr<curl_slist, ListCloser>;
using Url = std::unique_ptr<CURLU, UrlCloser>;

bool Append(List& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
        return false;
    }
    // The grown list starts where the old one did (or is a new one): one owner for it.
    (void)list.release();
    list.reset(grown);
    return true;
}

// The server's last refusal in the conversation (its code and text), and the command it
// answered.
struct Refusal {
    std::string command;  // the verb of the last command sent (AUTH carries the password)
    std::string refusedCommand;
    std::string answer;
    int code = 0;
};

std::string Trimmed(const char* data, size_t size) {
    std::string text(data, size);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int Overhear(CURL*, curl_infotype type, char* data, size_t size, void* refusal) {
    auto& seen = *static_cast<Refusal*>(refusal);
    const std::string line = Trimmed(data, size);
    if (type == CURLINFO_HEADER_OUT) {
        seen.command = line.substr(0, line.find_first_of(" :"));
    } else if (type == CURLINFO_HEADER_IN && seen.command != "QUIT" && line.size() >= 4 &&
               (line[0] == '4' || line[0] == '5') && IsDigit(line[1]) && IsDigit(line[2]) &&
               line[3] != '-') {
        // The last line of an answer of 4xx or 5xx; the goodbye after a failure says nothing.
        seen.refusedCommand = seen.command;
        seen.answer = line;
        seen.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    }
    return 0;
}

// A 5xx answer about the mail itself (its sender, a recipient, the message). One to the
// greeting, EHLO, STARTTLS or AUTH says the relay's mail settings are wrong: the mail then
// waits for them to be mended.
bool RefusedForGood(const Refusal& refusal) {
    return refusal.code >= 500 && refusal.code < 600 &&
           (refusal.refusedCommand == "MAIL" || refusal.refusedCommand == "RCPT" ||
            refusal.refusedCommand == "DATA");
}

int Progress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

std::string UrlPart(const std::string& text, CURLUPart part) {
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return {};
    }
    char* value = nullptr;
    if (curl_url_get(url.get(), part, &value, 0) != CURLUE_OK || value == nullptr) {
        return {};
    }
    std::string out = value;
    curl_free(value);
    return out;
}

bool AddPicture(curl_mime* mime, const std::vector<uint8_t>& bytes, const char* name) {
    curl_mimepart* part = curl_mime_addpart(mime);
    return part != nullptr &&
           curl_mime_data(part, reinterpret_cast<const char*>(bytes.data()), bytes.size()) ==
               CURLE_OK &&
           curl_mime_filename(part, name) == CURLE_OK &&
           curl_mime_type(part, "image/jpeg") == CURLE_OK &&
           curl_mime_encoder(part, "base64") == CURLE_OK;
}

}  // namespace

bool IsLoopbackSmtpUrl(const std::string& url) {
    const std::string host = UrlPart(url, CURLUPART_HOST);
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "[::1]" || host == "::1";
}

bool SmtpUrlHasPassword(const std::string& url) {
    return !UrlPart(url, CURLUPART_PASSWORD).empty();
}

SmtpSender::SmtpSender(SmtpSettings settings) : settings_(std::move(settings)) {
    // A password sent over an unencrypted link to a distant server could be read on the way,
    // and STARTTLS alone can be stripped by whoever sits in between.
    requireTls_ = !this->settings_.user.empty() && !IsLoopbackSmtpUrl(this->settings_.url);
}

SmtpSender::~SmtpSender() {
    if (!settings_.password.empty()) {
        sodium_memzero(settings_.password.data(), settings_.password.size());
    }
}

bool SmtpSender::InitialiseLibrary() {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

std::string SmtpSender::ShownUrl() const {
    const std::string scheme = UrlPart(settings_.url, CURLUPART_SCHEME);
    const std::string host = UrlPart(settings_.url, CURLUPART_HOST);
    const std::string port = UrlPart(settings_.url, CURLUPART_PORT);
    return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

bool SmtpSender::Send(const ComposedMail& mail, const AlarmPictures* pictures,
                      const std::atomic<bool>& cancel, SmtpFailure& failure) {
    failure = SmtpFailure{};
    std::string& error = failure.text;
    Easy easy(curl_easy_init());
    Mime mime(easy ? curl_mime_init(easy.get()) : nullptr);
    if (!easy || !mime) {
        error = "libcurl could not be set up";
        return false;
    }
    List headers;
    for (const std::string& header : mail.headers) {
        if (!Append(headers, header)) {
            error = "out of memory";
            return false;
        }
    }
    List recipients;
    if (!Append(recipients, "<" + mail.to + ">")) {
        error = "out of memory";
        return false;
    }
    curl_mimepart* text = curl_mime_addpart(mime.get());
    if (text == nullptr || curl_mime_data(text, mail.text.data(), mail.text.size()) != CURLE_OK ||
        curl_mime_type(text, "text/plain; charset=UTF-8") != CURLE_OK ||
        curl_mime_encoder(text, "base64") != CURLE_OK) {
        error = "the text part could not be built";
        return false;
    }
    if (mail.withPictures && pictures != nullptr) {
        const AttachedPictures attached = PicturesToAttach(*pictures);
        if (!AddPicture(mime.get(), *attached.before, "before.jpg") ||
            !AddPicture(mime.get(), *attached.after, "after.jpg")) {
            error = "the picture parts could not be built";
            return false;
        }
    }
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, settings_.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(handle, CURLOPT_USE_SSL, requireTls_ ? CURLUSESSL_ALL : CURLUSESSL_TRY);
    if (!settings_.user.empty()) {
        curl_easy_setopt(handle, CURLOPT_USERNAME, settings_.user.c_str());
        curl_easy_setopt(handle, CURLOPT_PASSWORD, settings_.password.c_str());
    }
    const std::string envelopeFrom = "<" + mail.from + ">";
    curl_easy_setopt(handle, CURLOPT_MAIL_FROM, envelopeFrom.c_str());
    curl_easy_setopt(handle, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime.get());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings_.connectTimeoutMs));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.sendTimeoutMs));
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &cancel);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    if (!settings_.caFile.empty()) {
        // Beside the system's trust store (its folder), not instead of it.
        curl_easy_setopt(handle, CURLOPT_CAINFO, settings_.caFile.c_str());
    }
    Refusal refusal;
    curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, Overhear);
    curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &refusal);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    const CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK) {
        error = errorText[0] != 0 ? errorText : curl_easy_strerror(result);
        if (refusal.code != 0) {
            error += " (the server said: " + Printable(refusal.answer) + ")";
        }
        failure.permanent = RefusedForGood(refusal);
        return false;
    }
    return true;
}
