// Sends one composed mail through libcurl's SMTP: STARTTLS when the server offers it (and
// required whenever a password would otherwise cross the network in the clear), the text
// part and the two pictures as a MIME message built with curl_mime.
#pragma once

#include <atomic>
#include <string>

#include "mail/mail_composer.h"
#include "store/alarm_store.h"

struct SmtpSettings {
    std::string url;  // smtp://host:port or smtps://host:port
    std::string user;
    std::string password;  // from the password file; never logged
    // PEM certificates trusted for the mail server besides the system's (a private CA, or a
    // self-signed server's own certificate); empty: the system's only.
    std::string caFile;
    int connectTimeoutMs = 30000;
    int sendTimeoutMs = 120000;
};

// Why a mail did not go out.
struct SmtpFailure {
    std::string text;  // libcurl's message, with the server's answer when there was one
    // The server refused this mail for good (a 5xx answer to its sender, a recipient or the
    // message): sending it again would only be refused again.
    bool permanent = false;
};

class SmtpSender {
  public:
    explicit SmtpSender(SmtpSettings settings);
    ~SmtpSender();
    SmtpSender(const SmtpSender&) = delete;
    SmtpSender& operator=(const SmtpSender&) = delete;

    // Call once per process before any sender is used.
    static bool InitialiseLibrary();

    // True once the server took the mail; otherwise failure says why. Gives up early once
    // cancel becomes true.
    bool Send(const ComposedMail& mail, const AlarmPictures* pictures,
              const std::atomic<bool>& cancel, SmtpFailure& failure);
    // The URL without any user part, for the log.
    std::string ShownUrl() const;

  private:
    SmtpSettings settings_;
    bool requireTls_ = false;
};

// True when the URL's host is this machine (localhost, 127.0.0.0/8, ::1): nothing of the
// conversation crosses a network.
bool IsLoopbackSmtpUrl(const std::string& url);
// True when the URL carries a password of its own (smtp://user:password@host).
bool SmtpUrlHasPassword(const std::string& url);
