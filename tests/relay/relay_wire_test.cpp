/*
 * Pins the byte layout of the relay's records and the behaviour of the socket helpers and the
 * stream parser that carry them. The first tests pack and unpack records in memory and compare
 * them with literal bytes or small tables of cases. The middle ones use real sockets, a local pair
 * or a loopback TCP connection, to provoke partial reads, timeouts, wake-ups and a send that runs
 * out of time. The last ones feed CameraStreamParser streams built by hand, in pieces. Each test
 * makes its own records and sockets, so no state passes between them.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "protocol/camera_stream.h"
#include "protocol/relay_records.h"
#include "relay/socket_io.h"
#include "platform/file_handle.h"

namespace {

// Keeps zero bytes in the result, so a comparison covers a field's padding as well as its text.
// The caller must keep offset + width within the record.
std::string FieldBytes(const RecordBytes& bytes, size_t offset, size_t width) {
    return std::string(reinterpret_cast<const char*>(bytes.data()) + offset, width);
}

TEST(RelayWire, NumbersAreLittleEndianAtTheirOffsets) {
    RelayMessage message;
    message.type = 0x01020304;
    message.value = -2;
    message.socketID = 77;
    message.lastPacket = 1;
    RecordBytes bytes = PackRelayMessage(message);
    // -2 is 0xFFFFFFFE in two's complement, so its low byte FE comes first. The literal bytes
    // catch a byte-order mistake that packing and unpacking share, which the round trip below
    // would hide.
    const uint8_t expected[16] = {4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF, 77, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(bytes.data(), expected, sizeof expected));
    RelayMessage back = UnpackRelayMessage(bytes.data());
    EXPECT_EQ(back.type, message.type);
    EXPECT_EQ(back.value, -2);
    EXPECT_EQ(back.socketID, 77);
    EXPECT_EQ(back.lastPacket, 1);
}

TEST(RelayWire, TextFieldsAreCutAndZeroFilled) {
    struct Case {
        std::string cid, password, cidField, passwordField;
    };
    // The zeros are built with std::string(n, '\0') because a plain literal would end at its first
    // zero. "secret123456" has 12 characters and keeps 10; "12345678901" has 11 and loses its last
    // digit.
    const std::vector<Case> cases = {
        {"1234567890", "", "1234567890", std::string(10, '\0')},
        {"52", "secret123456", std::string("52") + std::string(8, '\0'), "secret1234"},
        {"", "pw", std::string(10, '\0'), std::string("pw") + std::string(8, '\0')},
        {"12345678901", "", "1234567890", std::string(10, '\0')},
    };
    for (const Case& c : cases) {
        RecordBytes bytes = PackRelayMessage(MakeLoginMessage(c.cid, c.password));
        EXPECT_EQ(GetInt32(bytes.data()), 1);
        EXPECT_EQ(GetInt32(bytes.data() + 4), 11);
        // The CID takes bytes 16 to 25 and the password 26 to 35, with no gap. A CID of ten
        // characters therefore has no terminating zero, and a reader must stop at the field's
        // width.
        EXPECT_EQ(FieldBytes(bytes, 16, 10), c.cidField) << c.cid;
        EXPECT_EQ(FieldBytes(bytes, 26, 10), c.passwordField) << c.password;
        EXPECT_EQ(UnpackRelayMessage(bytes.data()).CidEmpty(), c.cid.empty());
    }
}

TEST(RelayWire, FromTextUsesAllTwentyBytes) {
    RecordBytes bytes{};
    PutInt32(bytes.data(), 6);
    // The same 20 bytes that hold CID and password in a login are read here as one text, filled to
    // the last byte without a terminator.
    std::memcpy(bytes.data() + 16, "abcdefghijklmnopqrst", 20);
    EXPECT_EQ(UnpackRelayMessage(bytes.data()).From(), "abcdefghijklmnopqrst");
    // A zero at index 5 ends the text there, although "ghij..." still follows it in the record.
    bytes[16 + 5] = 0;
    EXPECT_EQ(UnpackRelayMessage(bytes.data()).From(), "abcde");
}

TEST(RelayWire, MailboxTravelsAsAtMost31BytesAndAZero) {
    const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789@x.c";
    // Guards the sample itself: it must be longer than the field, or the cut would go untested.
    ASSERT_EQ(forty.size(), 40u);
    for (const std::string& mailbox : {forty, std::string("me@example.org"), std::string()}) {
        AlarmAddress address;
        address.hasPictures = 1;
        address.SetMailbox(mailbox);
        RecordBytes bytes = PackAlarmAddress(address);
        EXPECT_EQ(GetInt32(bytes.data()), 1);
        std::string expected = mailbox.substr(0, 31);
        expected.resize(32, '\0');
        EXPECT_EQ(FieldBytes(bytes, 4, 32), expected);
        EXPECT_EQ(UnpackAlarmAddress(bytes.data()).Mailbox(), mailbox.substr(0, 31));
    }
}

TEST(RelayWire, CidTextReadsLikeADecimalNumber) {
    // Leading spaces and a sign are accepted and reading stops at the first other character, so
    // "+7x" gives 7. Leading zeros do not change the base. A number too large for 32 bits gives 0,
    // not the nearest limit.
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"4711", 4711},
        {"  -5", -5},
        {"+7x", 7},
        {"abc", 0},
        {"", 0},
        {"0052", 52},
        {"2147483647", 2147483647},
        {"99999999999", 0},
        {"1234567890", 1234567890},
    };
    for (const auto& [text, cid] : cases) {
        EXPECT_EQ(ParseCidText(text), cid) << text;
    }
}

TEST(RelayWire, LoginResultRefusesNewerVersionsWhateverTheCid) {
    // Each row is version, CID and expected result. Version 10 passes and 12 is refused, so only
    // versions above 11 are turned away; {99, 0} shows that the refusal wins over a CID of 0.
    const std::vector<std::tuple<int32_t, int32_t, int>> cases = {
        {11, 4711, 4711},
        {12, 4711, kLoginVersionRefused},
        {10, 52, 52},
        {11, 0, 0},
        {11, -3, -3},
        {99, 0, kLoginVersionRefused},
        // A CID that reads as the refusal code is a failed login, not a refusal.
        {11, -101, 0},
    };
    for (const auto& [version, cid, result] : cases) {
        EXPECT_EQ(LoginResult(version, cid), result) << version << " " << cid;
    }
}

TEST(RelayWire, PicturesAreCutInto1024ByteChunks) {
    using Chunks = std::vector<std::tuple<int, int, int>>;
    // Each chunk is offset, size and last flag. A length of 0 still gives one empty chunk marked
    // last, so the end of an empty picture is announced too. 1025 bytes give 1024 at offset 0 and
    // 1 at offset 1024.
    const std::vector<std::pair<int, Chunks>> cases = {
        {0, {{0, 0, 1}}},
        {1, {{0, 1, 1}}},
        {1024, {{0, 1024, 1}}},
        {1025, {{0, 1024, 0}, {1024, 1, 1}}},
        {2048, {{0, 1024, 0}, {1024, 1024, 1}}},
        {32768, {}},
    };
    for (const auto& [length, expected] : cases) {
        Chunks chunks;
        ForEachVidPacketChunk(length, [&](int offset, int size, int last) {
            chunks.emplace_back(offset, size, last);
            return true;
        });
        // 32768 / 1024 is exactly 32 chunks. Only the count and the last two flags are checked, so
        // the empty list in the table is not compared.
        if (length == 32768) {
            ASSERT_EQ(chunks.size(), 32u);
            EXPECT_EQ(std::get<2>(chunks.back()), 1);
            EXPECT_EQ(std::get<2>(chunks[30]), 0);
        } else {
            EXPECT_EQ(chunks, expected) << length;
        }
    }
}

struct SocketPair {
    UniqueFd a, b;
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
    std::thread writer([&] {
        // The 36-byte record goes out as 20 and 16 bytes. A reader that took the first part for
        // the whole would return early or leave the tail zero.
        SendAll(pair.b.Get(), sent.data(), 20);
        SendAll(pair.b.Get(), sent.data() + 20, 16);
    });
    RecordBytes received{};
    EXPECT_EQ(ReadRecord(pair.a.Get(), received), ReadStatus::Complete);
    // The thread holds references to pair and sent, so it must end before they leave scope.
    writer.join();
    EXPECT_EQ(received, sent);
}

TEST(RelayWire, ReadExactlyReportsEveryWayItEnds) {
    {
        SocketPair pair;
        SendAll(pair.b.Get(), reinterpret_cast<const uint8_t*>("ab"), 2);
        // Closing the writing end leaves the two sent bytes readable. The reader gets half of the
        // four-byte word and then the end of the stream, which must count as Closed and not as a
        // complete word.
        pair.b.Reset();
        int32_t word = 0;
        EXPECT_EQ(ReadReplyWord(pair.a.Get(), word), ReadStatus::Closed);
    }
    {
        SocketPair pair;
        int32_t word = 0;
        // Both ends stay open and nothing is sent, so only the limit can end this read.
        EXPECT_EQ(ReadReplyWord(pair.a.Get(), word, 10), ReadStatus::TimedOut);
    }
    {
        SocketPair pair;
        SocketPair wake;
        // The byte goes to the wake socket alone. The record socket stays silent, so the read can
        // return only by watching both descriptors.
        SendAll(wake.b.Get(), reinterpret_cast<const uint8_t*>("x"), 1);
        RecordBytes record{};
        EXPECT_EQ(ReadRecord(pair.a.Get(), record, -1, wake.a.Get()), ReadStatus::Woken);
    }
}

// A loopback TCP pair with small buffers on both sides, so that a reader that lags holds
// the writer at once.
std::pair<UniqueFd, UniqueFd> SmallBufferPair() {
    // The receive size is set on the listener before any connection exists, because the accepted
    // socket inherits it; the send size is set on the writer before it connects.
    const int small = 4096;
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setsockopt(listener.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The port stays 0, so bind picks a free one. getsockname then writes that port into address,
    // which connect uses.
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
    // The kernel completes the connection into the listen queue, so connect returns before accept4
    // is called and one thread can do both.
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
    // The trickle reader takes 256 bytes about every 5 ms, so the writer keeps making progress. A
    // limit that started anew with each send call would never run out for it.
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
        // 2 MiB is far more than the small buffers hold, so the send cannot finish unless the
        // other side reads.
        std::vector<uint8_t> message(2 * 1024 * 1024, 0x5a);
        std::atomic<bool> stop{false};
        std::atomic<size_t> received{0};
        // The thread gets a copy of the descriptor number while reader keeps ownership, so reader
        // must stay open until the join.
        std::thread readerThread([&, fd = reader.Get()] {
            std::vector<uint8_t> buffer(65536);
            while (!stop && c.readBytes > 0) {
                pollfd readable{fd, POLLIN, 0};
                // The wait is capped at 20 ms so that the loop looks at stop again even when no
                // data comes.
                if (::poll(&readable, 1, 20) <= 0) {
                    continue;
                }
                ssize_t got = ::recv(fd, buffer.data(), c.readBytes, MSG_DONTWAIT);
                // Zero means the writer has shut down its side and everything before that was
                // read.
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
            // After a failed send no end of stream is signalled, so the flag is what ends the
            // reader.
            stop = true;
        }
        // Must come before the count is compared, since bytes may still be on their way when
        // SendAll returns.
        readerThread.join();
        EXPECT_EQ(sent, c.sent);
        if (!c.sent) {
            // The limit, plus room for a loaded machine; a trickle of 50 kB/s would take
            // 40 s for the whole message.
            EXPECT_LT(took, std::chrono::milliseconds(kLimitMs + 3000));
            // The lower bound shows that the send failed because its time ran out, not through an
            // early error.
            EXPECT_GE(took, std::chrono::milliseconds(kLimitMs));
        } else {
            EXPECT_EQ(received.load(), message.size());
        }
    }
}

TEST(CameraStreamParser, HandsOutWholeRecordsAndRejectsBrokenFraming) {
    std::vector<uint8_t> stream;
    auto add = [&](const RecordBytes& bytes) {
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    };
    // The stream is a packet with 3 payload bytes, an AlarmUpload record, then an alarm address
    // with two pictures.
    RelayMessage packet = MakeMessage(RelayMessageType::VidPacket);
    packet.value = 3;
    packet.lastPacket = 1;
    add(PackRelayMessage(packet));
    stream.insert(stream.end(), {9, 8, 7});
    add(PackRelayMessage(MakeMessage(RelayMessageType::AlarmUpload)));
    AlarmAddress address;
    address.hasPictures = 1;
    address.SetMailbox("a@b.c");
    // An alarm address starts with hasPictures, here 1, which is also the type number of a login.
    // Only its place after AlarmUpload tells the parser how to read it.
    add(PackAlarmAddress(address));
    // Each picture is a four-byte little-endian length and its bytes: 2 with {1, 2}, then 0 with
    // none.
    stream.insert(stream.end(), {2, 0, 0, 0, 1, 2, 0, 0, 0, 0});

    CameraStreamParser parser;
    for (uint8_t byte : stream) {  // byte by byte: no record is handed out early
        ASSERT_TRUE(parser.Feed(&byte, 1));
    }
    // The address and its pictures count as one record, which gives three in all.
    ASSERT_EQ(parser.Records().size(), 3u);
    EXPECT_EQ(parser.Records()[0].payload, (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_TRUE(parser.Records()[2].isAlarmAddress);
    ASSERT_EQ(parser.Records()[2].pictures.size(), 2u);
    EXPECT_EQ(parser.Records()[2].pictures[0], (std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(parser.Records()[2].pictures[1].empty());

    // One byte above the 1024 of a full chunk. The header alone must be rejected, before any
    // payload arrives.
    packet.value = 1025;
    RecordBytes bad = PackRelayMessage(packet);
    EXPECT_FALSE(parser.Feed(bad.data(), bad.size()));
    EXPECT_TRUE(parser.Broken());
}

TEST(CameraStreamParser, TakingModeForgetsWhatWasHandedOut) {
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        CameraStreamParser parser(keep);
        std::vector<uint8_t> chunk(kRecordBytes + kMaxChunkBytes);
        RelayMessage packet = MakeMessage(RelayMessageType::VidPacket);
        packet.value = kMaxChunkBytes;
        size_t taken = 0;
        // 300 rounds run past 255, so the fill byte wraps: packet 256 is filled with 0. The check
        // casts taken the same way.
        for (int i = 0; i < 300; ++i) {
            // Numbering the packets lets the loop below notice one that is lost, repeated or out
            // of order.
            packet.socketID = i;
            PackRelayMessage(packet, chunk.data());
            std::fill(chunk.begin() + kRecordBytes, chunk.end(), static_cast<uint8_t>(i));
            // Split across two feeds, so that a record is whole only after the second.
            ASSERT_TRUE(parser.Feed(chunk.data(), 100));
            ASSERT_TRUE(parser.Feed(chunk.data() + 100, chunk.size() - 100));
            // Called after each complete packet, TakeNew must return just the records not yet
            // returned. The running count taken would mismatch if an old one came again.
            for (const CameraRecord& record : parser.TakeNew()) {
                ASSERT_EQ(record.message.socketID, static_cast<int>(taken));
                ASSERT_EQ(record.payload, std::vector<uint8_t>(kMaxChunkBytes, record.payload[0]));
                ASSERT_EQ(record.payload[0], static_cast<uint8_t>(taken));
                ++taken;
            }
        }
        EXPECT_EQ(taken, 300u);
        // Keeping mode still holds all 300 after they were taken; the other holds none, so its
        // memory does not grow with the stream.
        EXPECT_EQ(parser.Records().size(), keep ? 300u : 0u);
        EXPECT_TRUE(parser.TakeNew().empty());
    }
}

}  // namespace
