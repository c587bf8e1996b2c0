// The test send against the tests' relay server: what reaches it from the dialog's button.
#include <QLineEdit>
#include <QPushButton>
#include <chrono>
#include <thread>

#include "frames/frame_slot.h"
#include "link/relay_session.h"
#include "settings_fixture.h"
#include "support/fake_relay_server.h"
#include "support/fast_relay_timings.h"

namespace {

constexpr int kWaitMs = 5000;

// Sends through a real session; only its receiving thread runs (it logs in), so no
// keep-alive of the sending thread can fall among the records the test counts.
struct RelayHost : RecordingHost {
    explicit RelayHost(RelaySession& relaySession) : session(relaySession) {}
    // The two null pointers stand where pictures could go, so the upload carries the mailbox
    // alone; the first test sees this as hasPictures 0 and no pictures.
    bool SendAlarmUpload(const std::string& gbkMailbox) override {
        return session.SendAlarmUpload(gbkMailbox, nullptr, nullptr);
    }
    RelaySession& session;
};

// Polls because the login is completed on the receiving thread while the test runs on its own.
// Returns at the first look that finds the session logged in, and false once kWaitMs has passed.
bool WaitLoggedIn(const RelaySession& session) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!session.LoggedIn()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

class TestSendRelayTest : public SettingsTest {
  protected:
    // Runs after a failed ASSERT too. The stop request has to come before join, which waits for
    // RunRelayReceiver to return, and a std::thread destroyed while still joinable would end the
    // whole program. The second test starts no thread, hence the joinable check.
    void TearDown() override {
        session.RequestStop();
        if (receiver.joinable()) {
            receiver.join();
        }
        SettingsTest::TearDown();
    }

    // The order of these members matters: session is built from relay.Port() and slot, so both
    // must be declared before it, and they outlive it on destruction.
    FakeRelayServer relay;
    FrameSlot slot;
    // The encoder factory hands back an empty pointer, so the session gets no video encoder from
    // it.
    RelaySession session{"127.0.0.1", relay.Port(), FastTimings(),
                         [](EncoderInput) { return std::unique_ptr<VideoEncoder>(); }, slot};
    std::thread receiver;
};

TEST_F(TestSendRelayTest, LoggedInTheTypedMailboxReachesTheRelayInTwoRecords) {
    receiver = std::thread([this] { session.RunRelayReceiver("", "", nullptr); });
    ASSERT_TRUE(WaitLoggedIn(session));
    ASSERT_TRUE(relay.WaitForRecords(1));  // the Login

    // Differs from the address typed below, so the record shows which of the two was sent.
    appConfig.alarmMailbox = "old@139.com";
    RelayHost relayHost(session);
    SettingsDialog dialog(relayHost);
    QLineEdit* mailbox = dialog.Controls().Edit(SettingsControl::MailboxEdit);
    // Empties the field first, so that nothing already in it is joined to the typed text.
    mailbox->selectAll();
    mailbox->del();
    TypeText(mailbox, "typed@example.org");
    dialog.Controls().Button(SettingsControl::TestSend)->click();

    EXPECT_EQ(messages, std::vector<std::string>{kTestSentText});
    // One Login and the two records of the upload make three. The wait is needed because the click
    // can return before the relay has read them.
    ASSERT_TRUE(relay.WaitForRecords(3));
    const std::vector<CameraRecord> records = relay.Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[0].message.Is(RelayMessageType::Login));
    EXPECT_FALSE(records[1].isAlarmAddress);
    EXPECT_TRUE(records[1].message.Is(RelayMessageType::AlarmUpload));
    ASSERT_TRUE(records[2].isAlarmAddress);
    EXPECT_EQ(records[2].address.hasPictures, 0);
    EXPECT_EQ(records[2].address.Mailbox(), "typed@example.org");
    EXPECT_TRUE(records[2].pictures.empty());
    EXPECT_FALSE(relay.StreamBroken());
    // A test send uses the typed address without storing it in the configuration.
    EXPECT_EQ(appConfig.alarmMailbox, "old@139.com");
}

// No receiving thread is started, so the session stays logged out and its SendAlarmUpload has to
// report failure. The relay must not even see a connection.
TEST_F(TestSendRelayTest, NotLoggedInNothingIsSentAndTheFailureIsShown) {
    appConfig.alarmMailbox = "me@example.org";
    RelayHost relayHost(session);
    SettingsDialog dialog(relayHost);
    dialog.Controls().Button(SettingsControl::TestSend)->click();
    EXPECT_EQ(messages, std::vector<std::string>{kTestSendFailedText});
    EXPECT_EQ(relay.ConnectionCount(), 0);
}
