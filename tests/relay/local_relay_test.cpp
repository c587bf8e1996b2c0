// ostavel-relay's server against raw camera connections on loopback.
#include "local_relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "protocol/relay_records.h"
#include "relay/socket_io.h"
#include "platform/file_handle.h"

namespace {

constexpr int kReadMs = 5000;

// Runs a LocalRelay on a thread of its own for the length of a test. The server is stopped through
// an eventfd and prints to a temporary file, which the test can read while the server is running.
class RelayToolRunner {
  public:
    explicit RelayToolRunner(LocalRelayOptions options) : stopEvent(::eventfd(0, EFD_CLOEXEC)) {
        char pattern[] = "/tmp/relay-tool-XXXXXX";
        UniqueFd file(::mkstemp(pattern));
        outputPath = pattern;
        output = std::fopen(outputPath.c_str(), "w");
        // Port 0 lets the system choose a free port, so tests running side by side do not collide;
        // Connect asks the relay which one it got.
        options.port = 0;
        options.loopbackOnly = true;
        relay = std::make_unique<LocalRelay>(options, output);
        // Listening starts before the thread does, so a test can connect as soon as the
        // constructor returns. If it fails there is no thread, and the test sees it in the flag.
        listening = relay->Listen();
        if (listening) {
            server = std::thread([this] { relay->Serve(stopEvent.Get()); });
        }
    }
    ~RelayToolRunner() {
        // The thread must have ended before the file is closed, because the server prints to it.
        Stop();
        std::fclose(output);
        std::remove(outputPath.c_str());
    }
    void Stop() {
        // An eventfd takes writes of eight bytes, hence the 64-bit type. Stop may be called twice,
        // by the test and then by the destructor: the second write only raises the counter, and
        // the thread is no longer joinable.
        uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(stopEvent.Get(), &one, sizeof one);
        if (server.joinable()) {
            server.join();
        }
    }
    // What the server printed so far (it flushes after each round).
    std::string Output() const {
        // Opens the file anew on each call, so reading starts at the beginning and does not move
        // the position the server writes at.
        std::ifstream in(outputPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // small: tiny buffers and segments, so that the server's send buffer to it stays small
    // (on loopback it grows with the segment size) and fills within a second.
    UniqueFd Connect(bool small = false) const {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (small) {
            // Both options are set before connecting, because the segment size and the scale of
            // the window are settled in the TCP handshake.
            int receiveBuffer = 2048;
            int segment = 536;
            ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
            ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(relay->Port()));
        // On failure the descriptor is given up, and the caller finds out through Valid().
        if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            fd.Reset();
        }
        return fd;
    }

    bool listening = false;

  private:
    UniqueFd stopEvent;
    std::string outputPath;
    FILE* output = nullptr;
    std::unique_ptr<LocalRelay> relay;
    std::thread server;
};

bool SendMessage(int fd, const RelayMessage& message) {
    RecordBytes bytes = PackRelayMessage(message);
    return SendAll(fd, bytes.data(), bytes.size(), kReadMs);
}

// Logs in with CID 4711 and reads the one reply word.
bool LogIn(int fd) {
    int32_t version = 0;
    // With a CID of its own the camera gets the version word alone. Reading more here would eat
    // into the first record that follows and shift the rest.
    return SendMessage(fd, MakeLoginMessage("4711", "")) &&
           ReadReplyWord(fd, version, kReadMs) == ReadStatus::Complete &&
           version == kProtocolVersion;
}

TEST(LocalRelay, TheFirstRecordMustBeALogin) {
    struct Case {
        RelayMessageType first;
        bool answered;
    };
    for (const Case& c :
         {Case{RelayMessageType::Login, true}, Case{RelayMessageType::CameraKeepAlive, false},
          Case{RelayMessageType::AlarmUpload, false}, Case{RelayMessageType::VidPacket, false}}) {
        SCOPED_TRACE(TypeNumber(c.first));
        // Each case gets a fresh relay, so the output searched below belongs to that case alone.
        RelayToolRunner tool({});
        ASSERT_TRUE(tool.listening);
        UniqueFd camera = tool.Connect();
        ASSERT_TRUE(camera.Valid());
        RelayMessage first =
            c.first == RelayMessageType::Login ? MakeLoginMessage("", "") : MakeMessage(c.first);
        ASSERT_TRUE(SendMessage(camera.Get(), first));
        // A login with an empty CID is answered by two words, the protocol version and the CID
        // given to the camera, 1000 for the first one.
        uint8_t words[8];
        ReadStatus status = ReadExactly(camera.Get(), words, sizeof words, kReadMs);
        if (c.answered) {
            ASSERT_EQ(status, ReadStatus::Complete);
            EXPECT_EQ(GetInt32(words), kProtocolVersion);
            EXPECT_EQ(GetInt32(words + 4), 1000);
        } else {
            EXPECT_EQ(status, ReadStatus::Closed);
            // Joining the server first makes sure its message has been written; otherwise the
            // search would race with the thread.
            tool.Stop();
            EXPECT_NE(tool.Output().find("is no Login"), std::string::npos);
        }
    }
}

TEST(LocalRelay, StartStreamIsKeptAlive) {
    LocalRelayOptions options;
    options.startStream = true;
    options.playerKeepAliveMs = 20;
    char folder[] = "/tmp/relay-tool-stream-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    options.saveDir = folder;
    RelayToolRunner tool(options);
    ASSERT_TRUE(tool.listening);
    UniqueFd camera = tool.Connect();
    ASSERT_TRUE(LogIn(camera.Get()));
    RecordBytes record;
    ASSERT_EQ(ReadRecord(camera.Get(), record, kReadMs), ReadStatus::Complete);
    RelayMessage start = UnpackRelayMessage(record.data());
    EXPECT_TRUE(start.Is(RelayMessageType::StartStream));
    EXPECT_EQ(start.socketID, 1);
    // Several in a row, since a single keep-alive could not show that they go on.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ReadRecord(camera.Get(), record, kReadMs), ReadStatus::Complete);
        EXPECT_TRUE(UnpackRelayMessage(record.data()).Is(RelayMessageType::PLAYERKEEPLIVE));
    }
    // The server is stopped before its folder is cleared, and the stream file goes first because
    // rmdir removes only an empty folder.
    tool.Stop();
    std::remove((std::string(folder) + "/stream_4711.h264").c_str());
    ::rmdir(folder);
}

TEST(LocalRelay, ACameraThatTakesNothingDoesNotHoldTheOthers) {
    LocalRelayOptions options;
    options.startStream = true;
    options.playerKeepAliveMs = 1;
    options.sendTimeoutMs = 100;
    char folder[] = "/tmp/relay-tool-stuck-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    options.saveDir = folder;
    RelayToolRunner tool(options);
    ASSERT_TRUE(tool.listening);
    UniqueFd stuck = tool.Connect(/*small=*/true);
    ASSERT_TRUE(LogIn(stuck.Get()));  // and then never reads again
    UniqueFd camera = tool.Connect();
    ASSERT_TRUE(LogIn(camera.Get()));
    // One keep-alive a millisecond fills the stuck camera's buffers within seconds; the
    // other camera's keep-alives must go on all the while.
    const auto started = std::chrono::steady_clock::now();
    bool dropped = false;
    RecordBytes record;
    // Every pass has to read a record within kReadMs, so a server held up by the stuck camera
    // fails the assertion rather than just using up the 60 seconds, which only bound the wait for
    // the drop.
    while (!dropped && std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
        ASSERT_EQ(ReadRecord(camera.Get(), record, kReadMs), ReadStatus::Complete);
        dropped = tool.Output().find("did not take what was sent") != std::string::npos;
    }
    EXPECT_TRUE(dropped);
    // The loop above has read at least one record, so the opening StartStream is behind us and
    // these ten must be keep-alives. They show that dropping one camera leaves the other
    // connected.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(ReadRecord(camera.Get(), record, kReadMs), ReadStatus::Complete);
        EXPECT_TRUE(UnpackRelayMessage(record.data()).Is(RelayMessageType::PLAYERKEEPLIVE));
    }
    tool.Stop();
    ::rmdir(folder);
}

}  // namespace
