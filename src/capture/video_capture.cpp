#include "capture/video_capture.h"

#include <system_error>
#include <utility>

#include "capture/demo_source.h"
#include "capture/file_source.h"
#include "capture/frame_source.h"
#include "capture/v4l2_source.h"
#include "platform/log.h"

namespace {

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
    if (!options.infoSink) {
        options.infoSink = [](const std::string& line) {
            Log(LogLevel::Info, "capture", "%s", line.c_str());
        };
    }
    return options;
}

}  // namespace

VideoCapture::VideoCapture(CaptureOptions captureOptions)
    : options_(WithDefaults(std::move(captureOptions))) {}

VideoCapture::~VideoCapture() {
    Stop();
}

void VideoCapture::SetOwner(FrameOwner* frameOwner) {
    owner_.store(frameOwner);
}

void VideoCapture::SetMessageSink(std::function<void(const std::string& utf8Text)> sink) {
    messageSink_ = std::move(sink);
}

void VideoCapture::ShowMessage(const std::string& text) {
    if (messageSink_) {
        messageSink_(text);
    } else {
        Log(LogLevel::Warning, "capture", "%s", text.c_str());
    }
}

bool VideoCapture::Open() {
    if (stopped_) {
        return false;
    }
    if (opened_) {
        return true;
    }
    const std::string& choice = options_.source;
    SourceFailure failure = SourceFailure::NoDevice;
    if (choice == "none") {
        failure = SourceFailure::NoDevice;
    } else if (choice == "demo") {
        source_ = std::make_unique<DemoFrameSource>(options_.clock);
        failure = SourceFailure::None;
    } else if (choice.starts_with("file:")) {
        auto file = std::make_unique<FileFrameSource>(choice.substr(5), options_.clock);
        failure = file->Open();
        if (failure == SourceFailure::None) {
            source_ = std::move(file);
        }
    } else {
        // The named node, or the lowest-numbered node that is a streaming capture device.
        const std::vector<std::string> candidates =
            choice.empty() ? options_.listDevices() : std::vector<std::string>{choice};
        for (const std::string& path : candidates) {
            auto camera = std::make_unique<V4l2FrameSource>(options_.makeDevice(), options_.clock);
            failure = camera->Open(path);
            if (failure == SourceFailure::None) {
                source_ = std::move(camera);
            }
            if (failure != SourceFailure::NoDevice) {
                break;
            }
        }
    }
    if (failure == SourceFailure::NoDevice) {
        ShowMessage(kNoCaptureDeviceText);
        return false;
    }
    if (failure != SourceFailure::None || !source_) {
        return false;
    }
    header_ = source_->header();
    description_ = source_->Description();
    options_.infoSink(description_);
    opened_ = true;
    return true;
}

bool VideoCapture::Start() {
    if (!opened_ || stopped_ || !source_) {
        return false;
    }
    if (streaming_) {
        return true;
    }
    if (!source_->BeginStreaming()) {
        return false;
    }
    stopSource_ = std::stop_source();
    try {
        captureThread_ = std::thread([this, stop = stopSource_.get_token()] {
            captureThreadId_.store(std::this_thread::get_id());
            source_->Run(stop,
                        [this](const uint8_t* data, uint32_t length) { Deliver(data, length); });
        });
    } catch (const std::system_error&) {
        source_->EndStreaming();
        return false;
    }
    streaming_ = true;
    return true;
}

void VideoCapture::Deliver(const uint8_t* data, uint32_t length) {
    if (FrameOwner* receiver = owner_.load()) {
        receiver->OnFrame(data, length);
    }
}

void VideoCapture::Stop() {
    if (std::this_thread::get_id() == captureThreadId_.load()) {
        // Called from inside OnFrame: the thread cannot join itself. It ends after this
        // frame; the join and the release happen at the next Stop or the destruction.
        stopSource_.request_stop();
        return;
    }
    if (captureThread_.joinable()) {
        stopSource_.request_stop();
        captureThread_.join();
        captureThreadId_.store(std::thread::id());
    }
    if (source_) {
        source_->EndStreaming();
    }
    streaming_ = false;
    if (opened_) {
        stopped_ = true;
    }
}
