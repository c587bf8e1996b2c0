/*
 * Runs a Python mail server as a child process and reads back what it received. The constructor
 * turns the options into command-line arguments, starts the child and blocks until the child has
 * printed its port or the wait ends. From then on results come through the mails folder: Mails,
 * WaitForMails and Held look at the disk afresh on each call and cache nothing, so mails already
 * written can still be read after Stop.
 */
#include "smtp_sink.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/text_file.h"

namespace fs = std::filesystem;

// Binding to port 0 makes the kernel pick an unused port, and getsockname tells which one. The
// socket is closed again so that the caller can bind the number itself. Returns 0 when either call
// fails.
int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

SmtpSink::SmtpSink(const fs::path& folder, const Options& options) : mailDir_(folder / "mails") {
    fs::create_directories(mailDir_);
    std::vector<std::string> arguments = {OSTAVEL_SMTP_SINK, "--out", mailDir_.string(), "--port",
                                          std::to_string(options.port)};
    if (!options.auth.empty()) {
        arguments.insert(arguments.end(), {"--auth", options.auth});
    }
    if (options.refuse > 0) {
        arguments.insert(arguments.end(), {"--refuse", std::to_string(options.refuse)});
    }
    if (options.hold > 0) {
        arguments.insert(arguments.end(), {"--hold", std::to_string(options.hold)});
    }
    if (!options.tls.empty()) {
        arguments.insert(arguments.end(),
                         {"--tls", options.tls, "--tls-cert", options.tlsCert.string(), "--tls-key",
                          options.tlsKey.string()});
    }
    if (!options.rejectRecipients.empty()) {
        arguments.insert(arguments.end(), {"--reject-rcpt", options.rejectRecipients});
    }
    // Debian's interpreter: aiosmtpd belongs to it, not to another python3 on PATH.
    process_ = std::make_unique<ChildProcess>("/usr/bin/python3", arguments, folder / "smtp-sink");
    // The newline is required because a half-written number would parse as well: "port 25" may be
    // the start of "port 2525". A child that exits without printing its port ends the wait early;
    // port_ then stays 0 and Listening() is false.
    WaitUntil(
        [this] {
            const std::string out = process_->Stdout();
            if (out.rfind("port ", 0) == 0 && out.find('\n') != std::string::npos) {
                port_ = std::stoi(out.substr(5));
                return true;
            }
            return !process_->Running();
        },
        15000);
}

std::vector<ReceivedMail> SmtpSink::Mails() const {
    std::vector<ReceivedMail> mails;
    // Mails are numbered from 1, and the first missing folder ends the list.
    for (int number = 1;; ++number) {
        const fs::path folder = mailDir_ / ("mail-" + std::to_string(number));
        if (!fs::is_directory(folder)) {
            break;
        }
        ReceivedMail mail;
        std::istringstream envelope(ReadTextFile(folder / "envelope.txt"));
        for (std::string line; std::getline(envelope, line);) {
            if (line.rfind("from ", 0) == 0) {
                mail.envelopeFrom = line.substr(5);
            } else if (line.rfind("to ", 0) == 0) {
                mail.envelopeTo.push_back(line.substr(3));
            }
        }
        mail.subject = ReadTextFile(folder / "subject.txt");
        mail.text = ReadTextFile(folder / "text.txt");
        mail.raw = ReadTextFile(folder / "raw.eml");
        std::istringstream parts(ReadTextFile(folder / "parts.txt"));
        for (std::string line; std::getline(parts, line);) {
            // Only the first space splits: "image/png a b.png" gives the type "image/png" and the
            // name "a b.png", whose bytes are in "file-a b.png".
            const size_t space = line.find(' ');
            ReceivedMail::Attachment attachment;
            attachment.contentType = line.substr(0, space);
            attachment.filename = space == std::string::npos ? "" : line.substr(space + 1);
            const std::string bytes = ReadTextFile(folder / ("file-" + attachment.filename));
            attachment.bytes.assign(bytes.begin(), bytes.end());
            mail.attachments.push_back(std::move(attachment));
        }
        mails.push_back(std::move(mail));
    }
    return mails;
}

bool SmtpSink::WaitForMails(size_t count, int timeoutMs) const {
    return WaitUntil([&] { return Mails().size() >= count; }, timeoutMs);
}

int SmtpSink::Held() const {
    int held = 0;
    // With held-1 and held-2 present, the probe for held-3 fails and the result is 2.
    while (fs::exists(mailDir_ / ("held-" + std::to_string(held + 1)))) {
        ++held;
    }
    return held;
}
