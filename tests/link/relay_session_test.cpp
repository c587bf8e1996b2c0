/*
 * Runs a relay session against fake relay servers on loopback and checks what the camera sends,
 * which events it reports and when it connects again. A test usually scripts the login answer,
 * starts the receiving thread and waits for an event before it looks at any records. Streaming
 * tests also start the sending thread, whose pauses are held by the runner's gate, so pictures
 * come turn by turn and can be counted exactly. Since camera and relay run side by side, a count
 * of records is taken only after a wait or a test mark has shown that the earlier bytes arrived.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "relay_test_fixture.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

// Keeps the plain messages. An alarm upload consists of an AlarmUpload message and an address
// record, and both are left out; the marks that Settled sends disappear the same way.
std::vector<CameraRecord> Messages(const std::vector<CameraRecord>& records) {
    std::vector<CameraRecord> messages;
    for (const CameraRecord& record : records) {
        if (!record.isAlarmAddress && !record.message.Is(RelayMessageType::AlarmUpload)) {
            messages.push_back(record);
        }
    }
    return messages;
}

TEST(RelaySessionLogin, OutcomesAndTheCidCarriedLater) {
    struct Case {
        std::string configuredCid;
        std::string password;
        // The words the relay answers with: its version and, when the camera has no configured
        // CID, the number it assigns.
        std::vector<int32_t> replies;
        RelayEventCode event;
        // The CID for LoggedIn, 0 for VersionRefused.
        int32_t value;
        std::string loginCidField;  // the 10 cid bytes of the Login
        std::string cidText;        // what Logout and CameraKeepAlive carry
    };
    const std::string zeros(10, '\0');
    // Version 11 is accepted and 12 is refused. A configured CID needs no second word. In the last
    // case the assigned 52 is still taken over although the version is refused, so a later Logout
    // could carry it.
    const std::vector<Case> cases = {
        {"", "", {11, 52}, RelayEventCode::LoggedIn, 52, zeros, "52"},
        {"4711",
         "",
         {11},
         RelayEventCode::LoggedIn,
         4711,
         std::string("4711") + std::string(6, '\0'),
         "4711"},
        {"4711",
         "",
         {12},
         RelayEventCode::VersionRefused,
         0,
         std::string("4711") + std::string(6, '\0'),
         "4711"},
        {"1234567890",
         "secret123456",
         {11},
         RelayEventCode::LoggedIn,
         1234567890,
         "1234567890",
         "1234567890"},
        {"", "", {12, 52}, RelayEventCode::VersionRefused, 0, zeros, "52"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configuredCid + " / " + std::to_string(c.replies[0]));
        FakeRelayServer relay;
        relay.SetLoginWords(c.replies);
        SessionRunner runner(relay.Port());
        runner.StartReceiver(c.configuredCid, c.password);
        ASSERT_TRUE(runner.events.WaitFor(c.event));
        EXPECT_EQ(runner.events.Events().front(), std::make_pair(c.event, c.value));
        ASSERT_TRUE(relay.WaitForRecords(1));
        const CameraRecord login = relay.Records().front();
        EXPECT_EQ(login.message.type, 1);
        EXPECT_EQ(login.message.value, 11);
        EXPECT_EQ(CidField(login), c.loginCidField);
        // The password field carries at most ten bytes: secret123456 arrives as secret1234.
        EXPECT_EQ(login.message.Password(), c.password.substr(0, 10));
        EXPECT_EQ(runner.session.CidText(), c.cidText);
        EXPECT_EQ(runner.session.LoggedIn(), c.event == RelayEventCode::LoggedIn);
        if (c.event == RelayEventCode::VersionRefused) {
            // Final: the receiving thread ends by itself.
            runner.receiver.join();
            EXPECT_TRUE(runner.receiverReturned);
            EXPECT_EQ(relay.ConnectionCount(), 1);
        } else {
            runner.session.RelayLogout();
            ASSERT_TRUE(relay.WaitForRecords(2));
            const CameraRecord logout = relay.Records()[1];
            EXPECT_TRUE(logout.message.Is(RelayMessageType::Logout));
            // The field has ten bytes, so 52 is expected as two digits and eight zero bytes.
            std::string expected = c.cidText;
            expected.resize(10, '\0');
            EXPECT_EQ(CidField(logout), expected);
        }
    }
}

TEST(RelaySessionLogin, FailedLoginsAreRetriedOnNewConnections) {
    struct Case {
        std::string name;
        std::string configuredCid;
        std::vector<int32_t> replies;
    };
    // The first three fail because of the relay's answer, the last two because of the configured
    // CID: abc reads as 0 and -7 is negative, even though the version is accepted.
    const std::vector<Case> cases = {
        {"no reply at all", "", {}},        {"second word missing", "", {11}},
        {"assigned CID of 0", "", {11, 0}}, {"configured CID reads as 0", "abc", {11}},
        {"negative CID", "-7", {11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRelayServer relay;
        relay.SetLoginWords(c.replies);
        RelayTimings timings = FastTimings();
        // A login with missing words ends only through this limit, so a short one keeps the
        // retries quick.
        timings.loginReplyTimeoutMs = 20;
        SessionRunner runner(relay.Port(), timings);
        runner.StartReceiver(c.configuredCid);
        // The second failure proves that the first was followed by another attempt.
        ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoginFailed, 2));
        ASSERT_TRUE(relay.WaitForConnections(2));
        EXPECT_FALSE(runner.session.LoggedIn());
        // Each failed attempt's connection is closed before the next one is made.
        EXPECT_TRUE(relay.WaitForPeerClosed(kWaitMs, 0));
        // Only a missing CID can be made good by the relay. With abc or -7 configured the login
        // would fail whatever the relay answers, so those cases end here.
        if (c.configuredCid.empty()) {
            relay.SetLoginReply(11, 900);
            ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn));
            EXPECT_TRUE(runner.session.LoggedIn());
            EXPECT_EQ(runner.events.Events().back(), std::make_pair(RelayEventCode::LoggedIn, 900));
        }
    }
}

TEST(RelaySessionLogin, RetriesAfterARefusedFirstConnection) {
    // The relay has a port but does not listen on it yet, so the system refuses the connection at
    // once.
    FakeRelayServer relay(/*listen=*/false);
    SessionRunner runner(relay.Port());
    runner.StartReceiver();
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoginFailed));
    EXPECT_EQ(relay.ConnectionCount(), 0);
    relay.Listen();
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn));
    // 1000 is what the fake relay assigns when a test asks for no other number.
    EXPECT_EQ(runner.events.Events().back(), std::make_pair(RelayEventCode::LoggedIn, 1000));
}

TEST(RelaySessionLogin, UnresolvedHostIsReportedAndRetried) {
    EventRecorder events;
    FrameSlot slot;
    EncoderLog log;
    FILE* diagnostics = std::tmpfile();
    // Names under invalid are reserved and do not resolve, and the final dot keeps the resolver
    // from trying the name with a search domain added.
    RelaySession session("host.invalid.", 1, FastTimings(), FakeEncoderFactory(log), slot);
    session.SetDiagnosticOutput(diagnostics, diagnostics);
    std::thread receiver([&] { session.RunRelayReceiver("", "", &events); });
    // The system's own lookup is used here and may take long to give up, hence the generous limit.
    EXPECT_TRUE(events.WaitFor(RelayEventCode::LoginFailed, 2, 30000));
    session.RequestStop();
    receiver.join();
    // The receiver has been joined, so nothing writes to the file any more when it is read from
    // the start.
    std::rewind(diagnostics);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, diagnostics), nullptr);
    EXPECT_STREQ(line, "不能得到IP\n");
    EXPECT_EQ(std::fclose(diagnostics), 0);
}

TEST(RelaySessionLogin, TheLookupsAnswerIsUsed) {
    for (bool found : {true, false}) {
        SCOPED_TRACE(found);
        FakeRelayServer relay;
        SessionRunner runner(relay.Port());
        auto asked = std::make_shared<std::string>();
        // The address is filled in even when the lookup reports failure. The second round thus
        // shows that the return value decides: no connection is made although a good address lies
        // there.
        runner.session.SetHostResolver([found, asked](const std::string& host, in_addr& address) {
            *asked = host;
            address.s_addr = htonl(INADDR_LOOPBACK);
            return found;
        });
        runner.StartReceiver();
        ASSERT_TRUE(
            runner.events.WaitFor(found ? RelayEventCode::LoggedIn : RelayEventCode::LoginFailed));
        runner.Stop();
        EXPECT_EQ(*asked, "127.0.0.1");
        EXPECT_EQ(relay.ConnectionCount(), found ? 1 : 0);
        EXPECT_EQ(runner.Diagnostics().find("不能得到IP\n") != std::string::npos, !found);
    }
}

TEST(RelaySessionLogin, AStopEndsALookupThatHangs) {
    // What the hanging lookup and the test share: entered tells the test that the lookup is
    // running, released lets it finish. Both flags are touched only under the lock.
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
    };
    auto gate = std::make_shared<Gate>();
    FakeRelayServer relay;
    SessionRunner runner(relay.Port());
    // Owned by the lookup, which may outlive the session: the gate travels in a shared_ptr.
    runner.session.SetHostResolver([gate](const std::string&, in_addr& address) {
        std::unique_lock guard(gate->lock);
        gate->entered = true;
        gate->changed.notify_all();
        // The wait gives up the lock while it sleeps, so the test can get in to set released.
        gate->changed.wait(guard, [&] { return gate->released; });
        address.s_addr = htonl(INADDR_LOOPBACK);
        return true;
    });
    runner.StartReceiver();
    {
        std::unique_lock guard(gate->lock);
        // The stop must meet a lookup that is already running; one that came earlier would not
        // test the hang.
        ASSERT_TRUE(gate->changed.wait_for(guard, std::chrono::milliseconds(kWaitMs),
                                           [&] { return gate->entered; }));
    }
    // A thread cannot be joined with a time limit, so the stop runs on a thread of its own and the
    // promise tells when it is through. A stop that waited for the lookup then fails the check
    // instead of hanging the test.
    std::promise<void> joined;
    std::future<void> receiverJoined = joined.get_future();
    std::thread stopper([&] {
        runner.Stop();
        joined.set_value();
    });
    const bool prompt =
        receiverJoined.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
    {
        // Done whatever the outcome: if the stop is in fact waiting for the lookup, the join below
        // would otherwise never return.
        std::lock_guard guard(gate->lock);
        gate->released = true;
        gate->changed.notify_all();
    }
    stopper.join();
    EXPECT_TRUE(prompt);
    EXPECT_TRUE(runner.receiverReturned);
    // Nothing is made of the late answer.
    EXPECT_EQ(relay.ConnectionCount(), 0);
    EXPECT_TRUE(runner.events.Events().empty());
}

TEST(RelaySessionReconnect, DroppedConnectionLogsInAgainWithTheSameCid) {
    FakeRelayServer relay;
    relay.SetLoginReply(11, 52);
    SessionRunner runner(relay.Port());
    runner.StartReceiver();
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn));
    runner.StartSender();
    // The sender has to stand in its first pause before the viewer comes, so that the Advance
    // below runs exactly one turn with him there.
    ASSERT_TRUE(runner.gate.WaitEntered(1));
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 9, "phone")));
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStarted));
    ASSERT_TRUE(runner.gate.Advance(1));  // one picture made, encoder exists
    EXPECT_EQ(runner.encoderLog.created, 1);

    relay.Drop();
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoginFailed));
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn, 2));
    // The stream does not outlast the connection: after the new login nobody is watching until a
    // viewer asks again, and his encoder is gone.
    EXPECT_FALSE(runner.session.Streaming());
    EXPECT_EQ(runner.encoderLog.destroyed, 1);
    ASSERT_TRUE(relay.WaitForConnections(2));
    // Index 1 picks the second connection, whose first record is the new login.
    const CameraRecord relogin = relay.Records(1).front();
    EXPECT_EQ(relogin.message.type, 1);
    // No CID was configured, so the 52 can only be the number from the first login, kept for the
    // next one.
    EXPECT_EQ(CidField(relogin), std::string("52") + std::string(8, '\0'));
    EXPECT_EQ(runner.events.Events().back(), std::make_pair(RelayEventCode::LoggedIn, 52));
    // The drop is reported as LoginFailed with value 0; the viewer it took along gets no
    // ViewerStopped of his own.
    const std::vector<std::pair<RelayEventCode, int32_t>> expected = {
        {RelayEventCode::LoggedIn, 52},
        {RelayEventCode::ViewerStarted, 0},
        {RelayEventCode::LoginFailed, 0},
        {RelayEventCode::LoggedIn, 52}};
    EXPECT_EQ(runner.events.Events(), expected);

    // The new connection carries the keep-alives; nothing went to the dropped one after it
    // ended.
    ASSERT_TRUE(runner.Mark(relay));
    // The one message is the Login; the records of the mark are filtered out.
    EXPECT_EQ(Messages(relay.Records(1)).size(), 1u);
}

TEST(RelaySessionReconnect, BackOffDoublesUpToItsLimit) {
    FakeRelayServer relay(/*listen=*/false);
    RelayTimings timings = FastTimings();
    timings.reconnectFirstMs = 20;
    timings.reconnectMaxMs = 80;
    SessionRunner runner(relay.Port(), timings);
    // Read before the receiver starts, and compared only with a lower bound: a busy machine can
    // make the retries later but not earlier.
    auto started = std::chrono::steady_clock::now();
    runner.StartReceiver();
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoginFailed, 5));
    // 20 + 40 + 80 + 80 ms of back-off lie between the first and the fifth attempt.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(220));
}

// A new viewing password: the login in place logs out, and the next Login, on a new connection
// to the same relay, carries the new password at once, without a back-off or a failure shown.
TEST(RelaySessionPassword, ANewPasswordLogsOutAndInAgainAtOnce) {
    LogCapture log;
    FakeRelayServer relay;
    relay.SetLoginReply(11, 52);
    RelayTimings timings = FastTimings();
    timings.reconnectFirstMs = 600000;  // a back-off would outlast the test
    SessionRunner runner(relay.Port(), timings);
    runner.StartReceiver("", "old");
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn));
    // 0 asks about the password given at the start; the numbers that ChangePassword returns ask
    // about the later ones.
    EXPECT_TRUE(runner.session.PasswordLoggedIn(0));
    const uint64_t change = runner.session.ChangePassword("new");
    EXPECT_FALSE(runner.session.PasswordLoggedIn(change));
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn, 2));
    EXPECT_TRUE(runner.session.PasswordLoggedIn(change));
    // Logging out for a new password is the camera's own doing, so it must not show up as a failed
    // login.
    EXPECT_EQ(runner.events.Count(RelayEventCode::LoginFailed), 0);
    ASSERT_TRUE(relay.WaitForConnections(2));
    const std::vector<CameraRecord> first = relay.Records(0);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].message.Password(), "old");
    EXPECT_TRUE(first[1].message.Is(RelayMessageType::Logout));
    EXPECT_EQ(first[1].message.Cid(), "52");
    // The old connection is closed and not left open beside the new one.
    EXPECT_TRUE(relay.WaitForPeerClosed(kWaitMs, 0));
    ASSERT_TRUE(relay.WaitForRecords(1, kWaitMs, 1));
    const CameraRecord again = relay.Records(1).front();
    EXPECT_EQ(again.message.Password(), "new");
    // The number assigned by the first login is asked for again, so the camera stays the same one
    // for its viewers.
    EXPECT_EQ(again.message.Cid(), "52");
    EXPECT_EQ(
        log.Matching({"logging in to 127.0.0.1:", "again with the new viewing password"}).size(),
        1u)
        << log.Text();
    EXPECT_TRUE(log.Matching({"dropped"}).empty()) << log.Text();

    // Switched off: the next login carries no password.
    const uint64_t off = runner.session.ChangePassword("");
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn, 3));
    EXPECT_TRUE(runner.session.PasswordLoggedIn(off));
    ASSERT_TRUE(relay.WaitForRecords(1, kWaitMs, 2));
    EXPECT_EQ(relay.Records(2).front().message.Password(), "");
}

// A change while no relay can be reached waits for no back-off either: the next login, as soon
// as there is one, carries it.
TEST(RelaySessionPassword, AChangeWhileTheRelayIsAwayGoesWithTheNextLogin) {
    FakeRelayServer relay(/*listen=*/false);
    RelayTimings timings = FastTimings();
    // After the first failure the session sits in a back-off of ten minutes. The login below can
    // come in time only if the change cuts that wait short.
    timings.reconnectFirstMs = 600000;
    SessionRunner runner(relay.Port(), timings);
    runner.StartReceiver("4711", "old");
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoginFailed));
    // Must come before the change: the attempt that the change sets off has to find the relay
    // open, or another ten-minute back-off would begin.
    relay.Listen();
    const uint64_t change = runner.session.ChangePassword("new");
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn));
    EXPECT_TRUE(runner.session.PasswordLoggedIn(change));
    ASSERT_TRUE(relay.WaitForRecords(1));
    EXPECT_EQ(relay.Records().front().message.Password(), "new");
    // The refused attempt never became a connection, so only the one with the new password counts.
    EXPECT_EQ(relay.ConnectionCount(), 1);
}

// A change while the login is under way: that login's password is the old one, so it does
// not count; the camera logs in once more with the new one.
TEST(RelaySessionPassword, AChangeDuringTheLoginIsNotTakenForDone) {
    FakeRelayServer relay;
    relay.SetLoginWords({});  // the first login gets no answer
    RelayTimings timings = FastTimings();
    // A whole minute for the answer keeps the first login pending until the change arrives.
    timings.loginReplyTimeoutMs = 60000;
    timings.reconnectFirstMs = 600000;
    SessionRunner runner(relay.Port(), timings);
    runner.StartReceiver("4711", "old");
    ASSERT_TRUE(relay.WaitForRecords(1));
    // Set before the change, so that the login it brings about is answered. The CID is configured,
    // so that login needs no number from the relay.
    relay.SetLoginReply(11, 0);
    const uint64_t change = runner.session.ChangePassword("new");
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn));
    EXPECT_TRUE(runner.session.PasswordLoggedIn(change));
    ASSERT_TRUE(relay.WaitForConnections(2));
    EXPECT_EQ(relay.Records(1).front().message.Password(), "new");
    // The pending login was given up for the change, which is not a failure.
    EXPECT_EQ(runner.events.Count(RelayEventCode::LoginFailed), 0);
}

// A host name with these loopback addresses, in this order; counts the lookups.
HostAddressResolver LoopbackName(const std::vector<std::string>& texts,
                                 const std::shared_ptr<std::atomic<int>>& lookups = nullptr) {
    // Captures by copy: the resolver holds its own list of addresses and a share of the counter,
    // so it does not depend on the caller's arguments staying alive.
    return [texts, lookups](const std::string&, std::vector<in_addr>& addresses) {
        if (lookups) {
            ++*lookups;
        }
        addresses.clear();
        for (const std::string& text : texts) {
            in_addr address{};
            ::inet_pton(AF_INET, text.c_str(), &address);
            addresses.push_back(address);
        }
        return true;
    };
}

TEST(RelaySessionFailover, AnAddressThatRefusesIsFollowedByTheNextAtOnce) {
    LogCapture log;
    FakeRelayServer second(true, "127.0.0.3");
    RelayTimings timings = FastTimings();
    timings.reconnectFirstMs = 600000;  // a back-off would outlast the test
    SessionRunner runner(second.Port(), timings, "relay.test");
    runner.session.SetHostAddressResolver(LoopbackName({"127.0.0.2", "127.0.0.3"}));
    runner.StartReceiver();
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn));
    // One round, so no failure to report: a node of the name took the camera.
    EXPECT_EQ(runner.events.Count(RelayEventCode::LoginFailed), 0);
    // The log names the relay by host name and port and adds the address tried in brackets, so the
    // lines for two nodes of one name can be told apart.
    const std::string where = "relay.test:" + std::to_string(second.Port());
    EXPECT_EQ(
        log.Matching({"login to " + where + " (127.0.0.2) failed: Connection refused"}).size(), 1u)
        << log.Text();
    EXPECT_EQ(log.Matching({"logged in to " + where + " (127.0.0.3) as CID 1000"}).size(), 1u)
        << log.Text();
}

TEST(RelaySessionFailover, ADroppedLinkGoesOnToTheNextAddressWithoutBackOff) {
    FakeRelayServer first(true, "127.0.0.2");
    // The session knows one port for all addresses of the name, so the second node must take the
    // port of the first.
    FakeRelayServer second(true, "127.0.0.3", first.Port());
    ASSERT_EQ(second.Port(), first.Port());
    RelayTimings timings = FastTimings();
    // With a back-off of ten minutes, a login on the second node in time shows that no pause was
    // made between the addresses.
    timings.reconnectFirstMs = 600000;
    SessionRunner runner(first.Port(), timings, "relay.test");
    runner.session.SetHostAddressResolver(LoopbackName({"127.0.0.2", "127.0.0.3"}));
    runner.StartReceiver();
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn));
    ASSERT_TRUE(first.WaitForRecords(1));
    first.Drop();
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn, 2));
    // One connection each: the camera went on to the next node and did not try the dropped one
    // again first.
    EXPECT_EQ(first.ConnectionCount(), 1);
    EXPECT_EQ(second.ConnectionCount(), 1);
    ASSERT_TRUE(second.WaitForRecords(1));
    // The number the first node gave travels along.
    EXPECT_EQ(CidField(second.Records().front()), std::string("1000") + std::string(6, '\0'));
}

TEST(RelaySessionFailover, ANewRoundBeginsAfterTheAddressThatDropped) {
    // Held by pointer, so that this node can be taken away in the middle of the test while the
    // second one stays.
    auto first = std::make_unique<FakeRelayServer>(true, "127.0.0.2");
    const int port = first->Port();
    FakeRelayServer second(true, "127.0.0.3", port);
    ASSERT_EQ(second.Port(), port);
    SessionRunner runner(port, FastTimings(), "relay.test");
    runner.session.SetHostAddressResolver(LoopbackName({"127.0.0.2", "127.0.0.3"}));
    runner.StartReceiver();
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn));
    first.reset();  // the first node is gone for good
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn, 2));
    ASSERT_TRUE(second.WaitForRecords(1));
    second.Drop();
    // The dead first address, then the second again.
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn, 3));
    EXPECT_EQ(second.ConnectionCount(), 2);
    // Each drop gives one LoginFailed. After the second drop the dead first address is tried and
    // refused, but the second address takes the camera in the same round, so that refusal adds no
    // event.
    const std::vector<std::pair<RelayEventCode, int32_t>> expected = {
        {RelayEventCode::LoggedIn, 1000},
        {RelayEventCode::LoginFailed, 0},
        {RelayEventCode::LoggedIn, 1000},
        {RelayEventCode::LoginFailed, 0},
        {RelayEventCode::LoggedIn, 1000}};
    EXPECT_EQ(runner.events.Events(), expected);
}

// No node answers: each round asks every address once, then waits; a failure is reported once
// a round.
TEST(RelaySessionFailover, TheBackOffLiesBetweenRoundsNotAddresses) {
    FakeRelayServer first(true, "127.0.0.2");
    FakeRelayServer second(true, "127.0.0.3", first.Port());
    ASSERT_EQ(second.Port(), first.Port());
    for (FakeRelayServer* relay : {&first, &second}) {
        // Both nodes take the connection and stay silent, so each attempt runs into the 20 ms
        // limit for the answer.
        relay->SetLoginWords({});
    }
    RelayTimings timings = FastTimings();
    timings.loginReplyTimeoutMs = 20;
    timings.reconnectFirstMs = 20;
    timings.reconnectMaxMs = 80;
    auto lookups = std::make_shared<std::atomic<int>>(0);
    SessionRunner runner(first.Port(), timings, "relay.test");
    runner.session.SetHostAddressResolver(LoopbackName({"127.0.0.2", "127.0.0.3"}, lookups));
    const auto started = std::chrono::steady_clock::now();
    runner.StartReceiver();
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoginFailed, 3, 20000));
    runner.Stop();
    // Counted after the stop, so the number no longer moves while it is compared.
    const int failures = runner.events.Count(RelayEventCode::LoginFailed);
    // 20 + 40 ms lie between the first round and the third.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(60));
    // Each round makes one lookup, not one per address. The stop can fall into a round that has
    // begun but not yet reported, which allows for one lookup more than failures.
    EXPECT_TRUE(*lookups == failures || *lookups == failures + 1) << *lookups << " " << failures;
    for (FakeRelayServer* relay : {&first, &second}) {
        // Each node is asked once a round, with the same room for a last round that was cut off.
        EXPECT_GE(relay->ConnectionCount(), failures);
        EXPECT_LE(relay->ConnectionCount(), failures + 1);
    }
}

TEST(HostLookup, ThePlatformGivesEachAddressOnce) {
    std::vector<in_addr> addresses;
    // A numeric address needs no name server, so the result does not depend on the machine's
    // network.
    ASSERT_TRUE(ResolveIpv4Addresses("127.0.0.7", addresses));
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_EQ(AddressText(addresses[0]), "127.0.0.7");
    EXPECT_FALSE(ResolveIpv4Addresses("host.invalid.", addresses));
}

// A listening socket whose queue is full: a further connection attempt gets no answer.
class UnansweringRelay {
  public:
    // Listens with a backlog of 0 and fills the queue with connections of its own. Linux then
    // leaves further requests unanswered, so a camera's attempt runs into its time limit instead
    // of being refused. If the set-up fails, the port stays 0, which the test checks first.
    UnansweringRelay() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.Get(), 0) != 0 ||
            ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
        // Connections nobody accepts fill the queue.
        for (UniqueFd& filler : fillers_) {
            // Non-blocking, because an attempt that finds the queue full would otherwise hold up
            // the constructor. Four are more than the queue has room for.
            filler.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            (void)::connect(filler.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    int Port() const { return port_; }

  private:
    UniqueFd listener_;
    // Kept as members so that their places in the queue stay taken as long as the object lives.
    UniqueFd fillers_[4];
    int port_ = 0;
};

// Every failed login and dropped link names the relay and the reason, once each time the
// link's state changes: a relay that stays away for many retries gives one line, not one a
// retry.
TEST(RelaySessionLog, FailuresNameTheRelayAndTheReasonOncePerChange) {
    LogCapture log;
    FakeRelayServer relay(/*listen=*/false);
    SessionRunner runner(relay.Port());
    const std::string where = "127.0.0.1:" + std::to_string(relay.Port());
    runner.StartReceiver();
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoginFailed, 5));
    EXPECT_EQ(log.Matching({"warning relay: login to " + where, "Connection refused"}).size(), 1u)
        << log.Text();

    relay.Listen();
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn));
    EXPECT_EQ(log.Matching({"info relay: logged in to " + where + " as CID 1000"}).size(), 1u);

    relay.Drop();
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn, 2));
    EXPECT_EQ(log.Matching({"warning relay: the link to " + where + " dropped",
                            "the relay closed the connection"})
                  .size(),
              1u)
        << log.Text();

    // A relay that takes the connection but never answers the login, retried again and again.
    relay.SetLoginWords({});
    // Counted first because the drop adds a failure of its own. Of the four further ones, at least
    // three then are logins without an answer, which still must give a single line.
    const int failedBefore = runner.events.Count(RelayEventCode::LoginFailed);
    relay.Drop();
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoginFailed, failedBefore + 4, 20000));
    EXPECT_EQ(
        log.Matching({"warning relay: login to " + where, "no answer to the login within 200 ms"})
            .size(),
        1u)
        << log.Text();
    runner.Stop();

    struct Case {
        const char* name;
        std::string reason;
    };
    // Made once, ahead of the loop, so its queue is full before the second case connects.
    UnansweringRelay silent;
    ASSERT_NE(silent.Port(), 0);
    for (const Case& c : {Case{"name", "the host name was not resolved"},
                          Case{"no answer to the connection", "no connection within 100 ms"}}) {
        SCOPED_TRACE(c.name);
        RelayTimings timings = FastTimings();
        timings.connectTimeoutMs = 100;
        // The reason text picks the set-up: the unresolved case gets a lookup that fails and so
        // never uses port 1, the other goes to the silent relay.
        const bool unresolved = c.reason.find("resolved") != std::string::npos;
        SessionRunner failing(unresolved ? 1 : silent.Port(), timings);
        if (unresolved) {
            failing.session.SetHostResolver([](const std::string&, in_addr&) { return false; });
        }
        failing.StartReceiver();
        ASSERT_TRUE(failing.events.WaitFor(RelayEventCode::LoginFailed, 3, 20000));
        failing.Stop();
        const std::string at = "127.0.0.1:" + std::to_string(unresolved ? 1 : silent.Port());
        EXPECT_EQ(log.Matching({"login to " + at + " failed: " + c.reason}).size(), 1u)
            << log.Text();
    }
}

// A session logged in as CID 52 whose sender waits in the pause after one idle turn. From there
// the gate lets a given number of turns run, so a test decides how many pictures or idle turns
// there have been before it looks.
class RelaySessionStreaming : public ::testing::Test {
  protected:
    void SetUp() override {
        relay.SetLoginReply(11, 52);
        runner.StartReceiver();
        ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn));
        runner.StartSender();
        // One idle turn has run; the sender waits in its pause.
        ASSERT_TRUE(runner.gate.WaitEntered(1));
    }
    // Records of the relay server that it has for sure, in order, without test marks.
    std::vector<CameraRecord> Settled() {
        // The mark travels behind everything the camera has sent, so once the relay has it the
        // earlier records are there too.
        EXPECT_TRUE(runner.Mark(relay));
        return Messages(relay.Records());
    }
    // Makes sure the receiver has acted on everything sent before.
    void SyncReceiver() {
        // The receiver acts on records in order and reports this one without changing anything
        // else, so its event means that the earlier ones are done. The count is taken first, so an
        // event from an earlier call does not end the wait.
        int before = runner.events.Count(RelayEventCode::ShutdownOrdered);
        ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::RemoteShutdown)));
        ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ShutdownOrdered, before + 1));
    }

    FakeRelayServer relay;
    SessionRunner runner{relay.Port()};
};

TEST_F(RelaySessionStreaming, KeepAliveOnThe21stIdleTurnWithTheCidDigits) {
    // Idle turns done so far (one when the test starts) and keep-alives sent by then.
    const std::vector<std::pair<int, int>> turnsAndKeepAlives = {
        {20, 0}, {21, 1}, {40, 1}, {41, 2}};
    int done = 1;
    for (auto [turns, keepAlives] : turnsAndKeepAlives) {
        // Advance takes further turns and not a total: from 1 to 20 are 19 turns, then come 1, 19
        // and 1.
        ASSERT_TRUE(runner.gate.Advance(turns - done));
        done = turns;
        auto records = Settled();
        EXPECT_EQ(CountType(records, RelayMessageType::CameraKeepAlive), keepAlives) << turns;
    }
    for (const CameraRecord& record : Messages(relay.Records())) {
        if (record.message.Is(RelayMessageType::CameraKeepAlive)) {
            EXPECT_EQ(CidField(record), std::string("52") + std::string(8, '\0'));
        }
    }
}

TEST_F(RelaySessionStreaming, TwentyPicturesWithoutKeepAliveThenPlayerTimeout) {
    // The name fills its field to the last byte. The diagnostic line checked below shows that it
    // is read by the field's length and does not run on into the bytes behind it.
    const std::string from = "abcdefghijklmnopqrst";  // 20 bytes, no terminator
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 77, from)));
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStarted));
    // 20 picture turns, the timeout turn without a pause, then one idle turn.
    ASSERT_TRUE(runner.gate.Advance(21));
    auto records = Settled();
    ASSERT_EQ(records.size(), 22u);  // Login, 20 pictures, PlayerTimeout
    // The Login has index 0, so picture i stands at index i.
    for (int i = 1; i <= 20; ++i) {
        EXPECT_TRUE(records[i].message.Is(RelayMessageType::VidPacket));
        EXPECT_EQ(records[i].message.socketID, 77);
        EXPECT_EQ(records[i].message.lastPacket, 1);
        EXPECT_EQ(records[i].message.value, 100);
    }
    EXPECT_TRUE(records[21].message.Is(RelayMessageType::PlayerTimeout));
    EXPECT_EQ(records[21].message.socketID, 77);
    EXPECT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStopped));
    EXPECT_FALSE(runner.session.Streaming());
    EXPECT_EQ(runner.encoderLog.created, 1);
    EXPECT_EQ(runner.encoderLog.destroyed, 1);
    EXPECT_EQ(runner.encoderLog.lastInput, static_cast<int>(EncoderInput::Bgr24));

    std::string text = runner.Diagnostics();
    EXPECT_NE(text.find("recv StartStream req, from abcdefghijklmnopqrst, his socketID:77\n"),
              std::string::npos);
    // The text must match the program's output byte for byte, spelling included. It also fixes the
    // order: the 20th picture, the limit reached, then the first turn without a viewer.
    EXPECT_NE(text.find("send a VidPacket,size:100, playHeartbeatWaitCouner:20\n"
                        "send thread: 1\n"
                        "PLAYERKEEPLIVE counter reach MAX, stop encodingSend\n"
                        "send thread: 0\n"),
              std::string::npos);
}

TEST_F(RelaySessionStreaming, PlayerKeepAliveKeepsTheStreamRunning) {
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 5)));
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStarted));
    // 15 turns stay below the limit of 20. Three rounds give 45 pictures, which is possible only
    // if each keep-alive sets the counter back.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(runner.gate.Advance(15));
        ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::PlayerKeepAlive)));
        // Without this wait the next turns could run before the counter is reset, and the stream
        // would end after 5 more pictures.
        SyncReceiver();
    }
    auto records = Settled();
    EXPECT_EQ(CountType(records, RelayMessageType::VidPacket), 45);
    EXPECT_EQ(CountType(records, RelayMessageType::PlayerTimeout), 0);
    EXPECT_TRUE(runner.session.Streaming());
    EXPECT_NE(runner.Diagnostics().find("recv PLAYERKEEPLIVE msg, reset counter\n"),
              std::string::npos);
}

TEST_F(RelaySessionStreaming, SecondStartStreamKeepsEncoderAndCounters) {
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 1)));
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStarted));
    ASSERT_TRUE(runner.gate.Advance(5));
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 2)));
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStarted, 2));
    // 15 more pictures reach the limit, then the timeout turn and one idle turn.
    ASSERT_TRUE(runner.gate.Advance(16));
    auto records = Settled();
    ASSERT_EQ(records.size(), 22u);
    for (int i = 1; i <= 20; ++i) {
        // Pictures go to the newest viewer's socket from the sixth on, while the count of 20 runs
        // on from the first start. A counter reset by the second start would leave no
        // PlayerTimeout here.
        EXPECT_EQ(records[i].message.socketID, i <= 5 ? 1 : 2) << i;
    }
    EXPECT_TRUE(records[21].message.Is(RelayMessageType::PlayerTimeout));
    EXPECT_EQ(records[21].message.socketID, 2);
    EXPECT_EQ(runner.encoderLog.created, 1);
}

TEST_F(RelaySessionStreaming, StopStreamEndsStreamingAndReleasesTheEncoder) {
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 3)));
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStarted));
    ASSERT_TRUE(runner.gate.Advance(3));
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StopStream, 0, "phone")));
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStopped));
    EXPECT_FALSE(runner.session.Streaming());
    // Checked right after the event, so the encoder has to be released before ViewerStopped is
    // reported.
    EXPECT_EQ(runner.encoderLog.destroyed, 1);
    // Six more turns with nobody watching must add nothing to the 3 pictures.
    ASSERT_TRUE(runner.gate.Advance(6));
    EXPECT_EQ(CountType(Settled(), RelayMessageType::VidPacket), 3);
    EXPECT_NE(runner.Diagnostics().find("recv StopStream req, from phone\n"), std::string::npos);

    // The next viewer gets a new encoder.
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 4)));
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStarted, 2));
    ASSERT_TRUE(runner.gate.Advance(1));
    EXPECT_EQ(runner.encoderLog.created, 2);
}

TEST_F(RelaySessionStreaming, IgnoredTypesAndSplitRecordsChangeNothingElse) {
    // 13 and 106 are types the camera sends; from the relay server they mean nothing.
    for (RelayMessageType type : {RelayMessageType::CameraKeepAlive, RelayMessageType::VidPacket,
                                  RelayMessageType::AlarmUpload}) {
        RelayMessage message = ServerRecord(type, 5);
        // In a VidPacket the value is the length of the payload. None follows here, so a receiver
        // that waited for 1024 bytes would swallow the next records and the sync below would fail.
        message.value = 1024;
        ASSERT_TRUE(relay.SendRecord(message));
    }
    SyncReceiver();
    EXPECT_FALSE(runner.session.Streaming());
    EXPECT_EQ(runner.events.Events().size(), 2u);  // LoggedIn, ShutdownOrdered
    ASSERT_TRUE(runner.gate.Advance(2));
    EXPECT_EQ(Messages(Settled()).size(), 1u);  // only the Login
}

TEST_F(RelaySessionStreaming, SplitStartStreamActedOnOnce) {
    RecordBytes start = PackRelayMessage(ServerRecord(RelayMessageType::StartStream, 8));
    // 20 of the 36 bytes, then the other 16: the receiver has to keep the first part until the
    // rest is there, and must not act on it before.
    ASSERT_TRUE(relay.Send(std::vector<uint8_t>(start.begin(), start.begin() + 20)));
    ASSERT_TRUE(relay.Send(std::vector<uint8_t>(start.begin() + 20, start.end())));
    SyncReceiver();
    EXPECT_EQ(runner.events.Count(RelayEventCode::ViewerStarted), 1);
    EXPECT_TRUE(runner.session.Streaming());
}

TEST_F(RelaySessionStreaming, RemoteShutdownWhileStreamingChangesNothingElse) {
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 6)));
    SyncReceiver();
    EXPECT_TRUE(runner.session.Streaming());
    EXPECT_TRUE(runner.session.LoggedIn());
}

TEST_F(RelaySessionStreaming, LogoutWhileStreamingIsTheLastRecord) {
    // 1024 and 476 bytes, so there is one pause inside the picture at which the sender can be
    // held.
    runner.encoderLog.length = 1500;  // two chunks
    runner.gate.HoldChunks(true);
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 6)));
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStarted));
    runner.gate.Allow(1);
    ASSERT_TRUE(runner.gate.WaitChunkPauses(1));  // first chunk out, second under way
    runner.session.RelayLogout();
    // No wait is needed: by the time RelayLogout returns, the stream, the login and the encoder
    // are gone, even though the sender is still held inside a picture.
    EXPECT_FALSE(runner.session.Streaming());
    EXPECT_FALSE(runner.session.LoggedIn());
    EXPECT_EQ(runner.encoderLog.destroyed, 1);
    runner.gate.HoldChunks(false);
    // Lets the sender run on after the logout, so that anything it still sent would show up behind
    // the Logout.
    ASSERT_TRUE(runner.gate.Advance(4));
    // 0 means refused: after the logout no upload goes out, and the count of three records below
    // confirms it.
    EXPECT_EQ(runner.session.SendAlarmUpload("x@y.z", nullptr, nullptr), 0);
    runner.Stop();
    ASSERT_TRUE(relay.WaitForPeerClosed());
    auto records = relay.Records();
    ASSERT_EQ(records.size(), 3u);  // Login, first chunk, Logout: not the rest of the picture
    // The picture stays unfinished, but the cut lies between two whole chunks, so the relay can
    // still read the Logout that follows.
    EXPECT_EQ(records[1].message.lastPacket, 0);
    EXPECT_TRUE(records[2].message.Is(RelayMessageType::Logout));
    EXPECT_EQ(CidField(records[2]), std::string("52") + std::string(8, '\0'));
    EXPECT_FALSE(relay.StreamBroken());
}

TEST_F(RelaySessionStreaming, PicturesGoOutInChunksWithAPauseBetween) {
    const std::vector<std::pair<int, std::vector<int>>> cases = {{0, {0}},
                                                                 {1024, {1024}},
                                                                 {1025, {1024, 1}},
                                                                 {2048, {1024, 1024}},
                                                                 {2500, {1024, 1024, 452}}};
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 11)));
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStarted));
    // The gate counts pauses over the whole test, so the expected number adds up over the cases:
    // 0, 0, 1, 2 and 4.
    int pauses = 0;
    for (const auto& [length, sizes] : cases) {
        SCOPED_TRACE(length);
        size_t before = Messages(relay.Records()).size();
        // Changed while the sender waits in its pause, so the next picture is made with the new
        // length from its first byte.
        runner.encoderLog.length = length;
        ASSERT_TRUE(runner.gate.Advance(1));
        pauses += static_cast<int>(sizes.size()) - 1;
        EXPECT_TRUE(runner.gate.WaitChunkPauses(pauses));
        auto records = Settled();
        ASSERT_EQ(records.size(), before + sizes.size());
        int offset = 0;
        for (size_t i = 0; i < sizes.size(); ++i) {
            const CameraRecord& chunk = records[before + i];
            EXPECT_EQ(chunk.message.value, sizes[i]);
            EXPECT_EQ(chunk.message.lastPacket, i + 1 == sizes.size() ? 1 : 0);
            EXPECT_EQ(chunk.message.socketID, 11);
            ASSERT_EQ(chunk.payload.size(), static_cast<size_t>(sizes[i]));
            for (int b = 0; b < sizes[i]; ++b) {
                ASSERT_EQ(chunk.payload[b], PatternByte(offset + b));
            }
            offset += sizes[i];
        }
    }
}

TEST_F(RelaySessionStreaming, EncoderErrorsSkipThePictureAndFrameSizesPickTheInput) {
    runner.encoderLog.length = -1;
    // Stored before the viewer comes, so his encoder is made for this form from the first picture
    // on.
    uint8_t yuy2[kFrameYuy2Bytes] = {};
    runner.slot.Store(yuy2, sizeof yuy2);
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 11)));
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStarted));
    ASSERT_TRUE(runner.gate.Advance(3));
    EXPECT_EQ(CountType(Settled(), RelayMessageType::VidPacket), 0);
    // A failed picture ends neither the stream nor the turns: the encoder is asked again each
    // time.
    EXPECT_EQ(runner.encoderLog.encodes, 3);
    EXPECT_EQ(runner.encoderLog.lastInput, static_cast<int>(EncoderInput::Yuy2));
}

TEST_F(RelaySessionStreaming, OddFrameSizeMakesNoEncoderAndSendsNothing) {
    // 1000 bytes match neither frame form, so the turns pass without a picture and without an
    // encoder.
    uint8_t odd[1000] = {};
    runner.slot.Store(odd, sizeof odd);
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 11)));
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStarted));
    ASSERT_TRUE(runner.gate.Advance(3));
    EXPECT_EQ(CountType(Settled(), RelayMessageType::VidPacket), 0);
    EXPECT_EQ(runner.encoderLog.created, 0);
}

TEST_F(RelaySessionStreaming, AlarmUploadFallsBetweenTwoChunks) {
    TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string first = (folder / "101.jpg").string();
    const std::string second = (folder / "102.jpg").string();
    std::ofstream(first, std::ios::binary) << std::string(3000, 'a');
    std::ofstream(second, std::ios::binary) << std::string(10, 'b');

    runner.encoderLog.length = 2048;
    runner.gate.HoldChunks(true);
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 12)));
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStarted));
    runner.gate.Allow(1);
    // The first 1024 of 2048 bytes are out and the sender is held in the pause before the second
    // chunk. The upload from this thread must get through now and not wait for the picture to end.
    ASSERT_TRUE(runner.gate.WaitChunkPauses(1));
    EXPECT_EQ(runner.session.SendAlarmUpload("me@example.org", &first, &second), 1);
    runner.gate.HoldChunks(false);
    // The sender's second pause means that the picture has been finished.
    ASSERT_TRUE(runner.gate.WaitEntered(2));
    ASSERT_TRUE(relay.WaitForRecords(5));
    auto records = relay.Records();
    // Login, first chunk, AlarmUpload, the address with both pictures, last chunk.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[1].message.lastPacket, 0);
    EXPECT_TRUE(records[2].message.Is(RelayMessageType::AlarmUpload));
    EXPECT_TRUE(records[3].isAlarmAddress);
    EXPECT_EQ(records[3].address.Mailbox(), "me@example.org");
    ASSERT_EQ(records[3].pictures.size(), 2u);
    EXPECT_EQ(records[3].pictures[0].size(), 3000u);
    EXPECT_EQ(records[3].pictures[1].size(), 10u);
    EXPECT_EQ(records[4].message.lastPacket, 1);
}

TEST_F(RelaySessionStreaming, ConcurrentUploadsNeverLandInsideAChunk) {
    // Five chunks a picture, four of 1024 bytes and one of 904, which gives the uploads many gaps
    // to fall into.
    runner.encoderLog.length = 5000;
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 12)));
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStarted));
    // From here on the sender runs without being held, so its chunks and the uploads really
    // compete for the connection.
    runner.gate.ReleaseAll();
    // The uploads begin once pictures flow, so that they meet chunks however the threads are
    // scheduled.
    ASSERT_TRUE(relay.WaitUntil([](const std::vector<CameraRecord>& records) {
        return CountType(records, RelayMessageType::VidPacket) > 0;
    }));
    std::thread uploader([&] {
        for (int i = 0; i < 200; ++i) {
            EXPECT_EQ(runner.session.SendAlarmUpload("me@example.org", nullptr, nullptr), 1);
        }
    });
    uploader.join();
    ASSERT_TRUE(runner.Mark(relay));
    runner.session.RelayLogout();
    EXPECT_FALSE(relay.StreamBroken());
    auto records = relay.Records();
    int chunkBytes = 0;
    for (const CameraRecord& record : records) {
        if (!record.isAlarmAddress && record.message.Is(RelayMessageType::VidPacket)) {
            for (size_t b = 0; b < record.payload.size(); ++b) {
                // chunkBytes is the place reached in the current picture. Uploads are passed over
                // without resetting it, so the pattern has to go on unbroken across them; foreign
                // bytes inside a chunk would show here.
                ASSERT_EQ(record.payload[b], PatternByte(chunkBytes + static_cast<int>(b)));
            }
            chunkBytes = record.message.lastPacket ? 0 : chunkBytes + record.message.value;
        }
    }
    EXPECT_GT(CountType(records, RelayMessageType::VidPacket), 0);
}

// Holds the sender once, right after a streaming turn took its frame.
class FrameTakenHold {
  public:
    RelayFrameTakenHook Hook() {
        return [this] {
            std::unique_lock guard(lock_);
            // Only the first call waits. entered_ is never cleared, so later turns pass straight
            // through, even after the release.
            if (entered_) {
                return;
            }
            entered_ = true;
            changed_.notify_all();
            changed_.wait(guard, [&] { return released_; });
        };
    }
    // Gives up after kWaitMs and returns false. A turn that arrived before this call is noticed as
    // well, since the flag is checked before sleeping.
    bool WaitEntered() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(kWaitMs),
                                 [&] { return entered_; });
    }
    void Release() {
        std::lock_guard guard(lock_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

TEST(RelaySessionViewerEnd, ATurnUnderWayWhenTheViewerEndsMakesNoEncoder) {
    // The three ways a stream ends here: the relay asks for it, the connection is lost, or the
    // camera logs out.
    enum class End { StopStream, Drop, Logout };
    for (End end : {End::StopStream, End::Drop, End::Logout}) {
        SCOPED_TRACE(static_cast<int>(end));
        FakeRelayServer relay;
        relay.SetLoginReply(11, 52);
        SessionRunner runner(relay.Port());
        FrameTakenHold hold;
        // Set before either thread starts, so the first streaming turn is sure to find it.
        runner.session.SetFrameTakenHook(hold.Hook());
        runner.StartReceiver();
        ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn));
        runner.StartSender();
        ASSERT_TRUE(runner.gate.WaitEntered(1));
        ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 3)));
        ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStarted));
        runner.gate.Allow(1);
        // The streaming turn has its frame but no encoder yet; now the viewer goes away.
        ASSERT_TRUE(hold.WaitEntered());
        switch (end) {
            case End::StopStream:
                ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StopStream)));
                ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStopped));
                break;
            case End::Drop:
                relay.Drop();
                // The second login shows that the session has noticed the drop and dealt with it.
                ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn, 2));
                break;
            case End::Logout:
                runner.session.RelayLogout();
                break;
        }
        hold.Release();
        // The sender's second pause means that the held turn has run to its end, so the counts
        // below are final.
        ASSERT_TRUE(runner.gate.WaitEntered(2));
        EXPECT_EQ(runner.encoderLog.created, 0);
        // Index 0 is the connection the old viewer was on; after a drop there is a second one.
        EXPECT_EQ(CountType(relay.Records(0), RelayMessageType::VidPacket), 0);
        // After a logout the session takes no further viewer, so there is nothing more to check.
        if (end == End::Logout) {
            continue;
        }
        // The next viewer's stream starts on an encoder of its own, from its first picture.
        ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 4)));
        ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStarted, 2));
        ASSERT_TRUE(runner.gate.Advance(1));
        EXPECT_EQ(runner.encoderLog.created, 1);
        EXPECT_EQ(runner.encoderLog.encodes, 1);
        ASSERT_TRUE(runner.Mark(relay));
        EXPECT_EQ(CountType(relay.Records(), RelayMessageType::VidPacket), 1);
    }
}

TEST_F(RelaySessionStreaming, EncoderWithoutOutputSendsALoneEmptyChunk) {
    runner.encoderLog.nullOutput = true;
    runner.encoderLog.length = 0;
    ASSERT_TRUE(relay.SendRecord(ServerRecord(RelayMessageType::StartStream, 11)));
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::ViewerStarted));
    ASSERT_TRUE(runner.gate.Advance(2));
    auto records = Settled();
    ASSERT_EQ(CountType(records, RelayMessageType::VidPacket), 2);
    // Starts behind the Login. An empty picture is still sent, as one chunk with no bytes that is
    // marked as the last.
    for (size_t i = 1; i < records.size(); ++i) {
        EXPECT_EQ(records[i].message.value, 0);
        EXPECT_EQ(records[i].message.lastPacket, 1);
        EXPECT_TRUE(records[i].payload.empty());
    }
}

TEST(RelaySessionUpload, NothingIsSentWhenNotLoggedIn) {
    FakeRelayServer relay;
    relay.SetLoginWords({12});
    SessionRunner runner(relay.Port());
    // The session has not even been started here; the second upload below meets one whose login
    // was refused.
    EXPECT_EQ(runner.session.SendAlarmUpload("me@example.org", nullptr, nullptr), 0);
    runner.StartReceiver("4711");
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::VersionRefused));
    EXPECT_EQ(runner.session.SendAlarmUpload("me@example.org", nullptr, nullptr), 0);
    runner.Stop();
    ASSERT_TRUE(relay.WaitForPeerClosed());
    // The only record is the Login, so neither upload left a trace.
    EXPECT_EQ(relay.Records().size(), 1u);
}

TEST(RelaySessionUpload, ARelayReadingATrickleCannotHoldAnUpload) {
    TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string first = (folder / "101.jpg").string();
    const std::string second = (folder / "102.jpg").string();
    // Two pictures of the largest size make 65536 bytes; at 64 bytes every 10 ms the relay needs
    // about ten seconds for them, far beyond the 300 ms limit.
    std::ofstream(first, std::ios::binary) << std::string(kMaxPictureBytes, 'a');
    std::ofstream(second, std::ios::binary) << std::string(kMaxPictureBytes, 'b');

    FakeRelayServer relay;
    // A small receive buffer makes the unread bytes back up to the camera sooner.
    relay.SetReceiveBuffer(4096);
    RelayTimings timings = FastTimings();
    timings.sendTimeoutMs = 300;
    SessionRunner runner(relay.Port(), timings);
    runner.StartReceiver();
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn));
    // About 6 kB/s: each send() call gets a little out, the whole upload never does.
    relay.TrickleNewest(64, 10);
    bool gaveUp = false;
    // The first uploads may still fit into the system's buffers and succeed. The loop goes on
    // until they are full and one is given up; 400 rounds only keep it from running without end.
    for (int i = 0; i < 400 && !gaveUp; ++i) {
        const auto started = std::chrono::steady_clock::now();
        gaveUp = runner.session.SendAlarmUpload("me@example.org", &first, &second) == 0;
        // The limit, plus room for a loaded machine.
        ASSERT_LT(std::chrono::steady_clock::now() - started,
                  std::chrono::milliseconds(timings.sendTimeoutMs + 3000))
            << i;
    }
    EXPECT_TRUE(gaveUp);
    // The connection was given up; the link logs in again and uploads on the new one.
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn, 2));
    ASSERT_TRUE(relay.WaitForConnections(2));
    EXPECT_EQ(runner.session.SendAlarmUpload("me@example.org", &first, &second), 1);
    EXPECT_TRUE(relay.WaitUntil([](const std::vector<CameraRecord>& records) {
        // Finding both pictures in the last record shows that the upload arrived whole and was not
        // just handed to the system.
        return !records.empty() && records.back().isAlarmAddress &&
               records.back().pictures.size() == 2;
    }));
    EXPECT_FALSE(relay.StreamBroken());
}

TEST(RelaySessionUpload, TestUploadIsExactlyTwoRecords) {
    FakeRelayServer relay;
    SessionRunner runner(relay.Port());
    runner.StartReceiver();
    ASSERT_TRUE(runner.events.WaitFor(RelayEventCode::LoggedIn));
    // 40 characters, longer than the mailbox field of 32 bytes.
    const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789@x.c";
    EXPECT_EQ(runner.session.SendAlarmUpload(forty, nullptr, nullptr), 1);
    ASSERT_TRUE(relay.WaitForRecords(3));
    runner.Stop();
    ASSERT_TRUE(relay.WaitForPeerClosed());
    std::vector<uint8_t> bytes = relay.Bytes();
    // Login, AlarmUpload message and address record. Without pictures each is 36 bytes long, and
    // nothing else may follow.
    ASSERT_EQ(bytes.size(), 36u * 3);
    // The message is expected to be zero throughout except for the type, 11, in its first word.
    RecordBytes expectedType{};
    PutInt32(expectedType.data(), 11);
    EXPECT_TRUE(std::equal(expectedType.begin(), expectedType.end(), bytes.begin() + 36));
    std::vector<uint8_t> address(bytes.begin() + 72, bytes.end());
    // The first word of the address record says whether pictures follow: 0 here, as none were
    // given.
    EXPECT_EQ(GetInt32(address.data()), 0);
    std::string mailbox(reinterpret_cast<char*>(address.data()) + 4, 32);
    // The field holds 31 characters and a closing zero byte, so the address is cut off after the
    // digit 4.
    EXPECT_EQ(mailbox, forty.substr(0, 31) + std::string(1, '\0'));
}

}  // namespace
