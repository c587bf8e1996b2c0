// The cameras of a system for the capture tests: fake V4L2 nodes that can be plugged in and
// out while capture runs, frames that show which camera frame they were, and a capture made
// over them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/video_capture.h"
#include "capture_test_support.h"
#include "fake_v4l2.h"

// Frame index in the first eight bytes, then bytes derived from it, so a delivered frame
// shows which camera frame it was and that it arrived whole.
inline uint8_t PatternByte(uint64_t index, size_t offset) {
    return static_cast<uint8_t>(index * 31 + offset * 7 + (offset >> 9));
}
inline uint32_t FillPattern(uint64_t index, uint8_t* data, size_t capacity) {
    for (size_t i = 0; i < capacity; ++i) {
        data[i] = PatternByte(index, i);
    }
    std::memcpy(data, &index, sizeof index);
    return static_cast<uint32_t>(capacity);
}
inline bool MatchesPattern(const std::vector<uint8_t>& frame) {
    uint64_t index = 0;
    std::memcpy(&index, frame.data(), sizeof index);
    for (size_t i = sizeof index; i < frame.size(); ++i) {
        if (frame[i] != PatternByte(index, i)) {
            return false;
        }
    }
    return true;
}

// The cameras of a system, plugged in and out while capture runs: the capture thread lists
// and opens nodes under the same lock the test changes them under.
struct FakeRig {
    std::shared_ptr<FakeCaptureClock> clock = std::make_shared<FakeCaptureClock>();
    std::mutex plugLock;
    std::condition_variable listed;
    int listings = 0;
    std::map<std::string, std::shared_ptr<FakeCamera>> cameras;
    std::vector<std::string> nodes;
    std::vector<std::string> infoLines;
    MessageLog messages;

    std::shared_ptr<FakeCamera> NewCamera(std::vector<FakeFormat> formats, uint32_t current,
                                          uint32_t width, uint32_t height) {
        auto camera = std::make_shared<FakeCamera>();
        camera->formats = std::move(formats);
        camera->currentFourcc = current;
        camera->currentWidth = width;
        camera->currentHeight = height;
        camera->clock = clock;
        camera->fill = FillPattern;
        return camera;
    }

    std::shared_ptr<FakeCamera> AddCamera(const std::string& path, std::vector<FakeFormat> formats,
                                          uint32_t current, uint32_t width, uint32_t height) {
        auto camera = NewCamera(std::move(formats), current, width, height);
        Plug(path, camera);
        return camera;
    }

    // How often the capture listed the nodes (each attempt to open the first camera).
    int Listings() {
        std::lock_guard lock(plugLock);
        return listings;
    }
    bool WaitForListings(int count) {
        std::unique_lock lock(plugLock);
        return listed.wait_for(lock, std::chrono::seconds(20), [&] { return listings >= count; });
    }

    void Plug(const std::string& path, std::shared_ptr<FakeCamera> camera) {
        std::lock_guard lock(plugLock);
        cameras[path] = std::move(camera);
        if (std::find(nodes.begin(), nodes.end(), path) == nodes.end()) {
            nodes.push_back(path);
        }
    }

    // The camera answers ENODEV from now on, and its node goes away.
    void Unplug(const std::string& path) {
        std::lock_guard lock(plugLock);
        auto found = cameras.find(path);
        if (found == cameras.end()) {
            return;
        }
        found->second->Change([](FakeCamera& camera) { camera.unplugged = true; });
        cameras.erase(found);
        nodes.erase(std::remove(nodes.begin(), nodes.end(), path), nodes.end());
    }

    // A capture at 176 x 144, five a second, unless the size and rate are given.
    std::unique_ptr<VideoCapture> Make(const std::string& source = "", int width = kFrameWidth,
                                       int height = kFrameHeight, int rate = 5) {
        CaptureOptions options;
        options.source = source;
        options.captureWidth = width;
        options.captureHeight = height;
        options.captureRate = rate;
        options.clock = clock;
        // Capture times on the test's clock, from a day in 2026.
        options.wallClockUs = [clock = clock] { return 1780000000000000 + clock->NowUs(); };
        options.makeDevice = [this] {
            std::lock_guard lock(plugLock);
            return std::make_unique<FakeV4l2Device>(cameras);
        };
        options.listDevices = [this] {
            std::lock_guard lock(plugLock);
            ++listings;
            listed.notify_all();
            return nodes;
        };
        options.infoSink = [this](const std::string& line) { infoLines.push_back(line); };
        auto capture = std::make_unique<VideoCapture>(std::move(options));
        capture->SetMessageSink(messages.Sink());
        return capture;
    }
};
