// What an alarm or test mail says: the header lines and the UTF-8 text, from a queued mail.
// The MIME parts themselves are built by the SMTP sender with curl_mime.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mail_queue.h"
#include "store/alarm_store.h"

struct MailTexts {
    std::string alarmSubject = "报警信息";
    std::string alarmBody = "现场检测到变化，请马上查看！";
};

inline constexpr char kTestMailSubject[] = "报警邮件测试";

struct ComposedMail {
    std::string from;
    std::string to;
    std::vector<std::string> headers;  // From, To, Subject, Date, Message-ID
    std::string text;                  // the UTF-8 text part
    bool withPictures = false;         // before.jpg and after.jpg follow as attachments
};

// picturesAttached: the pictures travel with the mail; false for an alarm whose pictures
// are gone (the text then says so).
ComposedMail ComposeMail(const QueuedMail& mail, const MailTexts& texts, const std::string& from,
                         bool picturesAttached, int64_t nowMs);

// The two pictures an alarm mail carries: the full-size pair when the alarm has one (a person
// can be recognised in it), else the small one.
struct AttachedPictures {
    const std::vector<uint8_t>* before = nullptr;
    const std::vector<uint8_t>* after = nullptr;
};
AttachedPictures PicturesToAttach(const AlarmPictures& pictures);

// RFC 2047 encoded words (base64, UTF-8) for a header value, cut between characters.
std::string EncodedWords(std::string_view utf8);
// The Date header's value (RFC 5322) for a time in milliseconds since 1970.
std::string MailDate(int64_t ms);
// A local date and time as the mail shows it: 2025-01-31 23:59:59.
std::string ShownTime(int64_t ms);
