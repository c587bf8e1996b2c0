#include "mail/mail_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "common/log_text.h"
#include "common/private_files.h"
#include "platform/errno_text.h"

namespace {

constexpr char kArea[] = "relay";
constexpr size_t kMaxCaFileBytes = size_t{4} * 1024 * 1024;

bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, 4096, bytes)) {
        error = "cannot read the SMTP password file " + path + ": " + ErrnoText(errno);
        return false;
    }
    password.assign(bytes.begin(), bytes.end());
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
        password.pop_back();
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
        Log(LogLevel::Warning, kArea, "the SMTP password file %s can be read by others",
            path.c_str());
    }
    return true;
}

}  // namespace

bool MailService::Open(std::string& error) {
    if (options_.smtpUrl.empty()) {
        return true;
    }
    SmtpSettings smtp;
    smtp.url = options_.smtpUrl;
    smtp.user = options_.smtpUser;
    smtp.connectTimeoutMs = options_.timings.connectTimeoutMs;
    smtp.sendTimeoutMs = options_.timings.sendTimeoutMs;
    if (!options_.smtpPasswordFile.empty() &&
        !ReadPasswordFile(options_.smtpPasswordFile, smtp.password, error)) {
        return false;
    }
    if (!options_.smtpCaFile.empty()) {
        // Told now rather than at the first alarm, when the mail would not go out.
        std::vector<uint8_t> certificates;
        errno = 0;
        if (!ReadWholeFile(options_.smtpCaFile, kMaxCaFileBytes, certificates)) {
            error = "cannot read the mail server's CA file " + options_.smtpCaFile + ": " +
                    (errno != 0 ? ErrnoText(errno) : std::string("larger than 4 MB"));
            return false;
        }
        if (std::string_view(reinterpret_cast<const char*>(certificates.data()),
                             certificates.size())
                .find("-----BEGIN CERTIFICATE-----") == std::string_view::npos) {
            error =
                "the mail server's CA file " + options_.smtpCaFile + " holds no PEM certificate";
            return false;
        }
        smtp.caFile = options_.smtpCaFile;
    }
    if (!SmtpSender::InitialiseLibrary()) {
        error = "libcurl cannot be initialised";
        return false;
    }
    sender_ = std::make_unique<SmtpSender>(std::move(smtp));
    Log(LogLevel::Info, kArea, "mail server %s%s%s", sender_->ShownUrl().c_str(),
        options_.smtpUser.empty() ? "" : " (with login)",
        options_.smtpCaFile.empty() ? "" : (", trusting " + options_.smtpCaFile).c_str());
    if (options_.from == kDefaultMailFrom) {
        Log(LogLevel::Warning, kArea,
            "mails go out from %s, which most mail servers refuse or take for spam: set "
            "--mail-from to an address of the mail server's domain",
            kDefaultMailFrom);
    }
    return true;
}

MailTexts MailService::Texts() const {
    MailTexts texts;
    texts.alarmSubject = options_.subject;
    texts.alarmBody = options_.body;
    return texts;
}
