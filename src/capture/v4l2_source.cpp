#include "capture/v4l2_source.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/log.h"

namespace {

constexpr char kArea[] = "capture";
constexpr uint32_t kWantedBuffers = 4;
constexpr uint32_t kMostBuffers = 32;
constexpr int kSelectTimeoutMs = 1000;
bool IsRaw(uint32_t format) {
    return format == V4L2_PIX_FMT_YUYV || format == V4L2_PIX_FMT_BGR24;
}
uint32_t BytesPerPixel(uint32_t format) {
    return format == V4L2_PIX_FMT_YUYV ? 2 : 3;
}

std::string FourCcText(uint32_t format) {
    std::string text;
    for (int shift = 0; shift < 32; shift += 8) {
        const char c = static_cast<char>((format >> shift) & 0xff);
        text += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// Driver texts are fixed fields that need not end in a zero byte.
std::string FieldText(const uint8_t* field, size_t size) {
    std::string text(reinterpret_cast<const char*>(field),
                     strnlen(reinterpret_cast<const char*>(field), size));
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return text;
}

}  // namespace

V4l2FrameSource::V4l2FrameSource(std::unique_ptr<V4l2Device> device,
                                 std::shared_ptr<CaptureClock> clock)
    : device_(std::move(device)), clock_(std::move(clock)) {}

V4l2FrameSource::~V4l2FrameSource() {
    EndStreaming();
}

SourceFailure V4l2FrameSource::Open(const std::string& nodePath) {
    path_ = nodePath;
    if (!device_->Open(path_)) {
        return SourceFailure::NoDevice;
    }
    deviceOpen_ = true;
    v4l2_capability capability{};
    if (device_->Ioctl(VIDIOC_QUERYCAP, &capability) != 0) {
        EndStreaming();
        return SourceFailure::NoDevice;
    }
    const uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                              ? capability.device_caps
                              : capability.capabilities;
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (caps & V4L2_CAP_STREAMING) == 0) {
        EndStreaming();
        return SourceFailure::NoDevice;
    }
    cardName_ = FieldText(capability.card, sizeof capability.card);

    if (!Negotiate()) {
        Log(LogLevel::Warning, kArea, "%s (%s) offers no usable picture format", path_.c_str(),
            cardName_.c_str());
        EndStreaming();
        return SourceFailure::NotConfigured;
    }
    // The driver may keep its own rate; the limiter thins it to five a second anyway.
    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parameters.parm.capture.timeperframe.numerator = 1;
    parameters.parm.capture.timeperframe.denominator = 5;
    device_->Ioctl(VIDIOC_S_PARM, &parameters);

    if (!MapBuffers()) {
        Log(LogLevel::Warning, kArea, "%s (%s) gives no streaming buffers", path_.c_str(),
            cardName_.c_str());
        EndStreaming();
        return SourceFailure::NotConfigured;
    }
    if (convert_ &&
        !converter_.Init(
            pixelFormat_, width_, height_, bytesPerLine_,
            std::max_element(buffers_.begin(), buffers_.end(), [](const auto& a, const auto& b) {
                return a.length < b.length;
            })->length)) {
        Log(LogLevel::Warning, kArea, "%s (%s) cannot convert %s", path_.c_str(),
            cardName_.c_str(), FourCcText(pixelFormat_).c_str());
        EndStreaming();
        return SourceFailure::NotConfigured;
    }

    // Driver pictures lie top-down.
    frameHeader_ = convert_ || pixelFormat_ == V4L2_PIX_FMT_YUYV ? FrameHeader::Yuy2()
                                                              : FrameHeader::Bgr24(false);
    description_ = path_ + " (" + cardName_ + "): " + FourCcText(pixelFormat_) + " " +
                  std::to_string(width_) + "x" + std::to_string(height_) +
                  (convert_ ? ", converted to YUY2 176x144" : ", direct");
    return SourceFailure::None;
}

bool V4l2FrameSource::Negotiate() {
    std::vector<uint32_t> offered;
    for (uint32_t index = 0; index < 64; ++index) {
        v4l2_fmtdesc description{};
        description.index = index;
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (device_->Ioctl(VIDIOC_ENUM_FMT, &description) != 0) {
            break;
        }
        offered.push_back(description.pixelformat);
    }
    v4l2_format current{};
    current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const uint32_t currentFormat =
        device_->Ioctl(VIDIOC_G_FMT, &current) == 0 ? current.fmt.pix.pixelformat : 0;
    auto isOffered = [&](uint32_t format) {
        return currentFormat == format ||
               std::find(offered.begin(), offered.end(), format) != offered.end();
    };

    uint32_t raw = 0;
    if (IsRaw(currentFormat)) {
        raw = currentFormat;
    } else if (isOffered(V4L2_PIX_FMT_YUYV)) {
        raw = V4L2_PIX_FMT_YUYV;
    } else if (isOffered(V4L2_PIX_FMT_BGR24)) {
        raw = V4L2_PIX_FMT_BGR24;
    }
    uint32_t jpeg = 0;
    if (IsJpeg(currentFormat)) {
        jpeg = currentFormat;
    } else if (isOffered(V4L2_PIX_FMT_MJPEG)) {
        jpeg = V4L2_PIX_FMT_MJPEG;
    } else if (isOffered(V4L2_PIX_FMT_JPEG)) {
        jpeg = V4L2_PIX_FMT_JPEG;
    }

    // What the driver settled on, or nothing when we cannot use it. S_FMT may answer with
    // another size or even another pixel format than asked.
    auto request = [&](uint32_t format) -> std::optional<v4l2_pix_format> {
        if (format == 0) {
            return std::nullopt;
        }
        v4l2_format wanted{};
        wanted.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        wanted.fmt.pix.width = kFrameWidth;
        wanted.fmt.pix.height = kFrameHeight;
        wanted.fmt.pix.pixelformat = format;
        wanted.fmt.pix.field = V4L2_FIELD_ANY;
        if (device_->Ioctl(VIDIOC_S_FMT, &wanted) != 0) {
            return std::nullopt;
        }
        v4l2_pix_format got = wanted.fmt.pix;
        constexpr auto kMaxSide = static_cast<uint32_t>(kMaxSourceSide);
        if (got.width == 0 || got.height == 0 || got.width > kMaxSide || got.height > kMaxSide) {
            return std::nullopt;
        }
        if (IsRaw(got.pixelformat)) {
            const uint32_t compact = got.width * BytesPerPixel(got.pixelformat);
            if (got.bytesperline == 0) {
                got.bytesperline = compact;
            }
            if (got.bytesperline < compact || got.bytesperline > compact + 4096) {
                return std::nullopt;
            }
        } else if (!IsJpeg(got.pixelformat)) {
            return std::nullopt;
        }
        return got;
    };
    auto exact = [](const v4l2_pix_format& got) {
        if (got.width != static_cast<uint32_t>(kFrameWidth) ||
            got.height != static_cast<uint32_t>(kFrameHeight)) {
            return false;
        }
        return IsJpeg(got.pixelformat) ||
               got.bytesperline == got.width * BytesPerPixel(got.pixelformat);
    };
    auto take = [&](const v4l2_pix_format& got) {
        pixelFormat_ = got.pixelformat;
        width_ = static_cast<int>(got.width);
        height_ = static_cast<int>(got.height);
        bytesPerLine_ = static_cast<int>(got.bytesperline);
        convert_ = IsJpeg(got.pixelformat) || !exact(got);
        return true;
    };

    // First a format that gives 176 x 144 as it is (raw handed on directly, or JPEG that
    // needs only decoding), then whatever size the driver insists on, to be scaled.
    for (uint32_t format : {raw, jpeg}) {
        if (auto got = request(format); got && exact(*got)) {
            return take(*got);
        }
    }
    for (uint32_t format : {raw, jpeg}) {
        if (auto got = request(format)) {
            return take(*got);
        }
    }
    return false;
}

bool V4l2FrameSource::MapBuffers() {
    v4l2_requestbuffers request{};
    request.count = kWantedBuffers;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    const int requested = device_->Ioctl(VIDIOC_REQBUFS, &request);
    if (requested != 0) {
        Log(LogLevel::Warning, kArea, "%s: asking for buffers failed: %s", path_.c_str(),
            std::strerror(requested));
        return false;
    }
    if (request.count == 0 || request.count > kMostBuffers) {
        Log(LogLevel::Warning, kArea, "%s: the driver offers %u buffers", path_.c_str(),
            request.count);
        return false;
    }
    const size_t directBytes = static_cast<size_t>(bytesPerLine_) * static_cast<size_t>(height_);
    for (uint32_t index = 0; index < request.count; ++index) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = index;
        if (device_->Ioctl(VIDIOC_QUERYBUF, &buffer) != 0 || buffer.length == 0) {
            Log(LogLevel::Warning, kArea, "%s: buffer %u cannot be queried", path_.c_str(), index);
            return false;
        }
        // A raw buffer must hold a whole picture, or frames would be read past its end.
        if (IsRaw(pixelFormat_) && buffer.length < directBytes) {
            Log(LogLevel::Warning, kArea, "%s: buffer %u holds %u bytes, a picture %zu",
                path_.c_str(), index, buffer.length, directBytes);
            return false;
        }
        void* start = device_->Mmap(buffer.length, buffer.m.offset);
        if (start == nullptr) {
            Log(LogLevel::Warning, kArea, "%s: buffer %u cannot be mapped", path_.c_str(), index);
            return false;
        }
        buffers_.push_back({start, buffer.length});
    }
    return true;
}

void V4l2FrameSource::ReleaseBuffers() {
    for (MappedBuffer& buffer : buffers_) {
        device_->Munmap(buffer.start, buffer.length);
        buffer.start = nullptr;
    }
    if (!buffers_.empty()) {
        buffers_.clear();
        v4l2_requestbuffers request{};
        request.count = 0;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        device_->Ioctl(VIDIOC_REQBUFS, &request);
    }
}

bool V4l2FrameSource::BeginStreaming() {
    if (!deviceOpen_ || buffers_.empty()) {
        return false;
    }
    for (uint32_t index = 0; index < buffers_.size(); ++index) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = index;
        if (const int error = device_->Ioctl(VIDIOC_QBUF, &buffer); error != 0) {
            Log(LogLevel::Error, kArea, "%s refused buffer %u: %s", path_.c_str(), index,
                std::strerror(error));
            return false;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int error = device_->Ioctl(VIDIOC_STREAMON, &type); error != 0) {
        Log(LogLevel::Error, kArea, "%s cannot start streaming: %s", path_.c_str(),
            std::strerror(error));
        return false;
    }
    streamOn_ = true;
    return true;
}

void V4l2FrameSource::HandleBuffer(const v4l2_buffer& buffer, const FrameCallback& deliver) {
    if ((buffer.flags & V4L2_BUF_FLAG_ERROR) != 0) {
        return;
    }
    const MappedBuffer& mapped = buffers_[buffer.index];
    size_t used = buffer.bytesused;
    if (used == 0 && !IsJpeg(pixelFormat_)) {
        used = mapped.length;  // some drivers leave it unset for raw pictures
    }
    used = std::min(used, mapped.length);
    const int64_t nowUs = clock_->NowUs();
    if (!limiter_.Due(nowUs)) {
        return;
    }
    const auto* data = static_cast<const uint8_t*>(mapped.start);
    if (convert_) {
        const uint8_t* frame = converter_.Convert(data, used);
        if (frame == nullptr) {
            return;
        }
        limiter_.Taken(nowUs);
        deliver(frame, kFrameYuy2Bytes);
        return;
    }
    const uint32_t frameBytes = pixelFormat_ == V4L2_PIX_FMT_YUYV ? kFrameYuy2Bytes : kFrameBgrBytes;
    if (used < frameBytes) {
        return;  // a short picture is not worth showing or comparing
    }
    limiter_.Taken(nowUs);
    deliver(data, frameBytes);
}

void V4l2FrameSource::Run(std::stop_token stop, const FrameCallback& deliver) {
    if (!streamOn_) {
        return;
    }
    std::stop_callback wake(stop, [this] { device_->Wake(); });
    while (!stop.stop_requested()) {
        const int ready = device_->Select(kSelectTimeoutMs);
        if (ready == -EINTR || ready == 0) {
            continue;
        }
        if (ready < 0) {
            Log(LogLevel::Error, kArea, "waiting for %s failed: %s", path_.c_str(),
                std::strerror(-ready));
            return;
        }
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        const int dequeued = device_->Ioctl(VIDIOC_DQBUF, &buffer);
        if (dequeued == EAGAIN) {
            continue;
        }
        if (dequeued != 0) {
            // A camera pulled out answers ENODEV: the program goes on without pictures.
            Log(LogLevel::Error, kArea, "%s stopped delivering: %s", path_.c_str(),
                std::strerror(dequeued));
            return;
        }
        if (buffer.index >= buffers_.size()) {
            Log(LogLevel::Error, kArea, "%s returned an unknown buffer", path_.c_str());
            return;
        }
        HandleBuffer(buffer, deliver);
        if (device_->Ioctl(VIDIOC_QBUF, &buffer) != 0) {
            Log(LogLevel::Error, kArea, "%s refused a buffer back", path_.c_str());
            return;
        }
    }
}

void V4l2FrameSource::EndStreaming() {
    if (streamOn_) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        device_->Ioctl(VIDIOC_STREAMOFF, &type);
        streamOn_ = false;
    }
    ReleaseBuffers();
    if (deviceOpen_) {
        device_->Close();
        deviceOpen_ = false;
    }
}
