// A hostile relay server: thousands of sessions of random login replies, random bytes and
// random records, each ended by a dropped connection. The camera must neither crash nor hang
// and must keep logging in.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <random>

#include "link/socket_io.h"
#include "relay_test_fixture.h"

namespace {

// Counted over the whole test, across however many session objects it takes to get there.
constexpr int kSessions = 10000;

// A relay on a loopback port of its own. One thread serves one connection at a time: it waits for
// a whole login record, answers with random bytes and drops the connection.
class HostileRelay {
  public:
    HostileRelay() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        // The port stays 0, so the system picks a free one; getsockname below reads it back.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
                  0);
        socklen_t length = sizeof address;
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(listener_.Get(), 16);
        // Started last, so the thread finds a socket that already listens and members that are
        // ready.
        thread_ = std::thread([this] { Serve(); });
    }
    ~HostileRelay() {
        // The idle thread looks at the flag at least every 20 ms. The join has to come before the
        // members go, since Serve uses the listener until it returns.
        stop_ = true;
        thread_.join();
    }
    int Port() const { return port_; }
    int Served() const { return served_.load(); }

  private:
    void Serve() {
        // The fixed seed repeats the order of the random draws from run to run; timing still
        // decides which connections get as far as Play.
        std::mt19937 random(12345);
        while (!stop_) {
            pollfd accepting{listener_.Get(), POLLIN, 0};
            if (::poll(&accepting, 1, 20) <= 0) {
                continue;
            }
            UniqueFd connection(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection.Valid()) {
                continue;
            }
            RecordBytes login;
            if (ReadRecord(connection.Get(), login, 2000) == ReadStatus::Complete) {
                Play(connection.Get(), random);
            }
            // Counts connections whose login never came as well. The connection closes right after
            // this, at the end of the loop body.
            ++served_;
        }
    }

    void Play(int fd, std::mt19937& random) {
        std::vector<uint8_t> bytes;
        auto word = [&](int32_t value) {
            uint8_t raw[4];
            PutInt32(raw, value);
            bytes.insert(bytes.end(), raw, raw + 4);
        };
        // One session in four gets garbage, one in four gets silence, and the other two get a good
        // login with random records behind it.
        switch (random() % 4) {
            case 0:  // garbage in place of the replies
                // 0 to 11 bytes, so the answer can also end in the middle of a reply word.
                for (uint32_t i = random() % 12; i > 0; --i) {
                    bytes.push_back(static_cast<uint8_t>(random()));
                }
                // mostly no more than version 11, so that sessions go on
                if (bytes.size() >= 4 && random() % 50 != 0) {
                    bytes[3] = 0;
                    bytes[2] = 0;
                    bytes[1] = 0;
                    // Leaves 0 to 15 in the lowest byte, so 12 to 15 still come up and are refused
                    // now and then.
                    bytes[0] &= 0x0F;
                }
                break;
            case 1:  // nothing at all
                break;
            default: {  // a good login, then random records and random bytes
                word(11);
                // Runs from -10 to 99989, so the assigned number can also be 0 or negative.
                word(static_cast<int32_t>(random() % 100000) - 10);
                // 1, 11, 13 and 106 are types the camera itself sends, mixed in to see that it
                // takes no harm from getting them back.
                const int32_t types[] = {6, 7, 12, 14, 13, 106, 1, 2, 11, 15, -1, 999999};
                for (uint32_t i = random() % 30; i > 0; --i) {
                    RelayMessage message;
                    message.type = types[random() % std::size(types)];
                    message.value = static_cast<int32_t>(random());
                    message.socketID = static_cast<int32_t>(random());
                    message.lastPacket = static_cast<int32_t>(random());
                    for (char& c : message.text) {
                        c = static_cast<char>(random());
                    }
                    RecordBytes record = PackRelayMessage(message);
                    // One record in eight is cut to 0 to 35 of its 36 bytes. The camera then reads
                    // everything behind it out of step, so a single cut garbles the later records
                    // too.
                    size_t cut = random() % 8 == 0 ? random() % 36 : 36;
                    bytes.insert(bytes.end(), record.begin(), record.begin() + cut);
                }
                for (uint32_t i = random() % 100; i > 0; --i) {
                    bytes.push_back(static_cast<uint8_t>(random()));
                }
            }
        }
        // The result is not looked at: the camera may already have closed its end, and the session
        // is over either way.
        SendAll(fd, bytes.data(), bytes.size());
        // Read what the camera sends for a moment, then drop it.
        uint8_t sink[4096];
        pollfd readable{fd, POLLIN, 0};
        // One time in four it waits up to 2 ms for the camera's data, otherwise it only looks.
        // Closing with data still unread makes the system reset the connection, so the camera
        // meets both an orderly end and a reset.
        if (::poll(&readable, 1, random() % 4 == 0 ? 2 : 0) > 0) {
            [[maybe_unused]] ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        }
    }

    UniqueFd listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};

class EventCounter : public RelayEventSink {
  public:
    // Called on the session's receiving thread while the test thread reads the total, hence the
    // atomic.
    void OnRelayEvent(const RelayEvent&) override { ++count; }
    std::atomic<int> count{0};
};

TEST(RelayHostileServer, TenThousandSessionsWithoutCrashOrHang) {
    HostileRelay relay;
    RelayTimings timings = FastTimings();
    // No back-off and very short limits: with ten thousand sessions, each wait counts.
    timings.reconnectFirstMs = 0;
    timings.reconnectMaxMs = 0;
    timings.loginReplyTimeoutMs = 5;
    timings.turnMs = 1;
    FILE* sink = std::fopen("/dev/null", "w");
    EventCounter events;
    // A refused version ends a session's receiver for good; a new session then takes over.
    while (relay.Served() < kSessions) {
        // Lives outside the inner block, so it outlasts the session and can be compared once both
        // threads have ended.
        EncoderLog log;
        log.length = 3000;
        {
            FrameSlot slot;
            RelaySession session("127.0.0.1", relay.Port(), timings, FakeEncoderFactory(log), slot);
            session.SetDiagnosticOutput(sink, sink);
            std::atomic<bool> returned{false};
            std::thread sender([&] { session.RunRelaySender(); });
            std::thread receiver([&] {
                session.RunRelayReceiver("", "", &events);
                returned = true;
            });
            // The receiver returns by itself only after a refused version. Otherwise the same
            // session goes on over many connections until the total is reached.
            while (!returned && relay.Served() < kSessions) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Logout, stop and joins all come before the block ends, because both threads use the
            // session, the slot and the flag on this stack.
            session.RelayLogout();
            session.RequestStop();
            receiver.join();
            sender.join();
            EXPECT_FALSE(session.LoggedIn());
        }
        // Every encoder a viewer got was released again.
        EXPECT_EQ(log.created.load(), log.destroyed.load());
    }
    EXPECT_GE(relay.Served(), kSessions);
    EXPECT_GT(events.count.load(), kSessions / 2);
    EXPECT_EQ(std::fclose(sink), 0);
}

}  // namespace
