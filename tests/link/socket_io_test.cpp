// Whole records over a socket: reads that wait for the last byte or a wake-up, writes
// bounded in time as a whole.
#include "link/socket_io.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "link/record_reader.h"
#include "platform/file_handle.h"
#include "protocol/relay_records.h"

namespace {

struct SocketPair {
    UniqueFd a, b;
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros cannot be used in a constructor.
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a.Reset(fds[0]);
        b.Reset(fds[1]);
    }
};

TEST(RelayWire, ReadExactlyWaitsForTheLastByte) {
    SocketPair pair;
    RecordBytes sent = PackRelayMessage(MakeMessage(RelayMessageType::StartStream));
    // The record goes out as 20 bytes and then 16, 36 in all, so the read may find only the first
    // part and must go on to the last byte.
    std::thread writer([&] {
        SendAll(pair.b.Get(), sent.data(), 20);
        SendAll(pair.b.Get(), sent.data() + 20, 16);
    });
    RecordBytes received{};
    EXPECT_EQ(ReadRecord(pair.a.Get(), received), ReadStatus::Complete);
    // The thread works on pair and sent by reference, so it has to end before they go.
    writer.join();
    EXPECT_EQ(received, sent);
}

TEST(RelayWire, ReadExactlyReportsEveryWayItEnds) {
    {
        // Two of the word's four bytes arrive and then the link ends: that is Closed, and the half
        // word does not count.
        SocketPair pair;
        SendAll(pair.b.Get(), reinterpret_cast<const uint8_t*>("ab"), 2);
        pair.b.Reset();
        int32_t word = 0;
        EXPECT_EQ(ReadReplyWord(pair.a.Get(), word), ReadStatus::Closed);
    }
    {
        // Nothing is sent and b stays open, so only the limit of 10 can end this read.
        SocketPair pair;
        int32_t word = 0;
        EXPECT_EQ(ReadReplyWord(pair.a.Get(), word, 10), ReadStatus::TimedOut);
    }
    {
        // The wake-up byte is there before the read starts and the record's socket stays silent,
        // so only the second descriptor can end the read.
        SocketPair pair;
        SocketPair wake;
        SendAll(wake.b.Get(), reinterpret_cast<const uint8_t*>("x"), 1);
        RecordBytes record{};
        EXPECT_EQ(ReadRecord(pair.a.Get(), record, -1, wake.a.Get()), ReadStatus::Woken);
    }
}

// Two and a half records in one write, the rest later: the whole ones come out at once, the
// part one only when its last byte is there, and each way a read ends is told.
TEST(RelayWire, TheRecordReaderHandsOutWholeRecordsOnly) {
    SocketPair pair;
    SocketPair wake;
    RecordReader reader(pair.a.Get(), wake.a.Get());
    std::vector<uint8_t> bytes;
    // Each record has its own socketID, which shows that they come out whole and in order.
    for (int32_t socketID : {1, 2, 3}) {
        const RecordBytes record = PackRelayMessage([&] {
            RelayMessage message = MakeMessage(RelayMessageType::StartStream);
            message.socketID = socketID;
            return message;
        }());
        bytes.insert(bytes.end(), record.begin(), record.end());
    }
    // With records of 36 bytes this is 72 + 18 = 90 bytes; the other 18 follow later.
    const size_t firstPart = kRecordBytes * 2 + kRecordBytes / 2;
    ASSERT_TRUE(SendAll(pair.b.Get(), bytes.data(), firstPart));
    RecordBytes record{};
    for (int32_t socketID : {1, 2}) {
        ASSERT_EQ(reader.Next(record, 1000), ReadStatus::Complete);
        EXPECT_EQ(UnpackRelayMessage(record.data()).socketID, socketID);
    }
    // The timeout must not lose the 18 bytes that have arrived: the next call completes record 3
    // from them and the 18 sent below.
    EXPECT_EQ(reader.Next(record, 20), ReadStatus::TimedOut) << "half a record is no record";
    ASSERT_TRUE(SendAll(pair.b.Get(), bytes.data() + firstPart, bytes.size() - firstPart));
    ASSERT_EQ(reader.Next(record, 1000), ReadStatus::Complete);
    EXPECT_EQ(UnpackRelayMessage(record.data()).socketID, 3);

    SendAll(wake.b.Get(), reinterpret_cast<const uint8_t*>("x"), 1);
    EXPECT_EQ(reader.Next(record), ReadStatus::Woken);
    // A reader without a wake-up descriptor, so the byte sent to wake above cannot end its read.
    RecordReader closing(pair.a.Get());
    SendAll(pair.b.Get(), bytes.data(), 10);
    pair.b.Reset();
    EXPECT_EQ(closing.Next(record), ReadStatus::Closed) << "a cut record ends with the link";
}

// A loopback TCP pair with small buffers on both sides, so that a reader that lags holds
// the writer at once.
std::pair<UniqueFd, UniqueFd> SmallBufferPair() {
    const int small = 4096;
    // The receive size is set on the listener before listen(), because an accepted TCP socket
    // takes it over from there; the send size is likewise set before connect().
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setsockopt(listener.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The port stays 0, so bind() picks a free one; getsockname() then writes it into the address
    // that connect() uses.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.Get(), 1) != 0 ||
        ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {};
    }
    UniqueFd writer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setsockopt(writer.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // This returns before accept4() is called, since the kernel completes the connection in the
    // listener's queue; one thread can thus do both ends.
    if (::connect(writer.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    return {std::move(writer), UniqueFd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC))};
}

TEST(RelayWire, SendAllLimitsTheWholeMessageNotEachCall) {
    struct Case {
        const char* name;
        size_t readBytes;  // per read; 0: the reader never reads
        int readEveryMs;
        bool sent;
    };
    // The trickle lets the writer go on a little every 5 ms, so a limit that began anew with each
    // call would hardly ever run out. In 300 ms it takes some 60 x 256 bytes, about 15 kB of 2
    // MiB.
    const std::vector<Case> cases = {
        {"eager reader", 65536, 0, true},
        {"reader that never reads", 0, 0, false},
        {"reader of a trickle", 256, 5, false},
    };
    constexpr int kLimitMs = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [writer, reader] = SmallBufferPair();
        ASSERT_TRUE(writer.Valid() && reader.Valid());
        // Far more than the small buffers hold, so the send cannot end well unless the reader
        // keeps reading.
        std::vector<uint8_t> message(size_t{2} * 1024 * 1024, 0x5a);
        std::atomic<bool> stop{false};
        std::atomic<size_t> received{0};
        // The descriptor gets its own name in the capture because a C++17 lambda cannot capture a
        // structured binding such as reader.
        std::thread readerThread([&, fd = reader.Get()] {
            std::vector<uint8_t> buffer(65536);
            while (!stop && c.readBytes > 0) {
                // Waiting in steps of 20 ms lets the thread see stop soon even when no bytes come.
                pollfd readable{fd, POLLIN, 0};
                if (::poll(&readable, 1, 20) <= 0) {
                    continue;
                }
                // Zero means that the writer has shut down and everything was read; a negative
                // result adds nothing and the loop goes on.
                ssize_t got = ::recv(fd, buffer.data(), c.readBytes, MSG_DONTWAIT);
                if (got == 0) {
                    break;
                }
                received += got > 0 ? static_cast<size_t>(got) : 0;
                if (c.readEveryMs > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.readEveryMs));
                }
            }
        });
        const auto started = std::chrono::steady_clock::now();
        const bool sent = SendAll(writer.Get(), message.data(), message.size(), kLimitMs);
        const auto took = std::chrono::steady_clock::now() - started;
        if (sent) {
            ::shutdown(writer.Get(), SHUT_WR);  // the reader drains to the end
        } else {
            // After a failed send the writer's socket is still open, so no end of stream would
            // come to stop the reader.
            stop = true;
        }
        readerThread.join();
        EXPECT_EQ(sent, c.sent);
        if (!c.sent) {
            // The limit, plus room for a loaded machine; a trickle of 50 kB/s would take
            // 40 s for the whole message.
            EXPECT_LT(took, std::chrono::milliseconds(kLimitMs + 3000));
            // Giving up before the limit would be as wrong as giving up long after it.
            EXPECT_GE(took, std::chrono::milliseconds(kLimitMs));
        } else {
            EXPECT_EQ(received.load(), message.size());
        }
    }
}

}  // namespace
