// The camera port of the relay, spoken to by hand: login replies, streaming to viewers,
// alarm uploads, the remote shutdown, and every kind of bad input, which costs only the
// connection that sent it.
#include <gtest/gtest.h>

#include "camera_client.h"
#include "jpeg_pictures.h"
#include "support/child_process.h"
#include "test_relay.h"

namespace {

// Upper bound for the waits here, not a delay: ReadUntil returns as soon as its record is there,
// so only a failing check uses it up.
constexpr int kWaitMs = 5000;

RelayMessage Record(RelayMessageType type, int32_t socketID = 0) {
    RelayMessage message = MakeMessage(type);
    message.socketID = socketID;
    return message;
}

// Reads records until one of the type comes; other records are skipped.
std::optional<RelayMessage> ReadUntil(CameraClient& camera, RelayMessageType type,
                                      int timeoutMs = kWaitMs) {
    // The deadline is checked between records, and each ReadRecord is given the full timeoutMs
    // again. With 5000, a skipped record at 4.9 s followed by silence can stretch the call to
    // almost 10 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        auto record = camera.ReadRecord(timeoutMs);
        // No record means the search is over at once; it is not tried again until the deadline.
        if (!record) {
            return std::nullopt;
        }
        if (record->Is(type)) {
            return record;
        }
    }
    // Reached when records kept coming until the deadline and none was of the type, for example a
    // run of keep-alives.
    return std::nullopt;
}

// Each case logs in on its own connection, reads the version word, and then finds the camera
// either online and registered under the expected CID or its connection closed. One relay serves
// all the cases, so the numbers drawn for the two empty CIDs can be compared at the end.
TEST(CameraLogin, RepliesAsTheCameraExpectsThem) {
    TestRelay relay;
    ASSERT_TRUE(relay.Opened()) << relay.OpenError();
    constexpr int32_t kDrawn = -1;  // a new CID, drawn by the relay
    struct Case {
        std::string cid;
        std::optional<int32_t> expected;  // nothing: the connection is closed after the words
        // How many reply words the case reads: the version, and after an empty CID also the number
        // the relay chose.
        size_t words;
    };
    std::vector<int32_t> drawn;
    // Leading blanks, a plus sign and trailing letters are accepted, so "  +52xyz" logs in as 52.
    // "abc" has no digits, -5 is not positive, and 9999999999 does not fit an int32_t, whose
    // largest value is 2147483647.
    for (const Case& c : {Case{"", kDrawn, 2}, Case{"", kDrawn, 2}, Case{"4711", 4711, 1},
                          Case{"  +52xyz", 52, 1}, Case{"abc", std::nullopt, 1},
                          Case{"-5", std::nullopt, 1}, Case{"9999999999", std::nullopt, 1}}) {
        SCOPED_TRACE(c.cid);
        CameraClient camera(relay.Port());
        ASSERT_TRUE(camera.SendRecord(MakeLoginMessage(c.cid, "pw")));
        EXPECT_EQ(camera.ReadWord(), kProtocolVersion);
        std::optional<int32_t> expected = c.expected;
        // A drawn CID can't be known beforehand, so the second word takes the place of kDrawn, and
        // the checks below use the number the relay really gave.
        if (c.words == 2) {
            expected = camera.ReadWord();
            ASSERT_TRUE(expected);
            EXPECT_GE(*expected, kFirstDrawnCid);
            EXPECT_LE(*expected, kLastDrawnCid);
            drawn.push_back(*expected);
        }
        // Being online is polled, because the reply words may reach the test before the hub knows
        // the camera. The registry is then asked just once.
        if (expected) {
            EXPECT_TRUE(
                WaitUntil([&] { return relay.Server().Viewers().IsOnline(*expected); }, kWaitMs));
            EXPECT_TRUE(relay.Server().Registry().Find(*expected).has_value());
        } else {
            EXPECT_TRUE(camera.WaitClosed());
        }
    }
    // Has to stop the test if a draw is absent, since the next line reads both elements.
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_NE(drawn[0], drawn[1]);
    EXPECT_TRUE(relay.Log().Contains("is no positive number"));
}

// The relay is set to demand 12 while the test's login carries 11, as the log line checked at the
// end shows. The version word is still sent before the close, and an empty CID also gets its
// second word, as 0 instead of a number.
TEST(CameraLogin, AnOlderProtocolIsRefusedWithTheRelaysVersion) {
    TestRelay relay([](RelayOptions& options) { options.camera.protocolVersion = 12; });
    ASSERT_TRUE(relay.Opened());
    for (const std::string cid : {"", "4711"}) {
        CameraClient camera(relay.Port());
        ASSERT_TRUE(camera.SendRecord(MakeLoginMessage(cid, "")));
        EXPECT_EQ(camera.ReadWord(), 12);
        if (cid.empty()) {
            EXPECT_EQ(camera.ReadWord(), 0) << "the second word the camera waits for";
        }
        EXPECT_TRUE(camera.WaitClosed());
    }
    EXPECT_FALSE(relay.Server().Registry().Find(1000).has_value()) << "no CID for a refused one";
    EXPECT_FALSE(relay.Server().Registry().Find(4711).has_value());
    EXPECT_TRUE(relay.Log().Contains("protocol version 11, the relay needs 12"));
}

// The newer connection wins: the first is closed, and orders for the CID must go to the second
// from then on.
TEST(CameraLogin, ASecondLoginWithTheSameCidReplacesTheFirstConnection) {
    TestRelay relay;
    ASSERT_TRUE(relay.Opened());
    CameraClient first(relay.Port());
    ASSERT_EQ(first.LogIn("4711"), 4711);
    CameraClient second(relay.Port());
    ASSERT_EQ(second.LogIn("4711"), 4711);
    EXPECT_TRUE(first.WaitClosed());
    EXPECT_TRUE(relay.Log().WaitFor("a login from 127.0.0.1:"));
    EXPECT_TRUE(relay.Log().Contains("replaces the connection from 127.0.0.1:"));
    // Subscribing a viewer makes the hub ask for a stream. That StartStream arriving on the second
    // connection shows that 4711 now leads there.
    auto viewer = std::make_shared<RecordingViewer>();
    ViewerSubscription watching(relay.Server().Viewers(),
                                relay.Server().Viewers().Subscribe(4711, viewer, "v"));
    EXPECT_TRUE(ReadUntil(second, RelayMessageType::StartStream).has_value());
}

TEST(CameraStream, ChunksBecomeWholePicturesForEveryViewerAndTimeoutsAreAskedAgain) {
    // A keep-alive every 50 ms, so that the wait for PlayerKeepAlive further down is short.
    TestRelay relay([](RelayOptions& options) { options.hub.playerKeepAliveMs = 50; });
    ASSERT_TRUE(relay.Opened());
    CameraClient camera(relay.Port());
    // A failed login becomes 0, which the next line turns into a test failure.
    const int32_t cid = camera.LogIn().value_or(0);
    ASSERT_GT(cid, 0);
    auto first = std::make_shared<RecordingViewer>();
    auto second = std::make_shared<RecordingViewer>();
    HubViewerSide& hub = relay.Server().Viewers();
    // The order of the two subscriptions matters: the StartStream read below is expected to carry
    // the name of the viewer that came first.
    ViewerSubscription a(hub, hub.Subscribe(cid, first, "first"));
    ViewerSubscription b(hub, hub.Subscribe(cid, second, "second"));
    const auto start = ReadUntil(camera, RelayMessageType::StartStream);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->From(), "first");

    // With at most 1024 bytes in a chunk, 2500 bytes go out as 1024, 1024 and 452. The 1024 byte
    // picture after it covers the edge where the first chunk is full and also the last.
    const auto keyframe = FakeAccessUnit(true, 2500, 1);  // three chunks
    const auto next = FakeAccessUnit(false, 1024, 2);     // exactly one
    // The camera sends each picture once, under the one socketID it was given, and both viewers
    // must get it.
    ASSERT_TRUE(camera.SendPicture(start->socketID, keyframe));
    ASSERT_TRUE(camera.SendPicture(start->socketID, next));
    ASSERT_TRUE(first->WaitForPictures(2));
    ASSERT_TRUE(second->WaitForPictures(2));
    EXPECT_EQ(*first->Pictures()[0].accessUnit, keyframe);
    EXPECT_TRUE(first->Pictures()[0].keyframe);
    EXPECT_EQ(*first->Pictures()[1].accessUnit, next);
    EXPECT_FALSE(first->Pictures()[1].keyframe);
    EXPECT_TRUE(ReadUntil(camera, RelayMessageType::PlayerKeepAlive).has_value());

    // The camera gave up on the stream: it is asked again, with a new socketID.
    ASSERT_TRUE(camera.SendRecord(Record(RelayMessageType::PlayerTimeout, start->socketID)));
    // Keep-alives that arrived in the meantime are skipped by ReadUntil.
    const auto again = ReadUntil(camera, RelayMessageType::StartStream);
    ASSERT_TRUE(again);
    EXPECT_NE(again->socketID, start->socketID);

    // Both viewers leave before the camera's records are read again, so this checks that the
    // stream stops once nobody watches, not what happens between the two.
    a.Reset();
    b.Reset();
    EXPECT_TRUE(ReadUntil(camera, RelayMessageType::StopStream).has_value());
}

// Covers both results of the order: 4711 is logged in and gets the record, 5000 never logged in
// and gives NotOnline. The text passed as the asker must turn up unchanged in the log.
TEST(CameraOrders, RemoteShutdownReachesTheCameraAndIsLoggedWithWhoAsked) {
    TestRelay relay;
    ASSERT_TRUE(relay.Opened());
    CameraClient camera(relay.Port());
    ASSERT_EQ(camera.LogIn("4711"), 4711);
    EXPECT_EQ(relay.Server().RemoteShutdown(4711, "web viewer 203.0.113.9"),
              ShutdownOrderResult::Sent);
    EXPECT_TRUE(ReadUntil(camera, RelayMessageType::RemoteShutdown).has_value());
    // Looked for once, without waiting, so the line has to be in the log by the time the camera
    // has read the order.
    EXPECT_TRUE(
        relay.Log().Contains("CID 4711: RemoteShutdown sent, asked by web viewer 203.0.113.9"));
    EXPECT_EQ(relay.Server().RemoteShutdown(5000, "web viewer 203.0.113.9"),
              ShutdownOrderResult::NotOnline);

    // A logout ends the connection and the camera is offline.
    ASSERT_TRUE(camera.SendRecord(MakeMessage(RelayMessageType::Logout)));
    EXPECT_TRUE(camera.WaitClosed());
    // Polled, because the camera can see its connection end before the hub has taken it offline.
    EXPECT_TRUE(WaitUntil([&] { return !relay.Server().Viewers().IsOnline(4711); }, kWaitMs));
}

// One connection sends two uploads: the first with two pictures, the second with only a mailbox.
// Both lead to a mail, but just the first is stored as an alarm.
TEST(CameraUploads, AnAlarmIsStoredAndMailedAndATestSendIsATestMail) {
    TestRelay relay;
    ASSERT_TRUE(relay.Opened());
    CameraClient camera(relay.Port());
    ASSERT_GT(camera.LogIn().value_or(0), 0);
    AlarmUpload upload;
    upload.mailbox = "me@example.org";
    upload.hasPictures = true;
    upload.firstPicture = MakeJpeg(10);
    upload.secondPicture = MakeJpeg(90);
    ASSERT_TRUE(camera.Send(PackAlarmUpload(upload)));
    AlarmUpload test;
    test.mailbox = "me@example.org";
    ASSERT_TRUE(camera.Send(PackAlarmUpload(test)));
    // The checks below look without waiting. This waits for the second upload, which the relay
    // reads after the first on the same connection.
    ASSERT_TRUE(relay.Log().WaitFor("test send, mail"));
    EXPECT_EQ(relay.Server().Alarms().Measure().count, 1);
    EXPECT_EQ(relay.Server().Mails().WaitingCount(), 2u) << "no mail server: both wait";
    const auto stored = relay.Server().Alarms().Load(1);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->before, upload.firstPicture);
    EXPECT_EQ(stored->after, upload.secondPicture);
}

// Bad input: the connection that sent it is closed with a reason in the log, and a camera
// that behaves is served all the while.
TEST(CameraBadInput, EachKindClosesOnlyItsOwnConnection) {
    TestRelay relay([](RelayOptions& options) {
        // Bounds the "picture without end" case, which otherwise sends nothing that would end it.
        // The 20 ms keep-alives give the good camera something to read after each case.
        options.camera.limits.pictureLimitMs = 300;
        options.hub.playerKeepAliveMs = 20;
    });
    ASSERT_TRUE(relay.Opened());
    CameraClient good(relay.Port());
    ASSERT_EQ(good.LogIn("4711"), 4711);
    auto viewer = std::make_shared<RecordingViewer>();
    HubViewerSide& hub = relay.Server().Viewers();
    ViewerSubscription watching(hub, hub.Subscribe(4711, viewer, "v"));
    // The socketID from this one StartStream is used for the good camera's pictures in all the
    // cases, so its stream has to survive them.
    const auto start = ReadUntil(good, RelayMessageType::StartStream);
    ASSERT_TRUE(start);

    // Builds the header record only; the bytes it announces are added by the caller. That lets a
    // case announce 1025 or -1 bytes and send none.
    auto chunk = [](int32_t value, int32_t last) {
        RelayMessage message = MakeMessage(RelayMessageType::VidPacket);
        message.value = value;
        message.lastPacket = last;
        const RecordBytes bytes = PackRelayMessage(message);
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    // The empty CID makes the relay draw a number, so a bad connection does not log in as 4711 and
    // replace the good camera.
    auto login = [] {
        const RecordBytes bytes = PackRelayMessage(MakeLoginMessage("", ""));
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    auto record = [](RelayMessageType type) {
        const RecordBytes bytes = PackRelayMessage(MakeMessage(type));
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    auto join = [](const std::vector<std::vector<uint8_t>>& parts) {
        std::vector<uint8_t> all;
        for (const auto& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    std::vector<uint8_t> tooLong;
    for (int i = 0; i < 33; ++i) {  // 33 full chunks: more than 32768 bytes
        // Never marked as the last chunk, so they all count as one picture: 33 times 1024 is
        // 33792, while 32 chunks would be exactly 32768.
        const auto part = chunk(1024, 0);
        tooLong.insert(tooLong.end(), part.begin(), part.end());
        // Adds the 1024 bytes that the header just announced.
        tooLong.resize(tooLong.size() + 1024, 0x41);
    }
    std::vector<uint8_t> bigPicture = login();
    {
        const RecordBytes upload = PackRelayMessage(MakeMessage(RelayMessageType::AlarmUpload));
        AlarmAddress address;
        address.hasPictures = 1;
        address.SetMailbox("me@example.org");
        const RecordBytes addressBytes = PackAlarmAddress(address);
        bigPicture.insert(bigPicture.end(), upload.begin(), upload.end());
        bigPicture.insert(bigPicture.end(), addressBytes.begin(), addressBytes.end());
        uint8_t length[4];
        // Only the length is sent and no picture bytes follow, so the relay has to refuse on the
        // number 40000 alone.
        PutInt32(length, 40000);
        bigPicture.insert(bigPicture.end(), length, length + 4);
    }
    // Neither an alarm nor a test send: once that was queued as a test mail.
    std::vector<uint8_t> twoPictures = login();
    {
        const RecordBytes upload = PackRelayMessage(MakeMessage(RelayMessageType::AlarmUpload));
        AlarmAddress address;
        address.hasPictures = 2;
        address.SetMailbox("me@example.org");
        const RecordBytes addressBytes = PackAlarmAddress(address);
        twoPictures.insert(twoPictures.end(), upload.begin(), upload.end());
        twoPictures.insert(twoPictures.end(), addressBytes.begin(), addressBytes.end());
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // Text the relay must log for this case. Several cases may share one text.
        const char* logged;
        // Set where the input simply stops halfway: the test has to close the connection itself to
        // produce the error.
        bool closeAfterSending = false;
    };
    std::vector<uint8_t> garbage(200);
    // A fixed pattern rather than random bytes, so each run sends the same: 11, 48, 85 and so on,
    // modulo 256.
    for (size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    const std::vector<Case> cases = {
        {"garbage first", garbage, "first record is no Login"},
        {"keep-alive first", join({record(RelayMessageType::CameraKeepAlive)}),
         "first record is no Login"},
        {"upload first", join({record(RelayMessageType::AlarmUpload)}), "first record is no Login"},
        {"VidPacket beyond 1024", join({login(), chunk(1025, 1)}), "are no records"},
        {"negative length", join({login(), chunk(-1, 1)}), "are no records"},
        {"picture beyond 32768", join({login(), tooLong}), "a picture beyond 32768 bytes"},
        {"alarm picture beyond 32768", bigPicture, "are no records"},
        {"hasPictures 2", twoPictures, "hasPictures 2 (only 0 and 1 are valid), refused"},
        {"picture without end", join({login(), chunk(0, 0)}), "a picture that never ends"},
        {"closed mid-record", join({login(), std::vector<uint8_t>(20, 0)}),
         "in the middle of a record", true},
        {"closed mid-picture", join({login(), chunk(4, 0), std::vector<uint8_t>(4, 0)}),
         "in the middle of a picture", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The count before the case is needed because three cases expect "first record is no
        // Login" and three "are no records"; a plain search would find the line of an earlier
        // case.
        const size_t before = relay.Log().Count(c.logged);
        CameraClient bad(relay.Port());
        ASSERT_TRUE(bad.Send(c.bytes));
        if (c.closeAfterSending) {
            // What the relay answers to the login is not read: the test closes at once.
            bad.Close();
        } else {
            EXPECT_TRUE(bad.WaitClosed());
        }
        EXPECT_TRUE(WaitUntil([&] { return relay.Log().Count(c.logged) > before; }, kWaitMs))
            << relay.Log().All();
        // The good camera is still served: its keep-alives keep coming and a picture of it
        // reaches the viewer.
        EXPECT_TRUE(ReadUntil(good, RelayMessageType::PlayerKeepAlive).has_value());
        // Taken before sending, so that the wait is for this case's picture and not for an earlier
        // one.
        const size_t pictures = viewer->Pictures().size();
        ASSERT_TRUE(good.SendPicture(start->socketID, FakeAccessUnit(true, 1500)));
        EXPECT_TRUE(viewer->WaitForPictures(pictures + 1));
    }
    EXPECT_TRUE(hub.IsOnline(4711));
    // Two of the cases carry a valid mailbox, so an upload accepted by mistake would show up here.
    EXPECT_EQ(relay.Server().Mails().WaitingCount(), 0u) << "no mail for any of them";
}

// Two ways to hold a connection without doing one's part: never sending a byte, and sending
// without ever reading. The limits are set low so that both end within the test, while a camera
// that does both stays online.
TEST(CameraBadInput, ASilentOrNonReadingCameraIsClosed) {
    TestRelay relay([](RelayOptions& options) {
        options.camera.limits.readLimitMs = 300;
        options.camera.limits.queueLimitBytes = 4096;
        options.camera.limits.writeLimitMs = 500;
        options.hub.playerKeepAliveMs = 1;
    });
    ASSERT_TRUE(relay.Opened());
    CameraClient silent(relay.Port());
    ASSERT_TRUE(silent.Connected());
    EXPECT_TRUE(silent.WaitClosed(5000));
    EXPECT_TRUE(relay.Log().WaitFor("nothing came for"));

    // Logged in, watched, and then it never reads: a keep-alive a millisecond fills its
    // buffers, and the relay closes it instead of queueing without end.
    CameraClient stuck(relay.Port(), 1024);
    ASSERT_EQ(stuck.LogIn("4711"), 4711);
    CameraClient good(relay.Port());
    ASSERT_EQ(good.LogIn("4712"), 4712);
    HubViewerSide& hub = relay.Server().Viewers();
    ViewerSubscription watchingStuck(hub,
                                     hub.Subscribe(4711, std::make_shared<RecordingViewer>(), "v"));
    ViewerSubscription watchingGood(hub,
                                    hub.Subscribe(4712, std::make_shared<RecordingViewer>(), "v"));
    // The good camera reads and sends a keep-alive now and then, as a camera does.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < until) {
        // Reading a record each turn keeps the good camera from falling behind as well, and paces
        // the loop by the relay's keep-alives.
        ASSERT_TRUE(good.ReadRecord().has_value());
        ASSERT_TRUE(good.SendRecord(MakeMessage(RelayMessageType::CameraKeepAlive)));
        // The stuck camera must keep sending, or the 300 ms read limit would close it for silence
        // instead of for not reading. The result is ignored because sending may fail once the
        // relay has closed it.
        stuck.SendRecord(MakeMessage(RelayMessageType::CameraKeepAlive));
        closed = !hub.IsOnline(4711);
    }
    EXPECT_TRUE(closed);
    // Either reason will do: the queue limit and the write limit are both set low, and the test
    // does not fix which is reached first.
    EXPECT_TRUE(relay.Log().Contains("does not read") ||
                relay.Log().Contains("did not finish in time"))
        << relay.Log().All();
    EXPECT_TRUE(hub.IsOnline(4712));
    // Twenty more records show that the good camera is still served after the other was closed.
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(good.ReadRecord().has_value());
    }
}

}  // namespace

namespace {

// The third connection has not sent anything when it is closed, so the limit counts open
// connections and not logins.
TEST(CameraBadInput, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    TestRelay relay([](RelayOptions& options) { options.camera.maxConnections = 2; });
    ASSERT_TRUE(relay.Opened());
    CameraClient first(relay.Port());
    ASSERT_EQ(first.LogIn("4711"), 4711);
    // Held by pointer so that it can be closed in the middle of the test.
    auto second = std::make_unique<CameraClient>(relay.Port());
    ASSERT_EQ(second->LogIn("4712"), 4712);
    CameraClient third(relay.Port());
    EXPECT_TRUE(third.WaitClosed());
    EXPECT_TRUE(relay.Log().WaitFor("closed: 2 connections are open already"));
    // Room again once one has gone.
    second.reset();
    // The relay notices the close some time after the reset. A fourth connection made before the
    // count is down could still be turned away.
    ASSERT_TRUE(WaitUntil([&] { return relay.Server().ConnectionCount() == 1; }, kWaitMs));
    CameraClient fourth(relay.Port());
    EXPECT_EQ(fourth.LogIn("4713"), 4713);
    EXPECT_TRUE(relay.Server().Viewers().IsOnline(4711));
}

}  // namespace
