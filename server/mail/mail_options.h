// The mail's settings: the mail server, the texts of an alarm mail, the timings (retries,
// giving up, the rate per camera, the SMTP time limits) and what may wait in memory.
#pragma once

#include <cstddef>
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

// What the mail queue may hold in memory when the database cannot take its mails (a full disk).
struct MailMemoryLimits {
    size_t mails = 200;
    size_t bytes = size_t{32} * 1024 * 1024;  // of pictures
};

// The sender when neither --mail-from nor an address as --smtp-user is given: most mail servers
// refuse it or file it as spam, so the relay warns about it.
inline constexpr char kDefaultMailFrom[] = "ostavel-relay@localhost";

struct MailOptions {
    std::string smtpUrl;  // empty: mails are queued but not sent
    std::string smtpUser;
    std::string smtpPasswordFile;
    std::string smtpCaFile;  // PEM certificates trusted for the mail server besides the system's
    std::string from;
    std::string subject = "报警信息";
    std::string body = "现场检测到变化，请马上查看！";
    // Advanced (tests and unusual set-ups).
    MailTimings timings;
    MailMemoryLimits memory;
};
