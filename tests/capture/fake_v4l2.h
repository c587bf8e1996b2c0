/*
 * Plays V4L2 camera nodes in memory, on a clock that jumps instead of ticking. The capture works
 * through a FakeV4l2Device, which finds the camera for a path and answers each call from that
 * shared FakeCamera; the test changes and watches the same camera, under its mutex and condition
 * variable. Time moves on when a sleep reaches its deadline, when a frame is dequeued and when a
 * quiet wait times out. A frame can be had only after buffers were requested and queued and the
 * stream was switched on.
 */
#pragma once

#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture_clock.h"
#include "capture/v4l2_device.h"

// A clock that jumps to every deadline at once.
class FakeCaptureClock : public CaptureClock {
  public:
    int64_t NowUs() override { return now.load(); }
    bool SleepUntil(int64_t deadlineUs, std::stop_token stop) override {
        if (stop.stop_requested()) {
            return false;
        }
        int64_t current = now.load();
        // Moves the clock forwards only. When another thread moves it in between, the failed
        // exchange loads the new time into current and the deadline is compared again: with a
        // deadline of 5000000 and a clock now at 6000000, it stays at 6000000.
        while (current < deadlineUs && !now.compare_exchange_weak(current, deadlineUs)) {
        }
        return !stop.stop_requested();
    }
    void Advance(int64_t us) { now += us; }

    std::atomic<int64_t> now{1000000};
};

// A format and the sizes the camera gives it in, each at `rate` frames a second at most, or at
// the rate of the same place in `rates`. A stepwise format gives every size from the first to
// the second in steps of 16 (what a few drivers list instead of sizes).
struct FakeFormat {
    uint32_t fourcc;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    std::vector<uint32_t> rates = {};
    // When set, sizes must hold the smallest and the largest size in its first two places, as both
    // are read without a check.
    bool stepwise = false;

    uint32_t RateAt(size_t sizeIndex) const {
        // With two sizes and rates {15}, the first size gets 15 and the second falls back to 30.
        return sizeIndex < rates.size() ? rates[sizeIndex] : 30;
    }
};

// One camera as a driver would present it. Frames come as fast as they are dequeued; each
// dequeue moves the clock on by one frame interval of the camera.
struct FakeCamera {
    uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    std::string card = "Fake Camera";
    std::vector<FakeFormat> formats;
    uint32_t currentFourcc = 0;
    uint32_t currentWidth = 0;
    uint32_t currentHeight = 0;
    uint32_t rowPadding = 0;  // extra bytes per raw row
    bool acceptParameters = true;
    // Whether VIDIOC_ENUM_FRAMESIZES lists the sizes (old drivers only answer S_FMT).
    bool listsSizes = true;
    uint32_t requestedRate = 0;  // the last VIDIOC_S_PARM
    int streamOnError = 0;       // what VIDIOC_STREAMON answers
    std::shared_ptr<FakeCaptureClock> clock;
    // In microseconds, about thirty frames a second: 60 frames take about two seconds of the
    // clock.
    int64_t frameIntervalUs = 33333;
    // After this many frames the camera goes quiet, or fails with endError.
    uint64_t frameLimit = UINT64_MAX;
    // With 0 a dequeue past the limit answers EAGAIN and Select sees nothing ready. Any other
    // value is the error the dequeue answers, and Select returns at once so that the capture gets
    // to it.
    int endError = 0;
    // Pulled out: opening fails and every call answers ENODEV, as the kernel does.
    bool unplugged = false;
    // A quiet camera's wait ends after its timeout, which the clock moves on at once (a
    // stalled camera); otherwise it waits until woken.
    bool quietWaitsTimeOut = false;
    // Fills a buffer for frame index and returns the bytes used.
    std::function<uint32_t(uint64_t index, uint8_t* data, size_t capacity)> fill;

    // Observed by tests.
    std::mutex mutex;
    std::condition_variable changed;
    int opens = 0;
    int closes = 0;
    int streamOns = 0;
    int streamOffs = 0;
    int maps = 0;
    int unmaps = 0;
    // Opening anew does not reset this, so frameLimit counts over all openings: a camera that
    // stopped at 60 stays quiet however often it is opened, until the limit is raised.
    uint64_t produced = 0;
    bool streaming = false;
    // Stays set until the next Open, so a Wake that comes before the wait is not lost.
    bool woken = false;
    bool selectTimedOut = false;
    int blockedSelects = 0;
    std::deque<uint32_t> queued;
    // Mmap hands out pointers into these, so a VIDIOC_REQBUFS, which replaces or clears them, ends
    // the life of every earlier mapping.
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<uint32_t> requestedFourccs;
    std::vector<int64_t> openTimesUs;  // the clock at each open

    // Changes the camera under its lock and wakes a wait on it.
    void Change(const std::function<void(FakeCamera&)>& change) {
        // The change runs with the mutex held, so it must not call anything that locks it again,
        // such as the Wait functions.
        std::lock_guard lock(mutex);
        change(*this);
        changed.notify_all();
    }
    bool WaitUntilOpened(int count) {
        std::unique_lock lock(mutex);
        // The open at the start counts too: to see three more after it, wait for 4.
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return opens >= count; });
    }

    bool WaitUntilSelectBlocks() {
        std::unique_lock lock(mutex);
        // The count never falls, so this tells that a wait has blocked at some time, not that one
        // is blocked now.
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return blockedSelects > 0; });
    }

    bool WaitUntilProduced(uint64_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return produced >= count; });
    }
};

// Gives 0 for a format without a fixed pixel size, which FillPix takes as the sign to size the
// buffer another way.
inline uint32_t FakeBytesPerPixel(uint32_t fourcc) {
    return fourcc == V4L2_PIX_FMT_YUYV ? 2 : fourcc == V4L2_PIX_FMT_BGR24 ? 3 : 0;
}

// One handle on a node, closed while camera_ is null. It keeps the map it was made with, so a node
// plugged in later is found only by a device made later, while changes to a camera already in the
// map show at once.
class FakeV4l2Device : public V4l2Device {
  public:
    explicit FakeV4l2Device(std::map<std::string, std::shared_ptr<FakeCamera>> attached)
        : cameras_(std::move(attached)) {}

    int Open(const std::string& path) override {
        auto found = cameras_.find(path);
        if (found == cameras_.end()) {
            return ENOENT;
        }
        std::lock_guard lock(found->second->mutex);
        // The camera may have been pulled out after this device got its map, so finding the path
        // is not enough.
        if (found->second->unplugged) {
            return ENODEV;
        }
        camera_ = found->second;
        ++camera_->opens;
        camera_->openTimesUs.push_back(camera_->clock->NowUs());
        // A wake left from an earlier opening would end every Select of this one without a frame.
        camera_->woken = false;
        camera_->changed.notify_all();
        return 0;
    }

    void Close() override {
        if (camera_) {
            std::lock_guard lock(camera_->mutex);
            ++camera_->closes;
        }
        // The lock is released before this, because dropping the last reference destroys the
        // camera and its mutex.
        camera_.reset();
    }

    // Returns 0 or the errno value itself, and does not set errno. The camera's lock is held for
    // the whole call.
    int Ioctl(unsigned long request, void* argument) override {
        if (!camera_) {
            return EBADF;
        }
        FakeCamera& c = *camera_;
        std::unique_lock lock(c.mutex);
        // Switching the stream off and releasing the buffers still work, so a capture can tear
        // down after its camera is gone.
        if (c.unplugged && request != VIDIOC_REQBUFS && request != VIDIOC_STREAMOFF) {
            return ENODEV;
        }
        switch (request) {
            case VIDIOC_QUERYCAP: {
                auto* capability = static_cast<v4l2_capability*>(argument);
                std::snprintf(reinterpret_cast<char*>(capability->card), sizeof capability->card,
                              "%s", c.card.c_str());
                capability->capabilities = c.capabilities;
                return 0;
            }
            case VIDIOC_ENUM_FMT: {
                auto* description = static_cast<v4l2_fmtdesc*>(argument);
                if (description->index >= c.formats.size()) {
                    return EINVAL;
                }
                description->pixelformat = c.formats[description->index].fourcc;
                return 0;
            }
            case VIDIOC_G_FMT: {
                auto* format = static_cast<v4l2_format*>(argument);
                FillPix(c, format->fmt.pix);
                return 0;
            }
            case VIDIOC_S_FMT: {
                if (c.streaming) {
                    return EBUSY;
                }
                auto* format = static_cast<v4l2_format*>(argument);
                c.requestedFourccs.push_back(format->fmt.pix.pixelformat);
                // A format that is not offered is not refused: the first one is taken, and the
                // caller learns from the filled-in structure what it got. The list must not be
                // empty.
                const FakeFormat* chosen = &c.formats.front();
                for (const FakeFormat& offered : c.formats) {
                    if (offered.fourcc == format->fmt.pix.pixelformat) {
                        chosen = &offered;
                    }
                }
                // The smallest sum of both gaps wins: for 320 x 240, the size 176 x 144 is 144 +
                // 96 = 240 away and 640 x 480 is 560 away, so the smaller is taken. On a tie the
                // earlier one stays.
                auto nearest = *std::min_element(
                    chosen->sizes.begin(), chosen->sizes.end(), [&](auto a, auto b) {
                        return Distance(a, format->fmt.pix) < Distance(b, format->fmt.pix);
                    });
                if (chosen->stepwise) {
                    // Any size within the range, in steps of 16 from the smallest.
                    auto within = [](uint32_t wanted, uint32_t low, uint32_t high) {
                        // From 160 to 640, a wish of 330 gives 160 + 170 / 16 * 16 = 320, as the
                        // whole division rounds down. Testing the low end first keeps the unsigned
                        // subtraction from wrapping.
                        return wanted <= low ? low : low + (std::min(wanted, high) - low) / 16 * 16;
                    };
                    nearest = {within(format->fmt.pix.width, chosen->sizes[0].first,
                                      chosen->sizes[1].first),
                               within(format->fmt.pix.height, chosen->sizes[0].second,
                                      chosen->sizes[1].second)};
                }
                c.currentFourcc = chosen->fourcc;
                c.currentWidth = nearest.first;
                c.currentHeight = nearest.second;
                FillPix(c, format->fmt.pix);
                return 0;
            }
            case VIDIOC_S_PARM: {
                auto* parameters = static_cast<v4l2_streamparm*>(argument);
                const v4l2_fract asked = parameters->parm.capture.timeperframe;
                // A frame time of 1/15 s is recorded as 15, and 2/15 s as 7. The request is
                // recorded even when it is then refused.
                c.requestedRate = asked.numerator == 0 ? 0 : asked.denominator / asked.numerator;
                return c.acceptParameters ? 0 : EINVAL;
            }
            case VIDIOC_ENUM_FRAMESIZES: {
                auto* size = static_cast<v4l2_frmsizeenum*>(argument);
                const FakeFormat* format = Find(c, size->pixel_format);
                if (!c.listsSizes || format == nullptr) {
                    return EINVAL;
                }
                if (format->stepwise) {
                    // The whole range is one entry, so index 1 already ends the listing.
                    if (size->index > 0) {
                        return EINVAL;
                    }
                    size->type = V4L2_FRMSIZE_TYPE_STEPWISE;
                    size->stepwise = {format->sizes[0].first,  format->sizes[1].first,  16,
                                      format->sizes[0].second, format->sizes[1].second, 16};
                    return 0;
                }
                if (size->index >= format->sizes.size()) {
                    return EINVAL;
                }
                size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                size->discrete = {format->sizes[size->index].first,
                                  format->sizes[size->index].second};
                return 0;
            }
            case VIDIOC_ENUM_FRAMEINTERVALS: {
                auto* interval = static_cast<v4l2_frmivalenum*>(argument);
                const FakeFormat* format = Find(c, interval->pixel_format);
                if (!c.listsSizes || format == nullptr || interval->index > 0) {
                    return EINVAL;
                }
                // A stepwise format matches on the first pass whatever size is asked, with the
                // rate of its first place.
                for (size_t i = 0; i < format->sizes.size(); ++i) {
                    if (format->stepwise ||
                        format->sizes[i] == std::pair(interval->width, interval->height)) {
                        interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
                        interval->discrete = {1, format->RateAt(format->stepwise ? 0 : i)};
                        return 0;
                    }
                }
                return EINVAL;
            }
            case VIDIOC_REQBUFS: {
                auto* requested = static_cast<v4l2_requestbuffers*>(argument);
                if (requested->count == 0) {
                    c.buffers.clear();
                    return 0;
                }
                // Grants three buffers at most and writes the number back, so a capture asking for
                // four has to go by the answer.
                requested->count = std::min<uint32_t>(requested->count, 3);
                v4l2_pix_format pix{};
                FillPix(c, pix);
                c.buffers.assign(requested->count, std::vector<uint8_t>(pix.sizeimage));
                return 0;
            }
            case VIDIOC_QUERYBUF: {
                auto* buffer = static_cast<v4l2_buffer*>(argument);
                if (buffer->index >= c.buffers.size()) {
                    return EINVAL;
                }
                buffer->length = static_cast<uint32_t>(c.buffers[buffer->index].size());
                // The offset is a coded index, not a position: buffer 2 gets 0x20000, which Mmap
                // divides back to 2. Buffers larger than 0x10000 bytes therefore do not overlap.
                buffer->m.offset = buffer->index * 0x10000;
                return 0;
            }
            case VIDIOC_QBUF: {
                auto* buffer = static_cast<v4l2_buffer*>(argument);
                if (buffer->index >= c.buffers.size()) {
                    return EINVAL;
                }
                c.queued.push_back(buffer->index);
                return 0;
            }
            case VIDIOC_DQBUF: {
                auto* buffer = static_cast<v4l2_buffer*>(argument);
                if (!c.streaming) {
                    return EINVAL;
                }
                // Tested before the queue, so a failing camera reports its error even with no
                // buffer queued.
                if (c.produced >= c.frameLimit) {
                    return c.endError != 0 ? c.endError : EAGAIN;
                }
                if (c.queued.empty()) {
                    return EAGAIN;
                }
                const uint32_t index = c.queued.front();
                c.queued.pop_front();
                std::vector<uint8_t>& storage = c.buffers[index];
                buffer->index = index;
                // The fill function runs under the camera's lock and must not take it.
                buffer->bytesused = c.fill(c.produced, storage.data(), storage.size());
                buffer->flags = 0;
                ++c.produced;
                c.clock->Advance(c.frameIntervalUs);
                c.changed.notify_all();
                return 0;
            }
            case VIDIOC_STREAMON:
                if (c.streamOnError != 0) {
                    return c.streamOnError;
                }
                ++c.streamOns;
                c.streaming = true;
                return 0;
            case VIDIOC_STREAMOFF:
                ++c.streamOffs;
                c.streaming = false;
                // Stopping takes back the queued buffers; they must be queued again before frames
                // can flow after the next start.
                c.queued.clear();
                return 0;
            default:
                return ENOTTY;
        }
    }

    void* Mmap(size_t length, int64_t offset) override {
        if (!camera_) {
            return nullptr;
        }
        std::lock_guard lock(camera_->mutex);
        const size_t index = static_cast<size_t>(offset / 0x10000);
        // The length must be exactly the one VIDIOC_QUERYBUF gave.
        if (index >= camera_->buffers.size() || camera_->buffers[index].size() != length) {
            return nullptr;
        }
        ++camera_->maps;
        return camera_->buffers[index].data();
    }

    void Munmap(void*, size_t) override {
        if (!camera_) {
            return;
        }
        std::lock_guard lock(camera_->mutex);
        // Only counted: the memory belongs to the camera's buffers.
        ++camera_->unmaps;
    }

    // Blocks until a frame can be had or Wake is called, whatever the timeout says, so that a
    // capture that forgot to wake it would hang its Stop (and the test would see it).
    int Select(int timeoutMs) override {
        if (!camera_) {
            return -EBADF;
        }
        FakeCamera& c = *camera_;
        std::unique_lock lock(c.mutex);
        auto canReturn = [&] {
            return c.woken || c.unplugged ||
                   (c.streaming && !c.queued.empty() &&
                    (c.produced < c.frameLimit || c.endError != 0));
        };
        if (!canReturn()) {
            if (c.quietWaitsTimeOut) {
                // The timeout passes on the clock alone: 200 ms moves it on by 200000 us with no
                // real waiting.
                c.clock->Advance(static_cast<int64_t>(timeoutMs) * 1000);
                return 0;
            }
            ++c.blockedSelects;
            c.changed.notify_all();
        }
        // Waiting releases the lock, which lets Change and Wake in; if the condition holds
        // already, it returns at once.
        const bool ready = c.changed.wait_for(lock, std::chrono::seconds(20), canReturn);
        if (!ready) {
            c.selectTimedOut = true;
            return 0;
        }
        // A wake goes before a ready frame. The 1 is also given for an unplugged camera, whose
        // ENODEV then comes from the next dequeue.
        return c.woken ? 0 : 1;
    }

    void Wake() override {
        if (!camera_) {
            return;
        }
        std::lock_guard lock(camera_->mutex);
        camera_->woken = true;
        camera_->changed.notify_all();
    }

  private:
    static const FakeFormat* Find(const FakeCamera& c, uint32_t fourcc) {
        for (const FakeFormat& format : c.formats) {
            if (format.fourcc == fourcc) {
                return &format;
            }
        }
        return nullptr;
    }

    static uint32_t Distance(std::pair<uint32_t, uint32_t> size, const v4l2_pix_format& wanted) {
        // Subtracts the smaller from the larger, as 144 - 176 would wrap to a huge unsigned
        // number.
        auto gap = [](uint32_t a, uint32_t b) { return a > b ? a - b : b - a; };
        return gap(size.first, wanted.width) + gap(size.second, wanted.height);
    }

    static void FillPix(const FakeCamera& c, v4l2_pix_format& pix) {
        pix.pixelformat = c.currentFourcc;
        pix.width = c.currentWidth;
        pix.height = c.currentHeight;
        const uint32_t bytesPerPixel = FakeBytesPerPixel(c.currentFourcc);
        // For 176 pixels of YUYV with 16 bytes of padding a row has 368 bytes, and 144 rows make
        // 52992. Without a pixel size the row length is 0 and the buffer gets at least 65536
        // bytes.
        pix.bytesperline = bytesPerPixel == 0 ? 0 : c.currentWidth * bytesPerPixel + c.rowPadding;
        // A JPEG buffer holds a small picture's headers too.
        pix.sizeimage = bytesPerPixel == 0 ? std::max(c.currentWidth * c.currentHeight * 2, 65536u)
                                           : pix.bytesperline * c.currentHeight;
        pix.field = V4L2_FIELD_NONE;
    }

    std::map<std::string, std::shared_ptr<FakeCamera>> cameras_;
    // Shared ownership keeps an open camera alive after the test has taken its node away.
    std::shared_ptr<FakeCamera> camera_;
};
