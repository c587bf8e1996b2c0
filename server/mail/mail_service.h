// The relay's mail server as the options name it: the SMTP sender (its password read from its
// file), the texts and the From address of the mails it sends. Without --smtp-url there is no
// sender, and mails wait in the queue.
#pragma once

#include <memory>
#include <string>

#include "mail/mail_composer.h"
#include "mail/mail_options.h"
#include "mail/smtp_sender.h"

class MailService {
  public:
    explicit MailService(MailOptions options) : options_(std::move(options)) {}

    // Reads the password file and readies libcurl for the sender; false with a message naming
    // what failed. Logs the mail server it will use.
    bool Open(std::string& error);
    // The sender, to the one thread that sends (null without a mail server, or once taken).
    std::unique_ptr<SmtpSender> TakeSender() { return std::move(sender_); }
    MailTexts Texts() const;
    const std::string& From() const { return options_.from; }
    const MailOptions& Options() const { return options_; }

  private:
    const MailOptions options_;
    std::unique_ptr<SmtpSender> sender_;
};
