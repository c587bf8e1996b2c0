/*
 * Plays a crowd of cameras against a relay from one thread, so the cameras and the counts need no
 * locks. RunCameraCrowd connects them and sends each login, then loops: input that epoll reports
 * goes to Receive, which changes a camera's login and streaming state, and afterwards the clock
 * decides whether SendNextChunk or Turn is due. Receive starts no picture itself; it sets the
 * state on which the next Turn acts. A descriptor of -1 marks a camera that is gone, for which
 * SendAll sends nothing and the loop does no more work.
 */
#include "camera_crowd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "protocol/relay_records.h"

namespace {

using Clock = std::chrono::steady_clock;

// State of one simulated camera. An empty picture means that none is under way, and Turn starts a
// new one only then. While streaming, turns count in silence; otherwise they count in idleTurns.
struct Camera {
    int fd = -1;
    int index = 0;
    std::string cid;
    bool loggedIn = false;
    bool streaming = false;
    // Set by StartStream and cleared by the next new picture, which it forces to be a keyframe.
    bool newEncoder = false;
    int32_t socketID = 0;
    // Turns while streaming since the last PlayerKeepAlive.
    int silence = 0;
    int idleTurns = 0;
    int pictureNumber = 0;
    // Bytes not yet parsed; between calls it may hold the start of a record.
    std::vector<uint8_t> received;
    Clock::time_point nextTurn;
    // The picture under way and when its next chunk goes.
    std::vector<uint8_t> picture;
    size_t pictureOffset = 0;
    Clock::time_point nextChunk;
};

// Sends everything or gives the camera up: a partial send continues at the offset, and a full
// socket buffer is tried again at once. MSG_NOSIGNAL turns a connection closed by the relay into
// an error instead of a SIGPIPE that would end the whole crowd.
void SendAll(Camera& camera, const uint8_t* bytes, size_t length) {
    size_t done = 0;
    while (camera.fd >= 0 && done < length) {
        const ssize_t sent = ::send(camera.fd, bytes + done, length - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
        } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;  // loopback with small records: a moment at most
        } else {
            ::close(camera.fd);
            camera.fd = -1;
        }
    }
}

void SendRecord(Camera& camera, const RelayMessage& message) {
    const RecordBytes bytes = PackRelayMessage(message);
    SendAll(camera, bytes.data(), bytes.size());
}

// Needs a picture with bytes left. With chunks of 1024 bytes, 4000 bytes go out as 1024, 1024,
// 1024 and 928. Record and data share one buffer, so nothing can come between them.
void SendNextChunk(Camera& camera, const CrowdSettings& settings, CrowdCounts& counts) {
    const size_t left = camera.picture.size() - camera.pictureOffset;
    const size_t size = std::min<size_t>(left, kMaxChunkBytes);
    RelayMessage chunk = MakeMessage(RelayMessageType::VidPacket);
    chunk.value = static_cast<int32_t>(size);
    chunk.socketID = camera.socketID;
    // The comparison includes equality, so a picture of exactly 2048 bytes marks its second chunk
    // as the last and needs no empty one after it.
    chunk.lastPacket = left <= static_cast<size_t>(kMaxChunkBytes) ? 1 : 0;
    std::vector<uint8_t> bytes(kRecordBytes + size);
    PackRelayMessage(chunk, bytes.data());
    std::memcpy(bytes.data() + kRecordBytes, camera.picture.data() + camera.pictureOffset, size);
    SendAll(camera, bytes.data(), bytes.size());
    camera.pictureOffset += size;
    if (camera.pictureOffset >= camera.picture.size()) {
        camera.picture.clear();
        ++counts.picturesSent;
    } else {
        // Counted from now, not from the planned time, so a late chunk is not followed by a
        // hurried one.
        camera.nextChunk = Clock::now() + std::chrono::milliseconds(settings.chunkPauseMs);
    }
}

std::vector<uint8_t> MakePicture(bool keyframe, size_t bytes, int number) {
    std::vector<uint8_t> unit = keyframe
                                    ? std::vector<uint8_t>{0, 0, 0, 1,    0x67, 0x42, 0, 0x0A, 0,
                                                           0, 0, 1, 0x68, 0xCE, 0,    0, 1,    0x65}
                                    : std::vector<uint8_t>{0, 0, 0, 1, 0x41};
    // The filler lies between 0x80 and 0xBF, so it holds no zero byte and cannot imitate a start
    // code; picture 65 is filled with 0x81. The size must be at least that of the head, or resize
    // would cut it.
    unit.resize(bytes, static_cast<uint8_t>(0x80 | (number & 0x3F)));
    return unit;
}

void Turn(Camera& camera, const CrowdSettings& settings, CrowdCounts& counts) {
    if (camera.streaming) {
        // With the default of 20, twenty turns pass without a PlayerKeepAlive and the next one
        // gives up, after about 60 s at 3 s a turn. Both counters restart, so the camera goes back
        // to a full idle count.
        if (camera.silence >= settings.viewerSilenceTurns) {
            camera.streaming = false;
            camera.idleTurns = 0;
            camera.silence = 0;
            RelayMessage timeout = MakeMessage(RelayMessageType::PlayerTimeout);
            timeout.socketID = camera.socketID;
            SendRecord(camera, timeout);
            ++counts.playerTimeouts;
            return;
        }
        ++camera.silence;
        // A picture whose chunks are still going out is left to finish; such a turn only counts
        // the silence.
        if (camera.picture.empty()) {
            const bool keyframe =
                camera.newEncoder || camera.pictureNumber % settings.pictureGroup == 0;
            camera.newEncoder = false;
            camera.picture =
                MakePicture(keyframe, keyframe ? settings.keyframeBytes : settings.pictureBytes,
                            camera.pictureNumber++);
            camera.pictureOffset = 0;
            SendNextChunk(camera, settings, counts);
        }
        return;
    }
    // The check precedes the increment below, so a sent keep-alive leaves the count at 1 and the
    // next follows exactly 20 turns later, every 60 s by default.
    if (camera.idleTurns >= settings.keepAliveTurns) {
        RelayMessage keepAlive = MakeMessage(RelayMessageType::CameraKeepAlive);
        keepAlive.SetCid(camera.cid);
        SendRecord(camera, keepAlive);
        ++counts.keepAlivesSent;
        camera.idleTurns = 0;
    }
    ++camera.idleTurns;
}

// Reads until the socket is empty, then parses what is complete. Bytes that came before a close
// are still handled.
void Receive(Camera& camera, CrowdCounts& counts) {
    uint8_t buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(camera.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            camera.received.insert(camera.received.end(), buffer, buffer + got);
            continue;
        }
        // EAGAIN means drained. EINTR also leaves the loop, which loses nothing: epoll is
        // level-triggered here and reports the rest again.
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            ::close(camera.fd);
            camera.fd = -1;
            ++counts.closedByRelay;
        }
        break;
    }
    size_t at = 0;
    // The relay's first answer is a bare reply word, not a record, so it must be taken off before
    // records are cut. Its value is not looked at: loggedIn means answered.
    if (!camera.loggedIn) {
        if (camera.received.size() < kReplyWordBytes) {
            return;
        }
        camera.loggedIn = true;
        ++counts.loggedIn;
        at = kReplyWordBytes;
    }
    // Only whole records are taken; a partial one stays in the buffer for the next call.
    while (camera.received.size() - at >= kRecordBytes) {
        const RelayMessage message = UnpackRelayMessage(camera.received.data() + at);
        at += kRecordBytes;
        if (message.Is(RelayMessageType::StartStream)) {
            camera.streaming = true;
            camera.newEncoder = true;
            camera.socketID = message.socketID;
            ++counts.startStreams;
        } else if (message.Is(RelayMessageType::StopStream)) {
            camera.streaming = false;
            camera.silence = 0;
            camera.idleTurns = 0;
        } else if (message.Is(RelayMessageType::PlayerKeepAlive)) {
            camera.silence = 0;
            ++counts.playerKeepAlives;
        }
    }
    camera.received.erase(camera.received.begin(), camera.received.begin() + static_cast<long>(at));
}

}  // namespace

// Runs on the calling thread until the given time. When all cameras have their login reply, one
// byte goes to reportFd; a negative reportFd means no report.
CrowdCounts RunCameraCrowd(const CrowdSettings& settings, Clock::time_point until, int reportFd) {
    CrowdCounts counts;
    std::vector<Camera> cameras(static_cast<size_t>(settings.cameras));
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    // The fixed seed gives the same phases in each run, which keeps runs comparable.
    std::mt19937 random(4711);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(settings.port));
    const auto start = Clock::now();
    for (int i = 0; i < settings.cameras; ++i) {
        Camera& camera = cameras[static_cast<size_t>(i)];
        camera.index = i;
        camera.cid = std::to_string(settings.firstCid + i);
        camera.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Cameras of many homes: a few share each loopback address 127.1.x.y, within what the
        // relay lets one address hold.
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr =
            htonl(0x7F010000u + static_cast<uint32_t>(1 + i / settings.camerasPerAddress));
        if (::bind(camera.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(camera.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(camera.fd);
            camera.fd = -1;
            // A camera that cannot connect stays at -1, and the count then never reaches the total
            // needed for the report.
            continue;
        }
        ::fcntl(camera.fd, F_SETFL, ::fcntl(camera.fd, F_GETFL) | O_NONBLOCK);
        // Every 97th camera shares a password: 0, 97 and 194 all use pw0.
        SendRecord(camera, MakeLoginMessage(camera.cid, "pw" + std::to_string(i % 97)));
        epoll_event event{};
        event.events = EPOLLIN;
        // The index finds the camera again when an event comes; the vector keeps its size during
        // the run.
        event.data.u32 = static_cast<uint32_t>(i);
        ::epoll_ctl(poller, EPOLL_CTL_ADD, camera.fd, &event);
        // Each camera has its own phase and is somewhere in its keep-alive count.
        camera.nextTurn = start + std::chrono::milliseconds(random() % settings.turnMs);
        // Without this spread, all idle cameras would send their keep-alives within the same turn.
        camera.idleTurns = static_cast<int>(random() % settings.keepAliveTurns);
    }
    bool reported = false;
    std::vector<epoll_event> events(256);
    while (Clock::now() < until) {
        // The 20 ms limit lets due chunks and turns go out even when no input comes.
        const int ready = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 20);
        for (int e = 0; e < ready; ++e) {
            Camera& camera = cameras[events[static_cast<size_t>(e)].data.u32];
            if (camera.fd >= 0) {
                Receive(camera, counts);
            }
        }
        const auto now = Clock::now();
        for (Camera& camera : cameras) {
            if (camera.fd < 0 || !camera.loggedIn) {
                continue;
            }
            // Chunks come before the turn, so a picture finished in this pass leaves room for the
            // turn to start the next one.
            if (!camera.picture.empty() && now >= camera.nextChunk) {
                SendNextChunk(camera, settings, counts);
            }
            if (now >= camera.nextTurn) {
                // Adding to the planned time keeps the camera's phase. Missed turns are caught up
                // one per pass: a phase of 1 s and a login reply after 10 s leave the turns of 1,
                // 4, 7 and 10 s to run in quick succession.
                camera.nextTurn += std::chrono::milliseconds(settings.turnMs);
                Turn(camera, settings, counts);
            }
        }
        if (!reported && counts.loggedIn == settings.cameras && reportFd >= 0) {
            const char allIn = 'L';
            [[maybe_unused]] ssize_t written = ::write(reportFd, &allIn, 1);
            reported = true;
        }
    }
    for (Camera& camera : cameras) {
        if (camera.fd >= 0) {
            SendRecord(camera, MakeMessage(RelayMessageType::Logout));
            ::close(camera.fd);
        }
    }
    ::close(poller);
    return counts;
}
