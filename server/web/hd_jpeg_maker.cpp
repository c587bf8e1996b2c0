/*
 * Turns one camera's H.264 frames into a limited number of JPEGs a second. Push queues frames
 * under the lock and posts Work when none is pending; Work drains the queue on the strand, decodes
 * outside the lock and hands each JPEG to the callback. Stop empties the queue and has the strand
 * release the decoder.
 */
#include "web/hd_jpeg_maker.h"

#include <boost/asio/post.hpp>

#include "common/log_text.h"
#include "media/jpeg_file.h"

namespace asio = boost::asio;

HdJpegMaker::HdJpegMaker(asio::io_context& io, const HdLiveLimits& limits, RelayCounters& counters,
                         Made made)
    : strand_(asio::make_strand(io)),
      limits_(limits),
      counters_(counters),
      made_(std::move(made)),
      waiting_(static_cast<size_t>(limits.waitingFrames), limits.waitingBytes) {}

void HdJpegMaker::Push(const Picture& frame) {
    if (!frame.accessUnit) {
        return;
    }
    uint64_t dropped = 0;
    bool schedule = false;
    {
        std::lock_guard guard(lock_);
        if (stopped_) {
            return;
        }
        // A full queue means the decoder does not keep up.
        waiting_.Push(frame, dropped);
        // working_ stays true until Work finds the queue empty under this same lock, so one Work
        // at a time is pending and no queued frame is left without one.
        schedule = !working_ && !waiting_.Empty();
        working_ = working_ || schedule;
    }
    counters_.hdFramesDropped += dropped;
    if (schedule) {
        asio::post(strand_, [self = shared_from_this()] { self->Work(); });
    }
}

void HdJpegMaker::Stop() {
    std::lock_guard guard(lock_);
    stopped_ = true;
    waiting_.Clear();
    // Posted, so that a Work in progress is done with the decoder before it goes.
    asio::post(strand_, [self = shared_from_this()] { self->decoder_.reset(); });
}

void HdJpegMaker::Work() {
    if (!decoder_) {
        decoder_ = std::make_unique<H264Decoder>(int64_t{limits_.maxWidth} * limits_.maxHeight);
    }
    // 5 a second gives a gap of 200 ms; a setting of 0 counts as 1.
    const auto jpegGap = std::chrono::milliseconds(1000 / std::max(1, limits_.jpegsPerSecond));
    for (;;) {
        Picture frame;
        {
            std::lock_guard guard(lock_);
            if (stopped_ || waiting_.Empty()) {
                working_ = false;
                return;
            }
            frame = waiting_.TakeFirst();
        }
        const auto start = Clock::now();
        if (start - windowStart_ >= std::chrono::seconds(1)) {
            windowStart_ = start;
            spentInWindow_ = Clock::duration::zero();
        }
        // Keyframes are dropped here too; decoding resumes with the first keyframe after the
        // window restarts.
        if (spentInWindow_ >= std::chrono::milliseconds(limits_.decoderBudgetMsPerSecond)) {
            // This camera has had its decoding time for now.
            skipToKeyframe_ = true;
            ++counters_.hdFramesDropped;
            continue;
        }
        if (skipToKeyframe_ && !frame.keyframe) {
            ++counters_.hdFramesDropped;
            continue;
        }
        skipToKeyframe_ = false;
        const bool due = start - lastJpeg_ >= jpegGap;
        // A frame that is not due is still decoded, since later ones build on it; only the picture
        // is not asked for.
        const bool decoded = decoder_->Decode(*frame.accessUnit,
                                              due ? &decoded_ : static_cast<RgbPicture*>(nullptr));
        if (decoded && due) {
            auto jpeg = std::make_shared<std::vector<uint8_t>>();
            if (CompressJpeg(decoded_.rgb.data(), decoded_.width, decoded_.height,
                             limits_.jpegQuality, *jpeg)) {
                // Set only on success: after a failed compression the next frame is due at once.
                lastJpeg_ = start;
                ++counters_.hdJpegsMade;
                made_(jpeg, frame.captureUs);
            }
        }
        spentInWindow_ += Clock::now() - start;
    }
}
