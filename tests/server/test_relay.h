// The relay server in the test's own process, with every timing shrunk for tests, a private
// data folder, the log captured, and viewers that record what they get.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/relay_server.h"
#include "hub/hub.h"
#include "store/cid_draw.h"
#include "support/temp_folder.h"

// A fresh folder, removed with everything in it: the tests' one temporary folder.
class ScratchDir : public TempFolder {};

// Collects the relay's log lines while it lives (one at a time per process).
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> Lines() const;
    bool Contains(const std::string& text) const;
    bool WaitFor(const std::string& text, int timeoutMs = 5000) const;
    size_t Count(const std::string& text) const;
    std::string All() const;

  private:
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
};

RelayOptions FastRelayOptions(const std::filesystem::path& dataDir);

// The CIDs the relay gave out, in the order of their "(new) logged in" lines in a log.
std::vector<int32_t> NewCidsIn(const std::string& log);

// New CIDs for a registry: the numbers given, in turn, then 0 (a test that draws more than
// it gave fails); each draw counted in drawn.
CidDraw DrawingInTurn(std::vector<int32_t> numbers, int* drawn = nullptr);

// A self-signed certificate for 127.0.0.1 and its key (PEM files in dir), made by openssl.
struct TestCertificate {
    std::string certFile;
    std::string keyFile;
};
std::optional<TestCertificate> MakeTestCertificate(const std::filesystem::path& dir);

class TestRelay {
  public:
    explicit TestRelay(const std::function<void(RelayOptions&)>& adjust = {},
                       const std::function<void(RelayServer&)>& beforeOpen = {});
    ~TestRelay();
    bool Opened() const { return opened_; }
    int Port() const { return server_->CameraPortNumber(); }
    int HttpPort() const { return server_->HttpPortNumber(); }
    // The relay's clock runs this much ahead from now on (session expiry, lock-out windows).
    void AdvanceClock(int64_t ms) { clockOffsetMs_->fetch_add(ms); }
    RelayServer& Server() { return *server_; }
    const std::filesystem::path& DataDir() const { return dir_.Path(); }
    LogCapture& Log() { return log_; }
    const std::string& OpenError() const { return openError_; }

  private:
    LogCapture log_;
    ScratchDir dir_;
    std::shared_ptr<std::atomic<int64_t>> clockOffsetMs_ =
        std::make_shared<std::atomic<int64_t>>(0);
    std::unique_ptr<RelayServer> server_;
    bool opened_ = false;
    std::string openError_;
};

class RecordingViewer : public ViewerSink {
  public:
    void OnPicture(const Picture& picture) override;
    void OnCameraOnline(int32_t cid, bool online) override;
    std::vector<Picture> Pictures() const;
    std::vector<bool> OnlineStates() const;
    bool WaitForPictures(size_t count, int timeoutMs = 5000) const;

  private:
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<Picture> pictures_;
    std::vector<bool> onlineStates_;
};

// Annex B bytes that look like what the camera's encoder writes: an IDR (with SPS and PPS in
// front) or a P picture, padded to the given size.
std::vector<uint8_t> FakeAccessUnit(bool keyframe, size_t bytes, uint8_t fill = 0x55);
// A picture as a camera connection hands it to the hub: a FakeAccessUnit padded with fill.
Picture FakePicture(bool keyframe, size_t bytes, uint8_t fill);
// The fill of each picture (its last byte), in order: which pictures a viewer got.
std::vector<uint8_t> Fills(const std::vector<Picture>& pictures);
