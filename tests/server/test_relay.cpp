/*
 * Builds a relay inside the test process and the helpers around it: a log captured in a temporary
 * file, a clock that can be moved, made-up pictures and a viewer that records them. TestRelay ties
 * these together by adjusting fast options, creating the server, opening it and starting it only
 * if that worked. Log checks read the captured file again on each call, while viewer checks wait
 * on a condition variable that OnPicture signals.
 */
#include "test_relay.h"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <regex>
#include <thread>

#include "common/log_text.h"
#include "support/child_process.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;

LogCapture::LogCapture() {
    std::string pattern = (fs::temp_directory_path() / "ostavel-relay-log-XXXXXX").string();
    // mkstemp replaces the X characters in pattern with the name it chose, so pattern holds the
    // real path afterwards.
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) {
        path_ = pattern;
        file_ = ::fdopen(fd, "w");
    }
    SetLogThreshold(LogLevel::Debug);
    SetLogStream(file_);
}

LogCapture::~LogCapture() {
    // The logger must let go of the stream before fclose, or a later log line would write to a
    // closed FILE. The threshold goes to Info, whatever it was before the capture.
    SetLogStream(nullptr);
    SetLogThreshold(LogLevel::Info);
    if (file_ != nullptr) {
        (void)std::fclose(file_);
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
}

std::vector<std::string> LogCapture::Lines() const {
    // Reads through a second handle, so it sees only what has been flushed from file_ to disk.
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

size_t LogCapture::Count(const std::string& text) const {
    size_t count = 0;
    for (const std::string& line : Lines()) {
        // Counts lines, not occurrences: a line that holds the text twice adds 1.
        count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
}

bool LogCapture::Contains(const std::string& text) const {
    return Count(text) > 0;
}

bool LogCapture::WaitFor(const std::string& text, int timeoutMs) const {
    return WaitUntil([&] { return Contains(text); }, timeoutMs);
}

std::string LogCapture::All() const {
    std::string all;
    for (const std::string& line : Lines()) {
        all += line + "\n";
    }
    return all;
}

std::vector<int32_t> NewCidsIn(const std::string& log) {
    static const std::regex line("CID (\\d+) \\(new\\) logged in");
    std::vector<int32_t> cids;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it) {
        cids.push_back(std::stoi((*it)[1]));
    }
    return cids;
}

CidDraw DrawingInTurn(std::vector<int32_t> numbers, int* drawn) {
    // The queue is shared, so copies of the returned function go on drawing from the same numbers.
    // With {5, 9} four calls give 5, 9, 0, 0 and raise drawn by 4. The counter must outlive the
    // function and its copies.
    auto left = std::make_shared<std::deque<int32_t>>(numbers.begin(), numbers.end());
    return [left, drawn] {
        if (drawn != nullptr) {
            ++*drawn;
        }
        if (left->empty()) {
            return 0;
        }
        const int32_t next = left->front();
        left->pop_front();
        return next;
    };
}

std::optional<TestCertificate> MakeTestCertificate(const fs::path& dir) {
    TestCertificate made{(dir / "cert.pem").string(), (dir / "key.pem").string()};
    // The key is left unencrypted (-nodes), so no passphrase is asked for. The address is also
    // given as a subjectAltName, which is where TLS clients look when they connect to an IP
    // address.
    ChildProcess openssl(
        "/usr/bin/openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", made.keyFile, "-out", made.certFile},
        dir / "openssl");
    if (openssl.WaitExit(30000) != 0) {
        return std::nullopt;
    }
    return made;
}

RelayOptions FastRelayOptions(const fs::path& dataDir) {
    RelayOptions options;
    options.camera.bindAddress = "127.0.0.1";
    // Port 0 lets the kernel choose, so relays in parallel tests don't collide; TestRelay::Port()
    // gives the number in use.
    options.camera.port = 0;
    options.dataDir = dataDir.string();
    options.store.passwordHashCost = "minimal";
    options.camera.limits.readLimitMs = 5000;
    options.camera.limits.writeLimitMs = 2000;
    options.camera.limits.lingerMs = 200;
    options.hub.playerKeepAliveMs = 30000;
    options.mail.timings.retryFirstMs = 100;
    options.mail.timings.retryMaxMs = 400;
    options.mail.timings.rateWindowMs = 60000;
    options.mail.timings.connectTimeoutMs = 2000;
    options.mail.timings.sendTimeoutMs = 10000;
    options.web.httpPort = 0;
    options.web.bindAddress = "127.0.0.1";
    options.web.loginFailureDelayMs = 0;
    // Every alarm stored: the tests send them faster than cameras do.
    options.store.alarmStoreIntervalMs = 0;
    return options;
}

// The order matters: adjust changes the options before the server is built from them, and
// beforeOpen gets a server that exists but is not open yet. When Open fails, the object still
// stands, with Opened() false and the server not started.
TestRelay::TestRelay(const std::function<void(RelayOptions&)>& adjust,
                     const std::function<void(RelayServer&)>& beforeOpen) {
    RelayOptions options = FastRelayOptions(dir_.Path() / "data");
    if (adjust) {
        adjust(options);
    }
    // The clock holds its own reference to the offset, so AdvanceClock shows at the next reading
    // and the offset lives as long as the clock does.
    server_ = std::make_unique<RelayServer>(
        options, [offset = clockOffsetMs_] { return RelayServer::SystemNowMs() + offset->load(); });
    if (beforeOpen) {
        beforeOpen(*server_);
    }
    opened_ = server_->Open(openError_);
    if (opened_) {
        server_->Start();
    }
}

TestRelay::~TestRelay() {
    server_->Stop();
}

// The lock is released before the notify, so a woken waiter need not block on it at once.
void RecordingViewer::OnPicture(const Picture& picture) {
    {
        std::lock_guard guard(lock_);
        pictures_.push_back(picture);
    }
    changed_.notify_all();
}

void RecordingViewer::OnCameraOnline(int32_t, bool online) {
    std::lock_guard guard(lock_);
    onlineStates_.push_back(online);
}

std::vector<Picture> RecordingViewer::Pictures() const {
    std::lock_guard guard(lock_);
    return pictures_;
}

std::vector<bool> RecordingViewer::OnlineStates() const {
    std::lock_guard guard(lock_);
    return onlineStates_;
}

bool RecordingViewer::WaitForPictures(size_t count, int timeoutMs) const {
    std::unique_lock guard(lock_);
    // The condition is tested before sleeping, so pictures that came earlier count too.
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [&] { return pictures_.size() >= count; });
}

std::vector<uint8_t> FakeAccessUnit(bool keyframe, size_t bytes, uint8_t fill) {
    std::vector<uint8_t> unit;
    if (keyframe) {
        unit = {0, 0, 0, 1, 0x67, 0x42, 0, 0x0A, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65};
    } else {
        unit = {0, 0, 0, 1, 0x41};
    }
    // Never cuts the header: a P picture of 3 bytes stays at 5, one of 100 gets 95 fill bytes.
    // Fills() reads the last byte, so it finds the fill only in units longer than their header (18
    // bytes for a keyframe, 5 otherwise).
    unit.resize(std::max(bytes, unit.size()), fill);
    return unit;
}

Picture FakePicture(bool keyframe, size_t bytes, uint8_t fill) {
    Picture picture;
    picture.keyframe = keyframe;
    picture.accessUnit =
        std::make_shared<const std::vector<uint8_t>>(FakeAccessUnit(keyframe, bytes, fill));
    return picture;
}

std::vector<uint8_t> Fills(const std::vector<Picture>& pictures) {
    std::vector<uint8_t> fills;
    fills.reserve(pictures.size());
    for (const Picture& picture : pictures) {
        fills.push_back(picture.accessUnit->back());
    }
    return fills;
}
