#include "mail/mail_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/log_text.h"
#include "common/private_files.h"
#include "platform/errno_text.h"

namespace {

constexpr char kArea[] = "relay";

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
    if (!SmtpSender::InitialiseLibrary()) {
        error = "libcurl cannot be initialised";
        return false;
    }
    sender_ = std::make_unique<SmtpSender>(std::move(smtp));
    Log(LogLevel::Info, kArea, "mail server %s%s", sender_->ShownUrl().c_str(),
        options_.smtpUser.empty() ? "" : " (with login)");
    return true;
}

MailTexts MailService::Texts() const {
    MailTexts texts;
    texts.alarmSubject = options_.subject;
    texts.alarmBody = options_.body;
    return texts;
}
