// The link inside TLS: the same session against the fake relay behind a TLS server of the
// test's own. The relay's certificate is checked before a byte of the login goes out, by the
// trust store and the host name or by its fingerprint.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "relay_test_fixture.h"
#include "support/environment.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "support/tls_terminator.h"

namespace {

// Every name resolves to 127.0.0.1, where the test's TLS server listens.
HostAddressResolver AllLoopback() {
    return [](const std::string&, std::vector<in_addr>& addresses) {
        in_addr address{};
        address.s_addr = htonl(INADDR_LOOPBACK);
        addresses.assign(1, address);
        return true;
    };
}

class RelayTlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(keys.Path().empty());
        auto made = MakeSelfSignedCertificate(keys.Path(), "relay", "DNS:localhost,IP:127.0.0.1");
        ASSERT_TRUE(made.has_value());
        selfSigned = *made;
        ASSERT_EQ(selfSigned.fingerprint.size(), 95u) << selfSigned.fingerprint;
    }
    // A session to the TLS server in front of `relay`, with these settings.
    std::unique_ptr<SessionRunner> Runner(const TlsTerminator& tls,
                                          const RelayTransportSettings& transport,
                                          const std::string& host = "localhost") {
        auto runner = std::make_unique<SessionRunner>(tls.Port(), FastTimings(), host, transport);
        runner->session.SetHostAddressResolver(AllLoopback());
        return runner;
    }

    TempFolder keys;
    TestCertificate selfSigned;
    FakeRelayServer relay;
};

TEST_F(RelayTlsTest, AMatchingFingerprintLogsInAndTheSessionWorksAsOnThePlainPort) {
    TlsTerminator tls(selfSigned.certificate, selfSigned.key, relay.Port());
    ASSERT_NE(tls.Port(), 0);
    relay.SetLoginReply(11, 52);
    // Lower case without colons is the same fingerprint.
    std::string bare;
    for (char c : selfSigned.fingerprint) {
        if (c != ':') {
            bare += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    auto runner = Runner(tls, {true, bare});
    runner->StartReceiver("", "secret");
    ASSERT_TRUE(runner->events.WaitFor(RelayEventCode::LoggedIn));
    ASSERT_TRUE(relay.WaitForRecords(1));
    EXPECT_EQ(relay.Records().front().message.Password(), "secret");
    EXPECT_EQ(tls.Handshakes(), 1);

    // A picture of three chunks, keep-alives and an alarm upload inside TLS.
    runner->encoderLog.length = 2500;
    runner->StartSender();
    ASSERT_TRUE(runner->gate.WaitEntered(1));
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 9, "phone")));
    ASSERT_TRUE(runner->events.WaitFor(RelayEventCode::ViewerStarted));
    ASSERT_TRUE(runner->gate.Advance(1));
    ASSERT_TRUE(runner->Mark(relay));
    EXPECT_EQ(CountType(relay.Records(), RelayMessageType::VidPacket), 3);
    EXPECT_FALSE(relay.StreamBroken());

    // A dropped link logs in anew through a new handshake, with the CID it was given.
    relay.Drop();
    ASSERT_TRUE(runner->events.WaitFor(RelayEventCode::LoggedIn, 2));
    ASSERT_TRUE(relay.WaitForConnections(2));
    ASSERT_TRUE(relay.WaitForRecords(1));
    EXPECT_EQ(CidField(relay.Records().front()), std::string("52") + std::string(8, '\0'));
    EXPECT_EQ(tls.Handshakes(), 2);

    // The Logout goes out inside TLS, and the stop ends a receiver that waits in a TLS read.
    runner->session.RelayLogout();
    ASSERT_TRUE(relay.WaitUntil([](const std::vector<CameraRecord>& records) {
        return !records.empty() && records.back().message.Is(RelayMessageType::Logout);
    }));
    runner->Stop();
    EXPECT_TRUE(runner->receiverReturned);
}

TEST_F(RelayTlsTest, ACertificateThatFailsItsCheckGetsNoLogin) {
    LogCapture log;
    auto authority = MakeCertificateAuthority(keys.Path());
    ASSERT_TRUE(authority.has_value());
    auto signedOne =
        MakeSignedCertificate(keys.Path(), *authority, "signed", "DNS:localhost,IP:127.0.0.1");
    ASSERT_TRUE(signedOne.has_value());
    // The trust store: OpenSSL reads SSL_CERT_FILE when a transport is made.
    ScopedEnvironment environment;
    environment.Set("SSL_CERT_FILE", authority->certificate.string());

    struct Case {
        const char* name;
        const TestCertificate* certificate;
        RelayTransportSettings transport;
        std::string host;
        std::string logged;  // what the log says after "login to HOST:PORT failed: "; empty: in
    };
    std::string otherFingerprint = selfSigned.fingerprint;
    otherFingerprint.back() = otherFingerprint.back() == '0' ? '1' : '0';
    const std::string mismatch = "the relay's certificate does not match: ";
    const Case cases[] = {
        {"signed, by name", &*signedOne, {true, ""}, "localhost", ""},
        {"signed, by address", &*signedOne, {true, ""}, "127.0.0.1", ""},
        {"a fingerprint alone means TLS",
         &selfSigned,
         {false, selfSigned.fingerprint},
         "localhost",
         ""},
        {"another name", &*signedOne, {true, ""}, "relay.test", mismatch + "hostname mismatch"},
        {"self-signed", &selfSigned, {true, ""}, "localhost", mismatch + "self-signed certificate"},
        {"another fingerprint",
         &selfSigned,
         {true, otherFingerprint},
         "localhost",
         mismatch + "its SHA-256 fingerprint is " + selfSigned.fingerprint},
        {"a malformed fingerprint",
         &selfSigned,
         {true, "12:34"},
         "localhost",
         "the relay fingerprint is no SHA-256 fingerprint"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRelayServer behind;
        TlsTerminator tls(c.certificate->certificate, c.certificate->key, behind.Port());
        ASSERT_NE(tls.Port(), 0);
        auto runner = Runner(tls, c.transport, c.host);
        runner->StartReceiver("", "secret");
        if (c.logged.empty()) {
            EXPECT_TRUE(runner->events.WaitFor(RelayEventCode::LoggedIn));
            EXPECT_TRUE(behind.WaitForRecords(1));
            continue;
        }
        ASSERT_TRUE(runner->events.WaitFor(RelayEventCode::CertificateRefused));
        runner->Stop();
        EXPECT_EQ(runner->events.Count(RelayEventCode::LoginFailed), 0);
        EXPECT_EQ(runner->events.Count(RelayEventCode::LoggedIn), 0);
        // Nothing reached the relay: no Login, no password.
        EXPECT_FALSE(behind.WaitForRecords(1, 200));
        const std::string where = c.host + ":" + std::to_string(tls.Port());
        EXPECT_EQ(log.Matching({"warning relay: login to " + where, "failed: " + c.logged}).size(),
                  1u)
            << log.Text();
    }
}

TEST_F(RelayTlsTest, TlsToAPortThatSpeaksNoneFailsAsALogin) {
    LogCapture log;
    RelayTimings timings = FastTimings();
    timings.connectTimeoutMs = 300;
    auto runner = std::make_unique<SessionRunner>(relay.Port(), timings, "localhost",
                                                  RelayTransportSettings{true, ""});
    runner->session.SetHostAddressResolver(AllLoopback());
    runner->StartReceiver("", "secret");
    ASSERT_TRUE(runner->events.WaitFor(RelayEventCode::LoginFailed));
    runner->Stop();
    EXPECT_EQ(runner->events.Count(RelayEventCode::LoggedIn), 0);
    EXPECT_FALSE(log.Matching({"the TLS handshake failed"}).empty()) << log.Text();
    // What the plain port got was a TLS greeting, not the password.
    const std::vector<uint8_t> bytes = relay.Bytes(0);
    EXPECT_EQ(
        std::search(bytes.begin(), bytes.end(), std::begin("secret"), std::begin("secret") + 6),
        bytes.end());
}

// A second connection to the relay the session is logged in to, through the session's own
// transport: how a further link (the HD one) reaches the same relay with the same checks.
TEST_F(RelayTlsTest, AFurtherConnectionGoesToTheSameRelayThroughTheSameChecks) {
    TlsTerminator tls(selfSigned.certificate, selfSigned.key, relay.Port());
    auto runner = Runner(tls, {true, selfSigned.fingerprint});
    runner->StartReceiver();
    ASSERT_TRUE(runner->events.WaitFor(RelayEventCode::LoggedIn));
    const std::optional<in_addr> address = runner->session.ConnectedAddress();
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(AddressText(*address), "127.0.0.1");
    ConnectResult second =
        runner->session.Transport()->Connect(*address, tls.Port(), "localhost", 2000, -1);
    ASSERT_TRUE(second.channel) << second.why;
    const RecordBytes login = PackRelayMessage(MakeLoginMessage("52", ""));
    ASSERT_TRUE(second.channel->SendAll(login.data(), login.size(), 2000));
    int32_t version = 0;
    EXPECT_EQ(ReadReplyWord(*second.channel, version, 2000, -1), ReadStatus::Complete);
    EXPECT_EQ(version, 11);
    EXPECT_EQ(tls.Handshakes(), 2);

    const RelayTransport other({true, std::string(64, '0')});
    ConnectResult refused = other.Connect(*address, tls.Port(), "localhost", 2000, -1);
    EXPECT_FALSE(refused.channel);
    EXPECT_EQ(refused.failure, ConnectFailure::Certificate);
}

}  // namespace
