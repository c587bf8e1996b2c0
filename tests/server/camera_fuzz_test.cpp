// The camera port against 10,000 sessions of random and mutated records, sent in random
// pieces and cut off anywhere: the relay neither crashes nor hangs nor leaks connections,
// and a camera that behaves is served all the while. Run it under the address sanitizer too
// (cmake -DOSTAVEL_SANITIZE=address).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <random>
#include <thread>

#include "camera_client.h"
#include "jpeg_pictures.h"
#include "relay_process.h"
#include "support/child_process.h"
#include "test_relay.h"

namespace {

// The session number also seeds the random generator, so it stands for one fixed session.
constexpr int kSessions = 10000;
// Each thread runs one session at a time, so the test holds at most 32 hostile sockets open at
// once.
constexpr int kClientThreads = 32;

// An index into a byte vector as the iterator's offset.
std::ptrdiff_t Offset(size_t index) {
    return static_cast<std::ptrdiff_t>(index);
}

std::vector<uint8_t> Bytes(const RelayMessage& message) {
    const RecordBytes bytes = PackRelayMessage(message);
    return {bytes.begin(), bytes.end()};
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// What a camera may send in one session, well formed.
std::vector<uint8_t> WellFormedSession(std::mt19937& random) {
    std::vector<uint8_t> bytes;
    // About one session in four logs in with an empty CID. The others stay below 100000, so a
    // well-formed login cannot take over 777777, the CID of the good camera.
    const int32_t cid = std::uniform_int_distribution<int32_t>(0, 3)(random) == 0
                            ? 0
                            : std::uniform_int_distribution<int32_t>(1, 99999)(random);
    Append(bytes, Bytes(MakeLoginMessage(cid == 0 ? "" : std::to_string(cid), "pw")));
    const int records = std::uniform_int_distribution<int>(1, 6)(random);
    for (int i = 0; i < records; ++i) {
        switch (std::uniform_int_distribution<int>(0, 4)(random)) {
            case 0:
                Append(bytes, Bytes(MakeMessage(RelayMessageType::CameraKeepAlive)));
                break;
            case 1: {
                // Sizes from 0 to 2999 give anything up to three chunks, for example 1024, 1024
                // and 951.
                const auto unit = FakeAccessUnit(random() % 2 == 0, random() % 3000, 0x33);
                ForEachVidPacketChunk(static_cast<int>(unit.size()), [&](int offset, int size,
                                                                         int last) {
                    RelayMessage chunk = MakeMessage(RelayMessageType::VidPacket);
                    chunk.value = size;
                    // Drawn anew for each chunk, so one picture can carry several socketIDs, and
                    // they need not belong to any stream.
                    chunk.socketID = static_cast<int32_t>(random() % 4);
                    chunk.lastPacket = last;
                    Append(bytes, Bytes(chunk));
                    // The picture bytes must follow their own header directly, since the size in
                    // it tells the relay how much to read before the next record.
                    bytes.insert(bytes.end(), unit.begin() + offset, unit.begin() + offset + size);
                    return true;
                });
                break;
            }
            case 2: {
                AlarmUpload upload;
                upload.mailbox = random() % 2 == 0 ? "me@example.org" : "not an address";
                upload.hasPictures = random() % 2 == 0;
                if (upload.hasPictures) {
                    // Fill bytes of 0 to 599 in length, not real JPEG data: the framing is right
                    // but the content is not a picture.
                    upload.firstPicture.assign(random() % 600, 0xD8);
                    upload.secondPicture.assign(random() % 600, 0xD9);
                }
                Append(bytes, PackAlarmUpload(upload));
                break;
            }
            case 3: {
                RelayMessage timeout = MakeMessage(RelayMessageType::PlayerTimeout);
                timeout.socketID = static_cast<int32_t>(random() % 4);
                Append(bytes, Bytes(timeout));
                break;
            }
            default:
                // Any type number from 0 to 199, whether or not the enum has a name for it.
                Append(bytes, Bytes(MakeMessage(static_cast<RelayMessageType>(random() % 200))));
                break;
        }
    }
    // The other half ends without a Logout, just by the connection closing.
    if (random() % 2 == 0) {
        Append(bytes, Bytes(MakeMessage(RelayMessageType::Logout)));
    }
    return bytes;
}

// Picks the kind of session: one in ten is pure noise, two in ten are left well formed, and seven
// in ten get one to eight mutations. All choices come from the generator passed in, so the same
// seed gives the same bytes.
std::vector<uint8_t> FuzzedSession(std::mt19937& random) {
    const int kind = std::uniform_int_distribution<int>(0, 9)(random);
    if (kind == 0) {  // noise
        // The length can be 0, which makes a connection that sends nothing at all.
        std::vector<uint8_t> bytes(random() % 2000);
        for (uint8_t& byte : bytes) {
            byte = static_cast<uint8_t>(random());
        }
        return bytes;
    }
    std::vector<uint8_t> bytes = WellFormedSession(random);
    if (kind <= 2) {
        return bytes;  // well formed, cut off later at a random point
    }
    // Mutations: flipped bytes, lengths made odd, pieces dropped or doubled.
    const int mutations = std::uniform_int_distribution<int>(1, 8)(random);
    // Checked again each round because a mutation may erase the last bytes, and the modulo in the
    // next line must not be by zero.
    for (int i = 0; i < mutations && !bytes.empty(); ++i) {
        const size_t at = random() % bytes.size();
        switch (random() % 5) {
            case 0:
                // Flips exactly one bit of the byte.
                bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            case 1:
                bytes[at] = static_cast<uint8_t>(random());
                break;
            case 2: {  // a length word to an extreme
                // Values on both sides of the chunk limit of 1024 and the picture limit of 32768,
                // with the ends of the int32_t range.
                const int32_t extremes[] = {-1, 0, 1024, 1025, 32768, 32769, INT32_MAX, INT32_MIN};
                // The word needs four bytes; in the last three positions this mutation does
                // nothing. The position is random, so the word may land inside a length field or
                // across other data.
                if (at + 4 <= bytes.size()) {
                    PutInt32(&bytes[at], extremes[random() % 8]);
                }
                break;
            }
            case 3:
                // Drops up to 63 bytes, cut to what is left, so everything behind them moves
                // forward and is read at the wrong place.
                bytes.erase(bytes.begin() + Offset(at),
                            bytes.begin() + Offset(std::min(bytes.size(), at + random() % 64)));
                break;
            default: {
                const size_t length = std::min(bytes.size() - at, size_t{random() % 100});
                // Copied out first, because a vector's insert must not be given a range of the
                // same vector.
                std::vector<uint8_t> copy(bytes.begin() + Offset(at),
                                          bytes.begin() + Offset(at + length));
                bytes.insert(bytes.begin() + Offset(at), copy.begin(), copy.end());
                break;
            }
        }
    }
    return bytes;
}

// Sends one session over a socket of its own and closes it without reading a reply. The generator
// that made the bytes also decides the cut, the pieces and the kind of close, so one seed repeats
// the whole session on this side.
void RunSession(int port, std::mt19937& random) {
    const std::vector<uint8_t> bytes = FuzzedSession(random);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // Cut anywhere, in pieces of any size.
        const size_t end = random() % 3 == 0 ? random() % (bytes.size() + 1) : bytes.size();
        size_t done = 0;
        while (done < end) {
            // Pieces of 1 to 700 bytes, so that records may be split anywhere or arrive together.
            const size_t piece = std::min(end - done, size_t{1 + random() % 700});
            // The relay often closes first. MSG_NOSIGNAL turns that into an error from send, where
            // SIGPIPE would end the whole test process.
            if (::send(fd, bytes.data() + done, piece, MSG_NOSIGNAL) <= 0) {
                break;
            }
            done += piece;
        }
        if (random() % 4 == 0) {
            // Closed hard: what the relay sent is thrown away with a reset.
            linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
    }
    ::close(fd);
}

TEST(CameraFuzz, TenThousandHostileSessionsLeaveTheRelayServingTheRest) {
    TestRelay relay([](RelayOptions& options) {
        // A session cut off in the middle can leave the relay waiting, so the limits are short
        // enough for all of them to end within the final wait.
        options.camera.limits.readLimitMs = 3000;
        options.camera.limits.pictureLimitMs = 500;
        options.camera.limits.lingerMs = 50;
        options.hub.playerKeepAliveMs = 20;
        options.store.keepMb = 1;
        options.logLevel = LogLevel::Info;
    });
    ASSERT_TRUE(relay.Opened());
    SetLogThreshold(LogLevel::Warning);  // 10,000 sessions of debug lines help nobody
    CameraClient good(relay.Port());
    ASSERT_EQ(good.LogIn("777777"), 777777);
    auto viewer = std::make_shared<RecordingViewer>();
    HubViewerSide& hub = relay.Server().Viewers();
    ViewerSubscription watching(hub, hub.Subscribe(777777, viewer, "v"));
    std::optional<RelayMessage> start;
    // Keep-alives may come before the StartStream and are skipped. The socketID found here serves
    // for all the pictures below.
    while (!start || !start->Is(RelayMessageType::StartStream)) {
        start = good.ReadRecord();
        ASSERT_TRUE(start);
    }

    // Shared by the threads: each increment hands one session number to exactly one thread. Every
    // thread leaves with one number too many, so the counter ends at 10032.
    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    clients.reserve(kClientThreads);
    for (int t = 0; t < kClientThreads; ++t) {
        clients.emplace_back([&, t] {
            for (int session = next++; session < kSessions; session = next++) {
                // Seeded by the session and not by the thread, so session 3 has the seed 23770
                // whichever thread runs it.
                std::mt19937 random(static_cast<uint32_t>(session * 7919 + 13));
                RunSession(relay.Port(), random);
            }
            (void)t;
        });
    }
    // Meanwhile the good camera keeps its link and its viewer gets its pictures. What the relay
    // sends it (keep-alives) waits in its socket buffer, which holds far more than a test's.
    int served = 0;
    // Ends when the last session has been handed out, not when it is finished; the joins below
    // wait for the rest.
    while (next.load() < kSessions) {
        ASSERT_TRUE(good.SendRecord(MakeMessage(RelayMessageType::CameraKeepAlive)));
        ASSERT_TRUE(good.SendPicture(start->socketID, FakeAccessUnit(true, 1800)));
        ++served;
        // The viewer's count is a total, so each picture must have arrived before the next one is
        // sent.
        ASSERT_TRUE(viewer->WaitForPictures(static_cast<size_t>(served), 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread& client : clients) {
        client.join();
    }
    // Every hostile connection ends (the silent ones by the read limit); only the good one
    // stays.
    EXPECT_TRUE(WaitUntil(
        [&] {
            // The good camera keeps talking, or the read limit would close it as well.
            good.SendRecord(MakeMessage(RelayMessageType::CameraKeepAlive));
            return relay.Server().ConnectionCount() == 1;
        },
        15000))
        << relay.Server().ConnectionCount() << " connections open\n"
        << [&] {
               // Runs only if the expectation fails, and prints the good camera's log lines to
               // show whether it was that one that went.
               std::string lines;
               for (const std::string& line : relay.Log().Lines()) {
                   if (line.find("777777") != std::string::npos) {
                       lines += line + "\n";
                   }
               }
               return lines;
           }();
    EXPECT_TRUE(hub.IsOnline(777777));
    EXPECT_TRUE(good.SendPicture(start->socketID, FakeAccessUnit(true, 900)));
    EXPECT_TRUE(viewer->WaitForPictures(static_cast<size_t>(served) + 1));
    // A new camera can still log in after all the sessions.
    CameraClient fresh(relay.Port());
    EXPECT_TRUE(fresh.LogIn().has_value());
    std::cout << "served " << served << " pictures of the good camera during the sessions; "
              << relay.Server().Alarms().Measure().count << " alarms stored\n";
}

}  // namespace

namespace {

// How many descriptors this process may have, after raising its soft limit to the hard one.
size_t RaiseDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // A process may raise its soft limit up to the hard one without special rights.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Read back from the system, so if raising was refused this is the old limit and not the one
    // wished for.
    return static_cast<size_t>(limit.rlim_cur);
}

TEST(CameraFlood, TenThousandConnectionsAtOnceCostOnlyThemselves) {
    const size_t limit = RaiseDescriptorLimit();
    // Keeps 400 descriptors for everything else in this process, and avoids wrapping below zero. A
    // limit of 4096 gives 3696 connections; below 1400 the test fails at the next line.
    const size_t count = std::min<size_t>(10000, limit > 400 ? limit - 400 : 0);
    ASSERT_GE(count, 1000u) << "too few descriptors: " << limit;
    ScratchDir dir;
    // The relay runs as a process of its own, so its ends of the connections do not use up this
    // process's descriptors.
    RelayProcess relay(dir.Path() / "data", 0, {"--camera-read-limit-ms", "3000"},
                       dir.Path() / "relay");
    ASSERT_TRUE(relay.Listening()) << relay.Log();
    CameraClient good(relay.Port());
    ASSERT_EQ(good.LogIn("4711"), 4711);

    std::vector<int> flood;
    flood.reserve(count);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(relay.Port()));
    for (size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // From many homes: one address alone may hold only a few connections.
        sockaddr_in source{};
        source.sin_family = AF_INET;
        // Fifty connections share a source: the last byte is 1 for i from 0 to 49 and 200 for i =
        // 9999. Linux accepts a bind to any loopback address without setting it up, and the port
        // left at 0 is chosen by the system.
        source.sin_addr.s_addr = htonl(0x7F010000u + static_cast<uint32_t>(1 + i / 50));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0) << i;
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
        flood.push_back(fd);
    }
    // While they are all open, a camera logs in and the one that was there is served.
    CameraClient fresh(relay.Port());
    EXPECT_GT(fresh.LogIn().value_or(0), 0);
    // An upload without pictures from the camera that was there before, which must come through as
    // the first mail.
    AlarmUpload test;
    test.mailbox = "me@example.org";
    ASSERT_TRUE(good.Send(PackAlarmUpload(test)));
    EXPECT_TRUE(relay.WaitForLog("CID 4711: test send, mail 1 to me@example.org queued", 10000));

    // Each silent connection is closed by the read limit and logged; the cameras that speak
    // stay.
    size_t closed = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<pollfd> waiting;
    waiting.reserve(flood.size());
    for (int fd : flood) {
        waiting.push_back({fd, POLLIN, 0});
    }
    while (closed < count && std::chrono::steady_clock::now() < until) {
        // Both cameras speak each turn, and poll waits at most 200 ms, which keeps them well
        // within the read limit of 3 s.
        good.SendRecord(MakeMessage(RelayMessageType::CameraKeepAlive));
        fresh.SendRecord(MakeMessage(RelayMessageType::CameraKeepAlive));
        if (::poll(waiting.data(), waiting.size(), 200) > 0) {
            for (pollfd& entry : waiting) {
                // Any event is taken as the close, without reading. This holds as long as the
                // relay sends nothing to a connection that has not logged in.
                if (entry.fd >= 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR))) {
                    ::close(entry.fd);
                    // poll skips negative descriptors, so a closed connection is neither counted
                    // nor closed twice.
                    entry.fd = -1;
                    ++closed;
                }
            }
        }
    }
    EXPECT_EQ(closed, count);
    // Closes what the relay left open, which matters only when the count above was wrong.
    for (const pollfd& entry : waiting) {
        if (entry.fd >= 0) {
            ::close(entry.fd);
        }
    }
    EXPECT_TRUE(
        WaitUntil([&] { return relay.CountInLog("closed: nothing came for 3 s") >= count; }, 10000))
        << relay.CountInLog("closed: nothing came for 3 s");
    ASSERT_TRUE(good.SendRecord(MakeMessage(RelayMessageType::Logout)));
    EXPECT_TRUE(relay.WaitForLog("CID 4711 (127.0.0.1:", 5000));
    EXPECT_TRUE(good.WaitClosed());
    // Exact here, where the wait above only asked for at least as many: one more line would mean
    // that a speaking camera had been closed for silence.
    EXPECT_EQ(relay.CountInLog("closed: nothing came"), count) << "the cameras were not closed";
    EXPECT_TRUE(relay.Stop());
}

}  // namespace
