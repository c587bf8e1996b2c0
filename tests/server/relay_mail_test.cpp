// The relay program and the mail server a user has: one with a certificate of its own (a
// private CA, or self-signed) over STARTTLS and SMTPS, and one that refuses a mail for good or
// for now. A real SMTP conversation with the test's mail server each time.
#include <gtest/gtest.h>

#include "camera_client.h"
#include "jpeg_pictures.h"
#include "protocol/alarm_upload_bytes.h"
#include "relay_process.h"
#include "smtp_sink.h"
#include "test_relay.h"
#include "web_client.h"

namespace {

constexpr int kMailWaitMs = 15000;

// Logs a camera in and sends one alarm upload to me@example.org.
void SendAlarm(const RelayProcess& relay, uint8_t shade) {
    CameraClient camera(relay.Port());
    ASSERT_TRUE(camera.LogIn().has_value());
    AlarmUpload upload;
    upload.mailbox = "me@example.org";
    upload.hasPictures = true;
    upload.firstPicture = MakeJpeg(shade);
    upload.secondPicture = MakeJpeg(static_cast<uint8_t>(shade + 100));
    ASSERT_TRUE(camera.Send(PackAlarmUpload(upload)));
}

std::vector<std::string> MailArguments(const SmtpSink& sink, const std::string& scheme) {
    return {"--smtp-url",
            scheme + "://127.0.0.1:" + std::to_string(sink.Port()),
            "--mail-from",
            "relay@example.net",
            "--mail-retry-first-ms",
            "200",
            "--mail-retry-max-ms",
            "200"};
}

TEST(RelayMailServer, ASelfSignedMailServerIsTrustedThroughItsCertificateFileOnly) {
    ScratchDir dir;
    const std::optional<TestCertificate> certificate = MakeTestCertificate(dir.Path());
    ASSERT_TRUE(certificate);
    struct Case {
        std::string tls;
        std::string scheme;
    };
    for (const Case& c : {Case{"starttls", "smtp"}, Case{"smtps", "smtps"}}) {
        for (const bool trusted : {false, true}) {
            SCOPED_TRACE(c.tls + (trusted ? " with --smtp-ca-file" : " without --smtp-ca-file"));
            const std::string name = c.tls + (trusted ? "-trusted" : "-untrusted");
            SmtpSink::Options sinkOptions;
            sinkOptions.tls = c.tls;
            sinkOptions.tlsCert = certificate->certFile;
            sinkOptions.tlsKey = certificate->keyFile;
            SmtpSink sink(dir.Path() / name, sinkOptions);
            ASSERT_TRUE(sink.Listening());
            std::vector<std::string> arguments = MailArguments(sink, c.scheme);
            if (trusted) {
                arguments.insert(arguments.end(), {"--smtp-ca-file", certificate->certFile});
            }
            RelayProcess relay(dir.Path() / (name + "-data"), 0, arguments,
                               dir.Path() / (name + "-relay"));
            ASSERT_TRUE(relay.Listening()) << relay.Log();
            SendAlarm(relay, 40);
            if (trusted) {
                ASSERT_TRUE(sink.WaitForMails(1, kMailWaitMs)) << relay.Log();
                const ReceivedMail mail = sink.Mails().front();
                EXPECT_EQ(mail.envelopeTo, std::vector<std::string>{"me@example.org"});
                EXPECT_EQ(mail.attachments.size(), 2u);
                EXPECT_NE(relay.Log().find("trusting " + certificate->certFile), std::string::npos);
            } else {
                // Refused with the certificate's reason, and tried again: the operator may
                // still give the file.
                ASSERT_TRUE(relay.WaitForLog("next attempt in", kMailWaitMs)) << relay.Log();
                EXPECT_NE(relay.Log().find("SSL certificate problem: self-signed certificate"),
                          std::string::npos)
                    << relay.Log();
                EXPECT_TRUE(sink.Mails().empty());
            }
            EXPECT_TRUE(relay.Stop());
        }
    }
}

TEST(RelayMailServer, APermanentRefusalEndsTheMailAtOnceATemporaryOneIsRetried) {
    ScratchDir dir;
    struct Case {
        std::string name;
        SmtpSink::Options sink;
        bool refusedForGood;
    };
    SmtpSink::Options noSuchMailbox;
    noSuchMailbox.rejectRecipients = "550 5.1.1 <me@example.org>: no such mailbox here";
    SmtpSink::Options busy;
    busy.refuse = 1;  // 451 to the first message
    for (const Case& c : {Case{"550", noSuchMailbox, true}, Case{"451", busy, false}}) {
        SCOPED_TRACE(c.name);
        SmtpSink sink(dir.Path() / c.name, c.sink);
        ASSERT_TRUE(sink.Listening());
        RelayProcess relay(dir.Path() / (c.name + "-data"), 0, MailArguments(sink, "smtp"),
                           dir.Path() / (c.name + "-relay"));
        ASSERT_TRUE(relay.Listening()) << relay.Log();
        SendAlarm(relay, 60);
        WebClient web(relay.HttpPort());
        if (c.refusedForGood) {
            ASSERT_TRUE(relay.WaitForLog("refused by the mail server for good", kMailWaitMs))
                << relay.Log();
            EXPECT_NE(relay.Log().find("no such mailbox here"), std::string::npos)
                << "the server's own words: " << relay.Log();
            EXPECT_EQ(relay.CountInLog("next attempt in"), 0u) << relay.Log();
            const WebReply metrics = web.Get("/metrics");
            EXPECT_NE(metrics.body.find("ostavel_mails_dropped_total{reason=\"refused\"} 1"),
                      std::string::npos)
                << metrics.body;
            EXPECT_EQ(JsonField(web.Get("/healthz").body, "mailsQueued"), "0");
        } else {
            ASSERT_TRUE(sink.WaitForMails(1, kMailWaitMs)) << relay.Log();
            EXPECT_EQ(relay.CountInLog("next attempt in"), 1u) << relay.Log();
            EXPECT_EQ(relay.CountInLog("refused by the mail server for good"), 0u);
            EXPECT_NE(relay.Log().find("451 try again later"), std::string::npos) << relay.Log();
        }
        EXPECT_TRUE(relay.Stop());
    }
}

TEST(RelayMailServer, TheDefaultSenderIsWarnedAboutOnlyWhenItIsUsed) {
    ScratchDir dir;
    struct Case {
        std::vector<std::string> arguments;
        bool warned;
    };
    const std::string url = "smtp://127.0.0.1:" + std::to_string(FreeLoopbackPort());
    const std::vector<Case> cases = {
        {{"--smtp-url", url}, true},
        {{"--smtp-url", url, "--smtp-user", "relay"}, true},
        {{"--smtp-url", url, "--smtp-user", "relay@example.net"}, false},
        {{"--smtp-url", url, "--mail-from", "relay@example.net"}, false},
        {{}, false},  // no mail server: nothing goes out from anyone
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const std::string name = "run-" + std::to_string(++run);
        RelayProcess relay(dir.Path() / (name + "-data"), 0, c.arguments, dir.Path() / name);
        ASSERT_TRUE(relay.Listening()) << relay.Log();
        EXPECT_EQ(relay.CountInLog("mails go out from ostavel-relay@localhost"),
                  c.warned ? 1u : 0u)
            << relay.Log();
        EXPECT_TRUE(relay.Stop());
    }
}

}  // namespace
