/*
 * Records what a running capture hands out, so that a test can wait for it and check it
 * afterwards, and measures how pictures differ. The capture calls the On functions while the test
 * blocks in the WaitFor functions; both sides share the vectors under the recorder's mutex, and
 * each recording call wakes the waiting test. A wait gives up with false after twenty real
 * seconds, whatever clock the capture runs on. A test that reads the vectors directly while frames
 * may still arrive has to hold the mutex itself.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/video_capture.h"
#include "platform/full_frame.h"

// Keeps what arrived: every length and clock reading, the bytes of the first frames (and of
// the full frames that came with them, packed), and any call that came after the test said
// Stop had returned.
class RecordingOwner : public FrameOwner {
  public:
    explicit RecordingOwner(std::shared_ptr<CaptureClock> frameClock = nullptr,
                            size_t framesKept = 64)
        : clock(std::move(frameClock)), keepFrames(framesKept) {}

    void OnFrame(const uint8_t* data, uint32_t length, const FullFrame& full) override {
        std::lock_guard lock(mutex);
        if (stopReturned.load()) {
            ++callsAfterStop;
        }
        lengths.push_back(length);
        // Without a clock a 0 is stored, so times still has one entry for each frame and its
        // indexes match those of lengths.
        times.push_back(clock ? clock->NowUs() : 0);
        FullFrame shape = full;
        shape.planes = {};
        fullShapes.push_back(shape);
        // Lengths, times and shapes go on growing, but bytes are kept for the first keepFrames
        // frames only: of 350 frames with the default of 64, frames ends at index 63.
        if (frames.size() < keepFrames) {
            frames.emplace_back(data, data + length);
            std::vector<uint8_t> packed(PackedBytes(full.layout, full.width, full.height));
            CopyPacked(full, packed.data());
            fullFrames.push_back(std::move(packed));
        }
        arrived.notify_all();
    }

    void OnCameraHealth(CameraHealth health) override {
        std::lock_guard lock(mutex);
        healthChanges.push_back(health);
        healthTimes.push_back(clock ? clock->NowUs() : 0);
        // Places the change in the sequence of frames: a value of 10 means frame 9 was the last
        // before it, and 0 that none had arrived.
        framesAtHealth.push_back(lengths.size());
        arrived.notify_all();
    }

    bool WaitForFrames(size_t count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(20),
                                [&] { return lengths.size() >= count; });
    }

    size_t Count() {
        std::lock_guard lock(mutex);
        return lengths.size();
    }

    // Waits until the health has changed `count` times.
    bool WaitForHealthChanges(size_t count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(20),
                                [&] { return healthChanges.size() >= count; });
    }
    std::vector<CameraHealth> HealthChanges() {
        std::lock_guard lock(mutex);
        return healthChanges;
    }

    std::shared_ptr<CaptureClock> clock;
    size_t keepFrames;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<uint32_t> lengths;
    std::vector<int64_t> times;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<FullFrame> fullShapes;  // without their planes
    std::vector<std::vector<uint8_t>> fullFrames;
    std::vector<CameraHealth> healthChanges;
    std::vector<int64_t> healthTimes;
    std::vector<size_t> framesAtHealth;  // frames delivered before each change
    std::atomic<bool> stopReturned{false};
    int callsAfterStop = 0;
};

// A full-frame sink that counts what it gets while it wants frames.
class RecordingSink : public FullFrameSink {
  public:
    bool WantsFrames() const override {
        // Counted even when the answer is no; mutable because the function is const, atomic
        // because no lock is taken here.
        ++asked;
        return wants.load();
    }
    void OnFullFrame(const FullFrame& frame) override {
        std::lock_guard lock(mutex);
        FullFrame shape = frame;
        shape.planes = {};
        frames.push_back(shape);
        arrived.notify_all();
    }
    bool WaitForFrames(size_t count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(20),
                                [&] { return frames.size() >= count; });
    }
    size_t Count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }

    std::atomic<bool> wants{true};
    mutable std::atomic<long> asked{0};
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<FullFrame> frames;  // without their planes
};

// Collects the messages a capture shows the user.
struct MessageLog {
    std::vector<std::string> texts;
    std::function<void(const std::string&)> Sink() {
        // The function holds a pointer to this log, so the log must outlive whatever keeps the
        // sink.
        return [this](const std::string& text) { texts.push_back(text); };
    }
};

// The length must be above zero. Bytes 10 and 20 against 13 and 18 give (3 + 2) / 2 = 2.5.
inline double MeanByteDifference(const uint8_t* a, const uint8_t* b, size_t length) {
    uint64_t sum = 0;
    for (size_t i = 0; i < length; ++i) {
        sum += static_cast<uint64_t>(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
    }
    return static_cast<double>(sum) / static_cast<double>(length);
}

// The average luma of a block of a 176 x 144 YUY2 frame.
inline double MeanLuma(const std::vector<uint8_t>& frame, int x0, int x1, int y0, int y1) {
    double sum = 0;
    int count = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            // A row has 176 * 2 = 352 bytes with luma at the even offsets, so x = 3, y = 2 reads
            // byte 710. The ends x1 and y1 are exclusive, and the block must not be empty.
            sum += frame[static_cast<size_t>(y) * 352 + static_cast<size_t>(x) * 2];
            ++count;
        }
    }
    return sum / count;
}
