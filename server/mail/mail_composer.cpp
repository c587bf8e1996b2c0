/*
 * Turns a queued mail into its envelope addresses, headers and text. ComposeMail builds the
 * subject and body by the kind of mail, then the headers, using EncodedWords for the subject,
 * MailDate for the date and MessageId for a fresh random id. Attachments are chosen separately by
 * PicturesToAttach; ComposeMail is only told whether there are some. Times come in as milliseconds
 * since the epoch and are shown in the server's local time zone.
 */
#include "mail/mail_composer.h"

#include <sodium.h>

#include <ctime>

namespace {

std::string Base64(std::string_view bytes) {
    // The length macro counts the terminating zero that sodium writes: 3 bytes need 5 characters
    // here, and the resize leaves 4.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

std::string MessageId() {
    unsigned char random[16];
    randombytes_buf(random, sizeof random);
    char hex[2 * sizeof random + 1];
    sodium_bin2hex(hex, sizeof hex, random, sizeof random);
    return std::string("<") + hex + "@ostavel-relay>";
}

}  // namespace

// Full-size pictures take the place of the small ones. The result points into the argument, so the
// pictures must outlive it.
AttachedPictures PicturesToAttach(const AlarmPictures& pictures) {
    if (pictures.full.Present()) {
        return {&pictures.full.before, &pictures.full.after};
    }
    return {&pictures.before, &pictures.after};
}

std::string EncodedWords(std::string_view utf8) {
    // 45 bytes give 60 characters of base64: each word stays below the limit of 75.
    constexpr size_t kBytesPerWord = 45;
    std::string out;
    size_t start = 0;
    while (start < utf8.size()) {
        size_t end = std::min(utf8.size(), start + kBytesPerWord);
        // Never between the bytes of one character.
        while (end < utf8.size() && end > start &&
               (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) {
            --end;
        }
        if (!out.empty()) {
            out += ' ';
        }
        out += "=?UTF-8?B?" + Base64(utf8.substr(start, end - start)) + "?=";
        start = end;
    }
    return out;
}

std::string MailDate(int64_t ms) {
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm local{};
    ::localtime_r(&seconds, &local);
    // The names are spelled out because a mail date needs the English ones, whatever the locale.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // In minutes. The sign is printed apart from the absolute value: -12600 seconds give -210
    // minutes and the text "-0330".
    const long offset = local.tm_gmtoff / 60;
    char text[64];
    (void)std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                        kDays[local.tm_wday], local.tm_mday, kMonths[local.tm_mon],
                        local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                        offset < 0 ? '-' : '+', std::labs(offset) / 60, std::labs(offset) % 60);
    return text;
}

std::string ShownTime(int64_t ms) {
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm local{};
    ::localtime_r(&seconds, &local);
    char text[32];
    // A time beyond what the text holds: the number itself rather than nothing.
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        return std::to_string(ms);
    }
    return text;
}

ComposedMail ComposeMail(const QueuedMail& mail, const MailTexts& texts, const std::string& from,
                         bool picturesAttached, int64_t nowMs) {
    ComposedMail composed;
    composed.from = from;
    composed.to = mail.mailbox;
    const std::string cid = std::to_string(mail.cid);
    std::string subject;
    if (mail.kind == MailKind::Test) {
        subject = kTestMailSubject;
        composed.text = "这是一封测试邮件：摄像头（CID " + cid +
                        "）的报警邮件会发到这个邮箱。\r\n\r\n测试时间：" +
                        ShownTime(mail.alarmTimesMs.empty() ? nowMs : mail.alarmTimesMs.front()) +
                        "\r\n";
    } else {
        subject = texts.alarmSubject;
        // The body grows by what is known: the first alarm time, later ones if there are several,
        // a count of those not listed, and a note when no pictures are attached.
        composed.text = texts.alarmBody + "\r\n\r\n摄像头 CID：" + cid + "\r\n";
        if (!mail.alarmTimesMs.empty()) {
            composed.text += "报警时间：" + ShownTime(mail.alarmTimesMs.front()) + "\r\n";
        }
        if (mail.alarmTimesMs.size() > 1) {
            composed.text += "之后一分钟内的报警（保存下来的图片在中继服务器上）：\r\n";
            // Starts at 1 because the first time is already shown above.
            for (size_t i = 1; i < mail.alarmTimesMs.size(); ++i) {
                composed.text += ShownTime(mail.alarmTimesMs[i]) + "\r\n";
            }
        }
        if (mail.moreAlarms > 0) {
            composed.text += "另有 " + std::to_string(mail.moreAlarms) + " 次报警未列出。\r\n";
        }
        if (!picturesAttached) {
            composed.text += "（这次报警的图片没有保存下来。）\r\n";
        }
        composed.withPictures = picturesAttached;
    }
    // The mailbox goes into a header as it is, so it must hold no line break; AlarmDesk checks
    // this before queueing. The subject may be any UTF-8, as EncodedWords turns it into ASCII.
    composed.headers = {
        "From: " + from,
        "To: " + mail.mailbox,
        "Subject: " + EncodedWords(subject),
        "Date: " + MailDate(nowMs),
        "Message-ID: " + MessageId(),
    };
    return composed;
}
