/*
 * Keeps one frame source running on a capture thread and passes its pictures on in two forms:
 * full-size frames to a sink that wants them and 176 x 144 frames at a lower rate to the owner.
 * Open picks the source and fixes the output form, and Start launches the thread, whose RunCapture
 * lets the source feed Deliver. When the source ends by itself, Reconnect opens a replacement that
 * must fit the same output form. The callbacks to the sinks and the owner run on the capture
 * thread, as do the health changes. Stop joins that thread before it releases the source.
 */
#include "capture/video_capture.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "capture/demo_source.h"
#include "capture/file_source.h"
#include "capture/frame_shaper.h"
#include "capture/frame_source.h"
#include "capture/picture_watch.h"
#include "capture/v4l2_source.h"
#include "platform/log.h"

namespace {

constexpr char kArea[] = "capture";

// Fills in each hook the caller left empty, so the rest of the class calls the clock, the device
// factory and the others without checking them.
CaptureOptions WithDefaults(CaptureOptions options) {
    if (!options.clock) {
        options.clock = std::make_shared<SteadyCaptureClock>();
    }
    if (!options.makeDevice) {
        options.makeDevice = [] { return std::make_unique<SystemV4l2Device>(); };
    }
    if (!options.listDevices) {
        options.listDevices = ListVideoNodes;
    }
    if (!options.wallClockUs) {
        options.wallClockUs = [] {
            using namespace std::chrono;
            return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
        };
    }
    // Lower limits for values that would make no sense further on: the rate goes into the frame
    // interval, and 2 is also the smallest side V4L2 negotiation accepts from a driver.
    options.captureRate = std::max(1, options.captureRate);
    options.captureWidth = std::max(2, options.captureWidth);
    options.captureHeight = std::max(2, options.captureHeight);
    if (!options.infoSink) {
        options.infoSink = [](const std::string& line) {
            Log(LogLevel::Info, kArea, "%s", line.c_str());
        };
    }
    return options;
}

const char* HealthText(CameraHealth health) {
    switch (health) {
        case CameraHealth::Healthy:
            return "healthy";
        case CameraHealth::NoPicture:
            return "no picture";
        case CameraHealth::Frozen:
            return "frozen";
        case CameraHealth::Dark:
            return "dark";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new state is added without a text.
    return "?";
}

}  // namespace

// Five frames a second go to the owner; a frame up to a quarter of the capture interval early
// for its place counts as on time, so that a camera at 15 a second gives every third frame.
VideoCapture::VideoCapture(CaptureOptions captureOptions)
    : options_(WithDefaults(std::move(captureOptions))),
      shaper_(std::make_unique<FrameShaper>()),
      sampler_(kFrameIntervalUs, FrameIntervalUs(options_.captureRate) / 4),
      pictureWatch_(std::make_unique<PictureWatch>()) {}

VideoCapture::~VideoCapture() {
    Stop();
}

// The owner is atomic and may be changed while the capture runs. A callback already under way
// still finishes on the owner it loaded.
void VideoCapture::SetOwner(FrameOwner* frameOwner) {
    owner_.store(frameOwner);
}

// A plain pointer that the capture thread reads for each frame, so it has to be set before Start
// and stay valid until the thread has been joined.
void VideoCapture::SetFullFrameSink(FullFrameSink* sink) {
    fullSink_ = sink;
}

void VideoCapture::SetMessageSink(std::function<void(const std::string& utf8Text)> sink) {
    messageSink_ = std::move(sink);
}

void VideoCapture::ShowMessage(const std::string& text) {
    if (messageSink_) {
        messageSink_(text);
    } else {
        Log(LogLevel::Warning, kArea, "%s", text.c_str());
    }
}

// Returns an opened source that is not yet streaming, or null with failure and why filled in. Only
// the V4L2 branch uses sameFormatAs; the other kinds ignore it.
std::unique_ptr<FrameSource> VideoCapture::OpenSource(const SourceFormat* sameFormatAs,
                                                      SourceFailure& failure, std::string& why) {
    const std::string& choice = options_.source;
    // The early returns below for "none", an unknown choice and an empty device list rely on this
    // value.
    failure = SourceFailure::NoDevice;
    if (choice == "none") {
        why = "no camera: the camera source is 'none'";
        return nullptr;
    }
    if (choice == "demo") {
        failure = SourceFailure::None;
        return std::make_unique<DemoFrameSource>(options_.clock, options_.captureWidth,
                                                 options_.captureHeight, options_.captureRate);
    }
    if (choice.starts_with("file:")) {
        // The five characters of "file:" are cut off: "file:/tmp/clip" opens "/tmp/clip".
        auto file = std::make_unique<FileFrameSource>(choice.substr(5), options_.clock,
                                                      options_.captureRate);
        failure = file->Open();
        if (failure != SourceFailure::None) {
            why = file->FailureReason();
            return nullptr;
        }
        return file;
    }
    if (!choice.empty() && !choice.starts_with("/")) {
        why = "unknown camera source '" + choice +
              "' (a device such as /dev/video0, file:PATH, demo or none)";
        return nullptr;
    }
    // The named node, or the lowest-numbered node that is a streaming capture device.
    const std::vector<std::string> candidates =
        choice.empty() ? options_.listDevices() : std::vector<std::string>{choice};
    if (candidates.empty()) {
        why = "no V4L2 capture device: there is no /dev/video node";
        return nullptr;
    }
    std::string reasons;
    for (const std::string& path : candidates) {
        auto camera = std::make_unique<V4l2FrameSource>(
            options_.makeDevice(), options_.clock,
            CaptureRequest{options_.captureWidth, options_.captureHeight, options_.captureRate});
        failure = camera->Open(path, sameFormatAs);
        if (failure == SourceFailure::None) {
            return camera;
        }
        reasons += (reasons.empty() ? "" : "; ") + camera->FailureReason();
        // NoDevice means this node is no streaming capture device, and the search goes on to the
        // next one. A real camera that could not be configured ends the search, and its reason is
        // the one reported.
        if (failure != SourceFailure::NoDevice) {
            break;
        }
    }
    why = choice.empty() && failure == SourceFailure::NoDevice
              ? "no V4L2 capture device: " + reasons
              : reasons;
    return nullptr;
}

// Can be repeated after a failure and does nothing once it has succeeded. After a Stop that
// followed a successful Open it refuses for good.
bool VideoCapture::Open() {
    if (stopped_) {
        return false;
    }
    if (opened_) {
        return true;
    }
    SourceFailure failure = SourceFailure::NoDevice;
    std::string why;
    source_ = OpenSource(nullptr, failure, why);
    if (!source_) {
        Log(LogLevel::Error, kArea, "%s", why.c_str());
        // The message for the user appears only when there is no device, which includes the source
        // "none". Other failures go to the log alone.
        if (failure == SourceFailure::NoDevice) {
            ShowMessage(kNoCaptureDeviceText);
        }
        return false;
    }
    const SourceFormat& format = source_->Format();
    // The 176 x 144 frames are the camera's own where it gives them in 24-bit BGR (rows as
    // they lie), else YUY2; a camera opened anew is made to match.
    const bool bgrAsItIs = format.encoding == SourceEncoding::Bgr24 &&
                           format.width == kFrameWidth && format.height == kFrameHeight &&
                           format.stride == kFrameWidth * 3;
    header_ = bgrAsItIs ? FrameHeader::Bgr24(format.bottomUp) : FrameHeader::Yuy2();
    const FrameSize full =
        FitFullSize({format.width, format.height}, {options_.captureWidth, options_.captureHeight});
    if (!shaper_->Init(full, header_) || !shaper_->SetSource(format)) {
        Log(LogLevel::Error, kArea, "%s: %s", source_->Description().c_str(),
            shaper_->Why().c_str());
        // Without a source Start refuses, and a later Open begins again from nothing.
        source_.reset();
        return false;
    }
    fullWidth_ = shaper_->FullSize().width;
    fullHeight_ = shaper_->FullSize().height;
    // description_ keeps the first source's line, while streamDescription_ is replaced after each
    // reopening and names the camera in health messages.
    description_ = SourceLine();
    streamDescription_ = description_;
    options_.infoSink(description_);
    opened_ = true;
    return true;
}

// Adds what the shaper does to the source's own text, for example "...YUYV 640x480 at 30/s; frames
// 640x480 direct, converted to YUY2 176x144". The part about full frames is left out when they are
// 176 x 144 as well.
std::string VideoCapture::SourceLine() const {
    const FrameSize full = shaper_->FullSize();
    const bool yuy2 = header_.IsYuy2();
    std::string line = source_->Description();
    if (full.width != kFrameWidth || full.height != kFrameHeight) {
        line += "; frames " + std::to_string(full.width) + "x" + std::to_string(full.height) +
                (shaper_->FullIsDirect() ? " direct" : " converted");
    }
    line += shaper_->SmallIsDirect()
                ? ", direct"
                : (yuy2 ? ", converted to YUY2 176x144" : ", converted to BGR24 176x144");
    return line;
}

bool VideoCapture::Start() {
    if (!opened_ || stopped_ || !source_) {
        return false;
    }
    if (streaming_) {
        return true;
    }
    // Done on the caller's thread, so a camera that cannot stream is reported by the return value
    // instead of being lost in the capture thread.
    if (!source_->BeginStreaming()) {
        Log(LogLevel::Error, kArea, "%s", source_->FailureReason().c_str());
        return false;
    }
    // A stop source cannot be reset once a stop was requested, so each start makes a new one.
    stopSource_ = std::stop_source();
    lastFrameUs_ = options_.clock->NowUs();
    try {
        captureThread_ = std::thread([this, stop = stopSource_.get_token()] {
            // Stored before any callback can run, so that Stop recognises a call that comes from
            // inside one.
            captureThreadId_.store(std::this_thread::get_id());
            RunCapture(stop);
        });
    } catch (const std::system_error&) {
        source_->EndStreaming();
        return false;
    }
    streaming_ = true;
    return true;
}

void VideoCapture::RunCapture(const std::stop_token& stop) {
    const FrameCallback deliver = [this](const uint8_t* data, uint32_t length) {
        return Deliver(data, length);
    };
    for (;;) {
        const StreamEnd end = source_->Run(stop, deliver);
        if (stop.stop_requested() || end.kind == StreamEnd::Kind::Stopped) {
            return;
        }
        // Told once when the pictures stop; a camera opened anew that stops again is not news.
        Log(health_ == CameraHealth::NoPicture ? LogLevel::Debug : LogLevel::Warning, kArea, "%s",
            end.reason.c_str());
        // The old node is closed before the replacement is opened: a driver refuses a second
        // handle that wants to set the format or get buffers while the first still holds them.
        source_->EndStreaming();
        if (!Reconnect(stop)) {
            return;
        }
    }
}

bool VideoCapture::Reconnect(const std::stop_token& stop) {
    // Counts from the last picture, not from the failure: a camera that fails at once still waits
    // out the rest of the limit before it is reported, while one that has been quiet for that long
    // is tried immediately.
    int64_t nextTryUs = std::max(lastFrameUs_ + kNoPictureLimitUs, options_.clock->NowUs());
    if (!options_.clock->SleepUntil(nextTryUs, stop)) {
        return false;
    }
    SetHealth(CameraHealth::NoPicture);
    std::string toldWhy;
    for (;;) {
        SourceFailure failure = SourceFailure::NoDevice;
        std::string why;
        // source_ is replaced only after a success, so after any number of failed tries this is
        // still the format of the last source that streamed.
        const SourceFormat before = source_->Format();
        std::unique_ptr<FrameSource> reopened = OpenSource(&before, failure, why);
        // The shaper is given the new input without another Init, so full size and header stay the
        // same and receivers see no change in the frames' form. A camera it cannot convert from
        // counts as a failed try.
        if (reopened && !shaper_->SetSource(reopened->Format())) {
            why = reopened->Description() + ": " + shaper_->Why();
            reopened.reset();
        }
        if (reopened && reopened->BeginStreaming()) {
            source_ = std::move(reopened);
            streamDescription_ = SourceLine();
            // Forgets the pictures from before the gap, so the time without a camera is not taken
            // for a frozen or dark picture. The health stays at NoPicture until Deliver has judged
            // a new frame.
            pictureWatch_->Reset();
            Log(LogLevel::Info, kArea, "opened anew: %s", streamDescription_.c_str());
            return true;
        }
        // A source that is still there at this point opened and fitted the shaper but did not
        // start streaming.
        if (reopened) {
            why = reopened->FailureReason();
        }
        // Each new reason once: a camera that stays away for an hour is one line.
        if (why != toldWhy) {
            Log(LogLevel::Info, kArea, "the camera cannot be opened anew yet: %s", why.c_str());
            toldWhy = why;
        }
        nextTryUs = options_.clock->NowUs() + kReopenIntervalUs;
        if (!options_.clock->SleepUntil(nextTryUs, stop)) {
            return false;
        }
    }
}

// Serves two receivers with separate rates: the sampler decides for the owner, WantsFrames for the
// sink. The result tells the source whether the frame counts; false leaves its quiet time running,
// so a camera that sends only broken pictures ends as stalled.
bool VideoCapture::Deliver(const uint8_t* data, uint32_t length) {
    const int64_t nowUs = options_.clock->NowUs();
    const bool sampled = sampler_.Due(nowUs);
    const bool wanted = fullSink_ != nullptr && fullSink_->WantsFrames();
    if (!sampled && !wanted) {
        // Nobody looks at this one: not even decoded.
        lastFrameUs_ = nowUs;
        return true;
    }
    const FullFrame* shaped = shaper_->Full(data, length);
    if (shaped == nullptr) {
        // Once, until a frame works again: a camera that sends only broken pictures must not
        // fill the log.
        if (!shapeFailing_) {
            shapeFailing_ = true;
            Log(LogLevel::Warning, kArea, "%s", shaper_->Why().c_str());
        }
        return false;
    }
    shapeFailing_ = false;
    // The shaper's frame is const, so a copy of the description takes the time stamp. The stamp is
    // wall-clock time, while all intervals here are measured on options_.clock.
    FullFrame full = *shaped;
    full.captureTimeUs = options_.wallClockUs();
    lastFrameUs_ = nowUs;
    if (wanted) {
        fullSink_->OnFullFrame(full);
    }
    if (!sampled) {
        return true;
    }
    // The small picture is made only for sampled frames; one that is wanted by the sink alone has
    // already returned.
    const std::span<const uint8_t> small = shaper_->Small(full);
    if (small.empty()) {
        return false;
    }
    // Marked only once the small picture exists, so after a failure the next frame can take the
    // owner's place in the rate.
    sampler_.Taken(nowUs);
    const auto smallLength = static_cast<uint32_t>(small.size());
    switch (pictureWatch_->Observe(small.data(), smallLength, header_.IsYuy2(), lastFrameUs_)) {
        case PictureState::Live:
            SetHealth(CameraHealth::Healthy);
            break;
        case PictureState::Frozen:
            SetHealth(CameraHealth::Frozen);
            break;
        case PictureState::Dark:
            SetHealth(CameraHealth::Dark);
            break;
    }
    // Comes after the health update, so the owner hears that a picture is live, frozen or dark
    // before it receives the frame that showed it.
    if (FrameOwner* receiver = owner_.load()) {
        receiver->OnFrame(small.data(), smallLength, full);
    }
    return true;
}

// Reports changes only, so a camera that stays dark gives one line and one call. It is called from
// Deliver and Reconnect, which both run on the capture thread.
void VideoCapture::SetHealth(CameraHealth health) {
    if (health == health_) {
        return;
    }
    const CameraHealth before = health_;
    health_ = health;
    switch (health) {
        case CameraHealth::Healthy:
            Log(LogLevel::Info, kArea, "%s delivers a live picture again (it was %s)",
                streamDescription_.c_str(), HealthText(before));
            break;
        case CameraHealth::NoPicture:
            Log(LogLevel::Warning, kArea,
                "no picture for %lld s: opening the camera anew every %lld s",
                static_cast<long long>(kNoPictureLimitUs / 1000000),
                static_cast<long long>(kReopenIntervalUs / 1000000));
            break;
        case CameraHealth::Frozen:
            Log(LogLevel::Warning, kArea,
                "the picture of %s has not changed for %lld s: the driver may hang",
                streamDescription_.c_str(), static_cast<long long>(kStillPictureLimitUs / 1000000));
            break;
        case CameraHealth::Dark:
            Log(LogLevel::Warning, kArea,
                "the picture of %s has been black for %lld s (mean brightness under %d of "
                "255): the lens may be covered",
                streamDescription_.c_str(), static_cast<long long>(kStillPictureLimitUs / 1000000),
                kDarkPictureLevel);
            break;
    }
    if (FrameOwner* receiver = owner_.load()) {
        receiver->OnCameraHealth(health);
    }
}

void VideoCapture::Stop() {
    // Before a start and after a join the stored id is the empty one, which equals no running
    // thread's id, so ordinary callers pass this test.
    if (std::this_thread::get_id() == captureThreadId_.load()) {
        // Called from inside OnFrame: the thread cannot join itself. It ends after this
        // frame; the join and the release happen at the next Stop or the destruction.
        stopSource_.request_stop();
        return;
    }
    if (captureThread_.joinable()) {
        stopSource_.request_stop();
        // The source's buffers are in use on the capture thread until it has ended, so the join
        // has to come before EndStreaming. Clearing the id matters because the system may give it
        // to a later thread, whose Stop would then be mistaken for a call from a callback.
        captureThread_.join();
        captureThreadId_.store(std::thread::id());
    }
    if (source_) {
        source_->EndStreaming();
    }
    streaming_ = false;
    // A Stop before any successful Open does not count, so the object can still be opened
    // afterwards.
    if (opened_) {
        stopped_ = true;
    }
}
