// The camera port as the internet meets it, on build/ostavel-relay: the same records inside
// TLS on a port of its own, what one address may hold, the time a connection has for its
// Login, and how the descriptors are shared with the web port. Clients come from loopback
// addresses of their own (127.0.0.2, ...), as cameras of different homes do.
#include <gtest/gtest.h>

#include <thread>

#include "app/descriptor_budget.h"
#include "camera_client.h"
#include "hd_camera_client.h"
#include "relay_process.h"
#include "support/child_process.h"
#include "test_relay.h"

namespace {

constexpr int kWaitMs = 5000;

RelayMessage CidRecord(RelayMessageType type, int32_t cid) {
    RelayMessage message = MakeMessage(type);
    message.SetCid(std::to_string(cid));
    return message;
}

// Reads records until one of the type comes; other records are skipped.
std::optional<RelayMessage> ReadUntil(CameraClient& camera, RelayMessageType type) {
    for (int i = 0; i < 20; ++i) {
        auto record = camera.ReadRecord(kWaitMs);
        if (!record || record->Is(type)) {
            return record;
        }
    }
    return std::nullopt;
}

class CameraPortProgram : public testing::Test {
  protected:
    std::unique_ptr<RelayProcess> StartRelay(const std::vector<std::string>& arguments) {
        auto relay =
            std::make_unique<RelayProcess>(dir.Path() / "data", 0, arguments, dir.Path() / "relay");
        EXPECT_TRUE(relay->Listening()) << relay->Log();
        return relay;
    }
    std::vector<std::string> TlsArguments() {
        certificate = MakeTestCertificate(dir.Path());
        EXPECT_TRUE(certificate);
        return {"--camera-tls-port",   "0",         "--tls-cert",
                certificate->certFile, "--tls-key", certificate->keyFile};
    }

    ScratchDir dir;
    std::optional<TestCertificate> certificate;
};

TEST_F(CameraPortProgram, TheTlsPortTakesTheSameLoginAndThePlainPortStays) {
    auto relay = StartRelay(TlsArguments());
    ASSERT_GT(relay->TlsPort(), 0) << relay->Log();

    CameraClient secure(relay->TlsPort());
    std::string version;
    ASSERT_TRUE(secure.StartTls(&version));
    EXPECT_TRUE(version == "TLSv1.2" || version == "TLSv1.3") << version;
    const std::optional<int32_t> cid = secure.LogIn("", "pw");
    ASSERT_GT(cid.value_or(0), 0);
    EXPECT_TRUE(relay->WaitForLog(
        "CID " + std::to_string(*cid) + " (new) logged in from " + "127.0.0.1:", kWaitMs));
    EXPECT_TRUE(relay->WaitForLog("over TLS", kWaitMs)) << relay->Log();
    ASSERT_TRUE(secure.SendRecord(CidRecord(RelayMessageType::CameraKeepAlive, *cid)));

    // Plain records on the TLS port are no handshake, and a handshake on the plain port is no
    // record: neither is a login.
    CameraClient plainOnTls(relay->TlsPort());
    ASSERT_TRUE(plainOnTls.SendRecord(MakeLoginMessage("", "pw")));
    EXPECT_TRUE(plainOnTls.WaitClosed());
    CameraClient tlsOnPlain(relay->Port());
    EXPECT_FALSE(tlsOnPlain.StartTls());
    EXPECT_EQ(relay->CountInLog("(new) logged in"), 1u);

    CameraClient plain(relay->Port());
    EXPECT_GT(plain.LogIn("", "pw").value_or(0), 0);

    // A relay that stops ends both kinds alike.
    EXPECT_TRUE(relay->Stop());
    EXPECT_TRUE(secure.WaitClosed());
    EXPECT_TRUE(plain.WaitClosed());
}

TEST_F(CameraPortProgram, OneAddressHoldsAtMostItsShareAndOthersStillGetIn) {
    auto relay = StartRelay({"--max-connections-per-address", "3"});
    std::vector<std::unique_ptr<CameraClient>> flood;
    for (int i = 0; i < 3; ++i) {
        flood.push_back(std::make_unique<CameraClient>(relay->Port(), 0, "127.0.0.2"));
        ASSERT_TRUE(flood.back()->Connected());
    }
    // Beyond the share every connection is closed at once; the log says so once, not each.
    for (int i = 0; i < 20; ++i) {
        CameraClient refused(relay->Port(), 0, "127.0.0.2");
        EXPECT_TRUE(refused.WaitClosed(kWaitMs)) << i;
    }
    EXPECT_EQ(relay->CountInLog("127.0.0.2 holds 3 connections already"), 1u) << relay->Log();
    for (const auto& held : flood) {
        EXPECT_FALSE(held->WaitClosed(0)) << "the first three stay";
    }

    CameraClient other(relay->Port(), 0, "127.0.0.3");
    EXPECT_GT(other.LogIn("", "pw").value_or(0), 0);
    // A place given back is taken again.
    flood.front().reset();
    ASSERT_TRUE(WaitUntil(
        [&] {
            CameraClient again(relay->Port(), 0, "127.0.0.2");
            return again.LogIn("", "pw").value_or(0) > 0;
        },
        kWaitMs));
}

TEST_F(CameraPortProgram, ALoginThatDoesNotComeWholeInTimeEndsTheConnection) {
    auto relay = StartRelay({"--camera-first-record-limit-ms", "1000"});
    CameraClient silent(relay->Port(), 0, "127.0.0.2");
    CameraClient trickling(relay->Port(), 0, "127.0.0.3");
    CameraClient prompt(relay->Port(), 0, "127.0.0.4");
    const std::optional<int32_t> cid = prompt.LogIn("", "pw");
    ASSERT_GT(cid.value_or(0), 0);
    // A byte every 200 ms would take 7 s for the 36 bytes of a Login.
    const RecordBytes login = PackRelayMessage(MakeLoginMessage("", "pw"));
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    for (size_t i = 0; i < login.size() && !closed; ++i) {
        trickling.Send({login[i]});
        closed = trickling.WaitClosed(200);
    }
    EXPECT_TRUE(closed || trickling.WaitClosed(kWaitMs));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(silent.WaitClosed(kWaitMs));
    EXPECT_TRUE(
        WaitUntil([&] { return relay->CountInLog("closed: no Login within 1 s") == 2; }, kWaitMs))
        << relay->Log();
    // The limit is for the Login only: the camera that logged in stays.
    ASSERT_TRUE(prompt.SendRecord(CidRecord(RelayMessageType::CameraKeepAlive, *cid)));
    EXPECT_FALSE(prompt.WaitClosed(500)) << relay->Log();
}

TEST_F(CameraPortProgram, TheDescriptorLimitIsRaisedAndSharedWithTheWebPort) {
    ChildProcess relay("/usr/bin/prlimit",
                       {"--nofile=1024:2048", OSTAVEL_RELAY, "--bind", "127.0.0.1", "--camera-port",
                        "0", "--http-port", "0", "--data-dir", (dir.Path() / "data").string()},
                       dir.Path() / "relay");
    ASSERT_TRUE(WaitUntil(
        [&] { return relay.Stderr().find("listening for cameras") != std::string::npos; }, 10000))
        << relay.Stderr();
    const DescriptorBudget expected = SplitDescriptors(2048, 16384, 1024);
    EXPECT_NE(
        relay.Stderr().find("file descriptors: 2048 (raised from 1024); up to " +
                            std::to_string(expected.cameraConnections) + " camera and " +
                            std::to_string(expected.browserConnections) + " browser connections"),
        std::string::npos)
        << relay.Stderr();
}

TEST(DescriptorBudget, BothPortsGetTheirShareOfWhatThereIs) {
    struct Case {
        size_t limit, cameraCap, browserCap;
        bool asSet;
    };
    for (const Case& c : {Case{1 << 20, 16384, 1024, true}, Case{2048, 16384, 1024, false},
                          Case{1024, 100, 100, true}, Case{1024, 5000, 5000, false},
                          Case{100, 16384, 1024, false}, Case{4, 16384, 1024, false}}) {
        SCOPED_TRACE(c.limit);
        const DescriptorBudget budget = SplitDescriptors(c.limit, c.cameraCap, c.browserCap);
        EXPECT_EQ(budget.asSet, c.asSet);
        EXPECT_GE(budget.cameraConnections, 1u);
        EXPECT_GE(budget.browserConnections, 1u);
        EXPECT_LE(budget.cameraConnections, c.cameraCap);
        EXPECT_LE(budget.browserConnections, c.browserCap);
        if (c.asSet) {
            EXPECT_EQ(budget.cameraConnections, c.cameraCap);
            EXPECT_EQ(budget.browserConnections, c.browserCap);
        } else if (c.limit > 2 * kReservedDescriptors) {
            EXPECT_EQ(budget.cameraConnections + budget.browserConnections,
                      c.limit - kReservedDescriptors);
        }
    }
    // 2048 descriptors: the browsers keep a share in proportion (the cameras took all before).
    EXPECT_GT(SplitDescriptors(2048, 16384, 1024).browserConnections, 100u);
}

// In this process, so that a viewer of the hub can ask for the stream: over TLS the camera is
// streamed to, kept alive and ordered to shut down exactly as on the plain port.
TEST(CameraPortTls, TheHubSpeaksToATlsCameraAsToAnyOther) {
    ScratchDir keys;
    const auto certificate = MakeTestCertificate(keys.Path());
    ASSERT_TRUE(certificate);
    TestRelay relay([&](RelayOptions& options) {
        options.camera.tlsPort = 0;
        options.camera.tlsCertFile = certificate->certFile;
        options.camera.tlsKeyFile = certificate->keyFile;
        options.hub.playerKeepAliveMs = 200;
    });
    ASSERT_TRUE(relay.Opened()) << relay.OpenError();
    CameraClient camera(relay.Server().CameraTlsPortNumber());
    ASSERT_TRUE(camera.StartTls());
    const int32_t cid = camera.LogIn("", "pw").value_or(0);
    ASSERT_GT(cid, 0);
    HubViewerSide& hub = relay.Server().Viewers();
    ASSERT_TRUE(WaitUntil([&] { return hub.IsOnline(cid); }, kWaitMs));

    auto viewer = std::make_shared<RecordingViewer>();
    ViewerSubscription watching(hub, hub.Subscribe(cid, viewer, "phone"));
    const auto start = ReadUntil(camera, RelayMessageType::StartStream);
    ASSERT_TRUE(start);
    ASSERT_TRUE(camera.SendPicture(start->socketID, FakeAccessUnit(true, 3000)));
    ASSERT_TRUE(viewer->WaitForPictures(1));
    EXPECT_TRUE(ReadUntil(camera, RelayMessageType::PlayerKeepAlive));
    EXPECT_EQ(relay.Server().RemoteShutdown(cid, "the test"), ShutdownOrderResult::Sent);
    EXPECT_TRUE(ReadUntil(camera, RelayMessageType::RemoteShutdown));
    ASSERT_TRUE(camera.SendRecord(CidRecord(RelayMessageType::Logout, cid)));
    EXPECT_TRUE(camera.WaitClosed());
    EXPECT_TRUE(relay.Log().WaitFor("closed: logged out"));
}

// A camera that logs in over TLS opens its HD connection on the same port, inside TLS too: the
// relay hands the connection on with its TLS state when its first record is HdHello.
TEST(CameraPortTls, TheHdConnectionOfATlsCameraIsTlsToo) {
    ScratchDir keys;
    const auto certificate = MakeTestCertificate(keys.Path());
    ASSERT_TRUE(certificate);
    TestRelay relay([&](RelayOptions& options) {
        options.camera.tlsPort = 0;
        options.camera.tlsCertFile = certificate->certFile;
        options.camera.tlsKeyFile = certificate->keyFile;
    });
    ASSERT_TRUE(relay.Opened()) << relay.OpenError();
    const int port = relay.Server().CameraTlsPortNumber();
    CameraClient login(port);
    ASSERT_TRUE(login.StartTls());
    const int32_t cid = login.LogIn("", "pw").value_or(0);
    ASSERT_GT(cid, 0);
    const std::string ticket = login.AwaitHdTicket();
    ASSERT_TRUE(IsHdTicket(ticket)) << ticket;
    HdCameraClient hd(port);
    ASSERT_TRUE(hd.StartTls());
    ASSERT_TRUE(hd.SendHello(ticket));
    EXPECT_TRUE(WaitUntil([&] { return relay.Server().HdHub().IsOnline(cid); }, kWaitMs))
        << relay.Log().All();
    EXPECT_TRUE(relay.Log().Contains("HD connection from 127.0.0.1:"));
    // It ends with its login, over TLS as over TCP.
    ASSERT_TRUE(login.SendRecord(CidRecord(RelayMessageType::Logout, cid)));
    EXPECT_TRUE(hd.WaitClosed());
}

}  // namespace
