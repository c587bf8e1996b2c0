// JPEGs of one camera's HD frames, for browsers without a video decoder of their own: at most a
// few a second, on a strand of its own so that the forwarding of the frames never waits for it.
//
// Every frame must be decoded for the next to be, so none is skipped at will; what is bounded is
// the queue (beyond it, and beyond the camera's decoding time per second, frames are dropped up to
// the next keyframe) and the picture size the decoder takes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/relay_counters.h"
#include "hub/hub.h"
#include "web/h264_decoder.h"
#include "web/hd_frame_queue.h"
#include "web/hd_live_options.h"

class HdJpegMaker : public std::enable_shared_from_this<HdJpegMaker> {
  public:
    // made: one JPEG file and the capture time of its frame; called on the maker's strand.
    using Made = std::function<void(const std::shared_ptr<const std::vector<uint8_t>>& jpeg,
                                    int64_t captureUs)>;
    HdJpegMaker(boost::asio::io_context& io, const HdLiveLimits& limits, RelayCounters& counters,
                Made made);

    // From any thread, in the stream's order.
    void Push(const Picture& frame);
    // No more JPEGs; the decoder goes once the work under way is done.
    void Stop();

  private:
    using Clock = std::chrono::steady_clock;
    void Work();

    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    const HdLiveLimits limits_;
    RelayCounters& counters_;
    Made made_;

    std::mutex lock_;  // guards the queue and the flags below
    HdFrameQueue waiting_;
    bool working_ = false;
    bool stopped_ = false;

    // The strand's own.
    std::unique_ptr<H264Decoder> decoder_;
    RgbPicture decoded_;
    Clock::time_point lastJpeg_;
    Clock::time_point windowStart_;
    Clock::duration spentInWindow_{};
    bool skipToKeyframe_ = false;
};
