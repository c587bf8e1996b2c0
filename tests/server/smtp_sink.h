// The test's mail server: smtp_sink.py on Debian's Python (aiosmtpd), and what it received.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

struct ReceivedMail {
    std::string envelopeFrom;
    std::vector<std::string> envelopeTo;
    std::string subject;  // decoded
    std::string text;     // the text part, decoded
    std::string raw;
    struct Attachment {
        std::string contentType;
        std::string filename;
        std::vector<uint8_t> bytes;  // decoded
    };
    std::vector<Attachment> attachments;
};

class SmtpSink {
  public:
    struct Options {
        int port = 0;      // 0: any free port
        std::string auth;  // "USER:PASSWORD" to require a login
        int refuse = 0;    // refuse this many mails first (451)
        int hold = 0;      // never answer this many mails first (nor keep them)
        // "starttls" or "smtps", with the server's certificate and key (PEM files).
        std::string tls;
        std::filesystem::path tlsCert;
        std::filesystem::path tlsKey;
        std::string rejectRecipients;  // the answer to every RCPT, e.g. "550 5.1.1 ..."
    };
    SmtpSink(const std::filesystem::path& folder, const Options& options);
    bool Listening() const { return port_ > 0; }
    int Port() const { return port_; }
    std::vector<ReceivedMail> Mails() const;
    bool WaitForMails(size_t count, int timeoutMs) const;
    // Mails held so far (Options::hold).
    int Held() const;
    void Stop() { process_.reset(); }

  private:
    std::filesystem::path mailDir_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
};

// A loopback port that nothing listens on right now.
int FreeLoopbackPort();
