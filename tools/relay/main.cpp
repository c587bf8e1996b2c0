// ostavel-relay: a relay server for local use. Accepts cameras, answers their login, prints
// what they send and keeps the pictures of alarm uploads.
//
//   ostavel-relay [--port N] [--save-dir DIR] [--start-stream]
//
// --start-stream asks every camera for its live picture right after the login and appends
// the received video to DIR/stream_<cid>.h264.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "camera_stream.h"
#include "relay/relay_wire.h"
#include "relay/unique_fd.h"

namespace {

struct Camera {
    UniqueFd fd;
    CameraStreamParser parser;
    bool loggedIn = false;
    std::string cid;
};

struct Options {
    int port = 18001;
    std::string saveDir = ".";
    bool startStream = false;
};

int32_t nextCid = 1000;
int uploadNumber = 0;

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes, const char* mode) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), mode), &std::fclose);
    return file && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
}

void AnswerLogin(Camera& camera, const RelayMessage& login, const Options& options) {
    std::vector<uint8_t> reply(4);
    PutInt32(reply.data(), kProtocolVersion);
    if (login.CidEmpty()) {
        camera.cid = std::to_string(nextCid++);
        reply.resize(8);
        PutInt32(reply.data() + 4, ParseCidText(camera.cid));
    } else {
        camera.cid = login.Cid();
    }
    camera.loggedIn = true;
    std::printf("login: version %d, cid \"%s\", password \"%s\" -> cid %s\n", login.value,
                login.Cid().c_str(), login.Password().c_str(), camera.cid.c_str());
    SendAll(camera.fd.Get(), reply.data(), reply.size());
    if (options.startStream) {
        RelayMessage start = MakeMessage(RelayMessageType::StartStream);
        start.socketID = 1;
        std::memcpy(start.text.data(), "ostavel-relay", 13);
        RecordBytes bytes = PackRelayMessage(start);
        SendAll(camera.fd.Get(), bytes.data(), bytes.size());
    }
}

void Show(Camera& camera, const CameraRecord& record, const Options& options) {
    const RelayMessage& message = record.message;
    if (record.isAlarmAddress) {
        std::printf("alarm upload for \"%s\", %s\n", record.address.Mailbox().c_str(),
                    record.address.hasPictures == 1 ? "with pictures" : "test, no pictures");
        if (record.pictures.size() == 2) {
            ++uploadNumber;
            for (int i = 0; i < 2; ++i) {
                std::string path = options.saveDir + "/alarm" + std::to_string(uploadNumber) + "_" +
                                   (i == 0 ? "101" : "102") + ".jpg";
                bool saved = WriteFile(path, record.pictures[i], "wb");
                std::printf("  picture %zu bytes %s %s\n", record.pictures[i].size(),
                            saved ? "saved as" : "could not be saved as", path.c_str());
            }
        }
    } else if (!camera.loggedIn) {
        AnswerLogin(camera, message, options);
    } else if (message.Is(RelayMessageType::VidPacket)) {
        std::printf("VidPacket: %d bytes, socketID %d, last %d\n", message.value, message.socketID,
                    message.lastPacket);
        if (options.startStream) {
            WriteFile(
                options.saveDir + "/stream_" + std::to_string(ParseCidText(camera.cid)) + ".h264",
                record.payload, "ab");
        }
    } else if (message.Is(RelayMessageType::CameraKeepAlive) ||
               message.Is(RelayMessageType::Logout)) {
        std::printf("%s: cid \"%s\"\n",
                    message.Is(RelayMessageType::Logout) ? "Logout" : "CameraKeepAlive",
                    message.Cid().c_str());
    } else if (message.Is(RelayMessageType::PlayerTimeout)) {
        std::printf("PlayerTimeout: socketID %d\n", message.socketID);
    } else if (!message.Is(RelayMessageType::AlarmUpload)) {
        std::printf("record of type %d\n", message.type);
    }
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            options.port = std::atoi(argv[++i]);
        } else if (arg == "--save-dir" && i + 1 < argc) {
            options.saveDir = argv[++i];
        } else if (arg == "--start-stream") {
            options.startStream = true;
        } else {
            return false;
        }
    }
    return options.port > 0 && options.port < 65536;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--port N] [--save-dir DIR] [--start-stream]\n", argv[0]);
        return 2;
    }
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int yes = 1;
    ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    if (!listener.Valid() ||
        ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.Get(), 16) != 0) {
        std::perror("ostavel-relay: cannot listen");
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("listening on port %d\n", options.port);

    std::vector<std::unique_ptr<Camera>> cameras;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        std::vector<pollfd> fds{{listener.Get(), POLLIN, 0}};
        for (auto& camera : cameras) {
            fds.push_back({camera->fd.Get(), POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            continue;
        }
        for (size_t i = cameras.size(); i > 0; --i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            Camera& camera = *cameras[i - 1];
            ssize_t got = ::recv(camera.fd.Get(), buffer.data(), buffer.size(), 0);
            bool ok = got > 0 && camera.parser.Feed(buffer.data(), static_cast<size_t>(got));
            for (const CameraRecord& record : camera.parser.TakeNew()) {
                Show(camera, record, options);
            }
            if (!ok) {
                std::printf("camera %s: connection %s\n", camera.cid.c_str(),
                            got > 0 ? "broke the record framing, closed" : "ended");
                cameras.erase(cameras.begin() + static_cast<std::ptrdiff_t>(i - 1));
            }
        }
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                auto camera = std::make_unique<Camera>();
                camera->fd.Reset(fd);
                cameras.push_back(std::move(camera));
                std::printf("camera connected\n");
            }
        }
    }
}
