#include "capture/video_capture.h"

#include <cstdio>
#include <system_error>
#include <utility>

#include "capture/demo_source.h"
#include "capture/file_source.h"
#include "capture/frame_source.h"
#include "capture/v4l2_source.h"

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
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        };
    }
    return options;
}

}  // namespace

VideoCapture::VideoCapture(CaptureOptions captureOptions)
    : options(WithDefaults(std::move(captureOptions))) {}

VideoCapture::~VideoCapture() {
    Stop();
}

void VideoCapture::SetOwner(FrameOwner* frameOwner) {
    owner.store(frameOwner);
}

void VideoCapture::SetMessageSink(std::function<void(const std::string& utf8Text)> sink) {
    messageSink = std::move(sink);
}

void VideoCapture::ShowMessage(const std::string& text) {
    if (messageSink) {
        messageSink(text);
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
}

int VideoCapture::Open() {
    if (stopped) {
        return 0;
    }
    if (opened) {
        return 1;
    }
    const std::string& choice = options.source;
    SourceFailure failure = SourceFailure::NoDevice;
    if (choice == "none") {
        failure = SourceFailure::NoDevice;
    } else if (choice == "demo") {
        source = std::make_unique<DemoFrameSource>(options.clock);
        failure = SourceFailure::None;
    } else if (choice.starts_with("file:")) {
        auto file = std::make_unique<FileFrameSource>(choice.substr(5), options.clock);
        failure = file->Open();
        if (failure == SourceFailure::None) {
            source = std::move(file);
        }
    } else {
        // The named node, or the lowest-numbered node that is a streaming capture device.
        const std::vector<std::string> candidates =
            choice.empty() ? options.listDevices() : std::vector<std::string>{choice};
        for (const std::string& path : candidates) {
            auto camera = std::make_unique<V4l2FrameSource>(options.makeDevice(), options.clock);
            failure = camera->Open(path);
            if (failure == SourceFailure::None) {
                source = std::move(camera);
            }
            if (failure != SourceFailure::NoDevice) {
                break;
            }
        }
    }
    if (failure == SourceFailure::NoDevice) {
        ShowMessage(kNoCaptureDeviceText);
        return 0;
    }
    if (failure != SourceFailure::None || !source) {
        return 0;
    }
    header = source->header();
    description = "capture: " + source->Description();
    options.infoSink(description);
    opened = true;
    return 1;
}

int VideoCapture::Start() {
    if (!opened || stopped || !source) {
        return 0;
    }
    if (streaming) {
        return 1;
    }
    if (!source->BeginStreaming()) {
        return 0;
    }
    stopSource = std::stop_source();
    try {
        captureThread = std::thread([this, stop = stopSource.get_token()] {
            captureThreadId.store(std::this_thread::get_id());
            source->Run(stop,
                        [this](const uint8_t* data, uint32_t length) { Deliver(data, length); });
        });
    } catch (const std::system_error&) {
        source->EndStreaming();
        return 0;
    }
    streaming = true;
    return 1;
}

void VideoCapture::Deliver(const uint8_t* data, uint32_t length) {
    if (FrameOwner* receiver = owner.load()) {
        receiver->OnFrame(data, length);
    }
}

void VideoCapture::Stop() {
    if (std::this_thread::get_id() == captureThreadId.load()) {
        // Called from inside OnFrame: the thread cannot join itself. It ends after this
        // frame; the join and the release happen at the next Stop or the destruction.
        stopSource.request_stop();
        return;
    }
    if (captureThread.joinable()) {
        stopSource.request_stop();
        captureThread.join();
        captureThreadId.store(std::thread::id());
    }
    if (source) {
        source->EndStreaming();
    }
    streaming = false;
    if (opened) {
        stopped = true;
    }
}
