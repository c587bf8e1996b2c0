// The mail's settings: the mail server, the texts of an alarm mail, and the timings (retries,
// giving up, the rate per camera, the SMTP time limits).
#pragma once

#include <cstdint>
#include <string>

struct MailTimings {
    int64_t retryFirstMs = int64_t{60} * 1000;
    int64_t retryMaxMs = int64_t{60} * 60 * 1000;
    int64_t giveUpMs = int64_t{24} * 60 * 60 * 1000;
    // At most one alarm mail (and one test mail) per camera in this window.
    int64_t rateWindowMs = int64_t{60} * 1000;
    int connectTimeoutMs = 30000;
    int sendTimeoutMs = 120000;
};

struct MailOptions {
    std::string smtpUrl;  // empty: mails are queued but not sent
    std::string smtpUser;
    std::string smtpPasswordFile;
    std::string from;
    std::string subject = "报警信息";
    std::string body = "现场检测到变化，请马上查看！";
    // Advanced (tests and unusual set-ups).
    MailTimings timings;
};
