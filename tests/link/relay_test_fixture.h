// Pieces shared by the relay tests: a fake encoder, an event recorder, a gate for the
// sender's pauses, and a session running on its two threads against a FakeRelayServer.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/relay_session.h"
#include "support/fake_relay_server.h"
#include "support/fast_relay_timings.h"

constexpr int kWaitMs = 5000;

// The CID field of a record the camera sent.
inline std::string CidField(const CameraRecord& record) {
    return std::string(record.message.text.data(), kCidBytes);
}

// Turns every frame into `length` bytes of a known pattern; counts what it was asked.
struct EncoderLog {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> encodes{0};
    std::atomic<int> lastInput{-1};
    std::atomic<int> length{100};
    std::atomic<bool> nullOutput{false};  // Encode returns no buffer
};

inline uint8_t PatternByte(int index) {
    return static_cast<uint8_t>(index * 7 + 3);
}

class FakeEncoder : public VideoEncoder {
  public:
    FakeEncoder(EncoderLog& counts, EncoderInput input) : log_(counts) {
        ++log_.created;
        log_.lastInput = static_cast<int>(input);
        for (int i = 0; i < kMaxPictureBytes; ++i) {
            output_[i] = PatternByte(i);
        }
    }
    ~FakeEncoder() override { ++log_.destroyed; }
    const uint8_t* Encode(const uint8_t*, int& length) override {
        ++log_.encodes;
        length = log_.length.load();
        return log_.nullOutput ? nullptr : output_;
    }

  private:
    EncoderLog& log_;
    uint8_t output_[kMaxPictureBytes];
};

inline VideoEncoderFactory FakeEncoderFactory(EncoderLog& log) {
    return [&log](EncoderInput input) -> std::unique_ptr<VideoEncoder> {
        return std::make_unique<FakeEncoder>(log, input);
    };
}

class EventRecorder : public RelayEventSink {
  public:
    void OnRelayEvent(const RelayEvent& event) override {
        std::lock_guard guard(lock_);
        events_.emplace_back(event.code, event.value);
        changed_.notify_all();
    }
    // Waits until `count` events of `code` were reported.
    bool WaitFor(RelayEventCode code, int count = 1, int timeoutMs = kWaitMs) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                 [&] { return CountLocked(code) >= count; });
    }
    int Count(RelayEventCode code) {
        std::lock_guard guard(lock_);
        return CountLocked(code);
    }
    std::vector<std::pair<RelayEventCode, int32_t>> Events() {
        std::lock_guard guard(lock_);
        return events_;
    }

  private:
    int CountLocked(RelayEventCode code) {
        int count = 0;
        for (auto& event : events_) {
            count += event.first == code;
        }
        return count;
    }
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<RelayEventCode, int32_t>> events_;
};

// Holds the sender at its turn pauses (and, when asked, at its chunk pauses) until the test
// lets it on; the test counts turns instead of waiting for seconds.
class TurnGate {
  public:
    RelayPauseHook Hook() {
        return [this](RelayPause kind, int) {
            std::unique_lock guard(lock_);
            if (kind == RelayPause::Chunk) {
                ++chunkPauses_;
                changed_.notify_all();
                changed_.wait(guard, [&] { return released_ || !holdChunks_; });
                return true;
            }
            ++turnsEntered_;
            changed_.notify_all();
            changed_.wait(guard, [&] { return released_ || turnsAllowed_ >= turnsEntered_; });
            return true;
        };
    }
    // Lets the sender through `turns` more turn pauses, without waiting.
    void Allow(int turns) {
        std::lock_guard guard(lock_);
        turnsAllowed_ += turns;
        changed_.notify_all();
    }
    // Lets the sender through `turns` more pauses and waits until it sits in the next one:
    // `turns` more turns with a pause have then run completely.
    bool Advance(int turns) {
        std::unique_lock guard(lock_);
        turnsAllowed_ += turns;
        changed_.notify_all();
        return changed_.wait_for(guard, std::chrono::milliseconds(kWaitMs),
                                 [&] { return turnsEntered_ >= turnsAllowed_ + 1; });
    }
    // True once the sender sits in the pause after turn `turns`.
    bool WaitEntered(int turns) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(kWaitMs),
                                 [&] { return turnsEntered_ >= turns; });
    }
    void HoldChunks(bool hold) {
        std::lock_guard guard(lock_);
        holdChunks_ = hold;
        changed_.notify_all();
    }
    bool WaitChunkPauses(int count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(kWaitMs),
                                 [&] { return chunkPauses_ >= count; });
    }
    int TurnsEntered() {
        std::lock_guard guard(lock_);
        return turnsEntered_;
    }
    void ReleaseAll() {
        std::lock_guard guard(lock_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    int turnsEntered_ = 0;
    int turnsAllowed_ = 0;
    int chunkPauses_ = 0;
    bool holdChunks_ = false;
    bool released_ = false;
};

// One session on its two threads. The sender starts only when asked, so that tests can
// count its turns from a known state.
class SessionRunner {
  public:
    explicit SessionRunner(int port, RelayTimings timings = FastTimings(),
                           const std::string& host = "127.0.0.1",
                           const RelayTransportSettings& transport = {})
        : diagnostics(std::tmpfile()),
          session(host, port, timings, FakeEncoderFactory(encoderLog), slot, transport) {
        session.SetPauseHook(gate.Hook());
        session.SetDiagnosticOutput(diagnostics, diagnostics);
    }
    ~SessionRunner() {
        Stop();
        if (diagnostics)
            std::fclose(diagnostics);
    }

    void StartReceiver(const std::string& cid = "", const std::string& password = "") {
        receiver = std::thread([this, cid, password] {
            session.RunRelayReceiver(cid, password, &events);
            receiverReturned = true;
        });
    }
    void StartSender() {
        sender = std::thread([this] { session.RunRelaySender(); });
    }
    void Stop() {
        gate.ReleaseAll();
        session.RequestStop();
        if (receiver.joinable())
            receiver.join();
        if (sender.joinable())
            sender.join();
    }
    std::string Diagnostics() {
        std::fflush(diagnostics);
        std::rewind(diagnostics);
        std::string text;
        char buffer[4096];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, diagnostics)) > 0) {
            text.append(buffer, got);
        }
        return text;
    }
    // A test upload from this thread: everything the sender wrote before it is on the wire
    // ahead of it, so once the relay has its AlarmAddress the record list is complete.
    bool Mark(FakeRelayServer& relay) {
        size_t before = 0;
        for (const CameraRecord& record : relay.Records()) {
            before += record.isAlarmAddress;
        }
        if (session.SendAlarmUpload("mark@example.org", nullptr, nullptr) != 1) {
            return false;
        }
        return relay.WaitUntil([before](const std::vector<CameraRecord>& records) {
            size_t marks = 0;
            for (const CameraRecord& record : records) {
                marks += record.isAlarmAddress;
            }
            return marks > before;
        });
    }

    FILE* diagnostics;
    EncoderLog encoderLog;
    FrameSlot slot;
    EventRecorder events;
    TurnGate gate;
    RelaySession session;
    std::thread receiver;
    std::thread sender;
    std::atomic<bool> receiverReturned{false};
};

inline int CountType(const std::vector<CameraRecord>& records, RelayMessageType type) {
    int count = 0;
    for (const CameraRecord& record : records) {
        count += !record.isAlarmAddress && record.message.Is(type);
    }
    return count;
}

inline RelayMessage ServerRecord(RelayMessageType type, int32_t socketID = 0,
                                 const std::string& from = "") {
    RelayMessage message = MakeMessage(type);
    message.socketID = socketID;
    std::memcpy(message.text.data(), from.data(), std::min(from.size(), message.text.size()));
    return message;
}
