#include "capture/v4l2_source.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/errno_text.h"

namespace {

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

SourceFailure V4l2FrameSource::Fail(SourceFailure failure, std::string why) {
    failureReason_ = std::move(why);
    EndStreaming();
    return failure;
}

SourceFailure V4l2FrameSource::Open(const std::string& nodePath, const FrameHeader* sameFormatAs) {
    path_ = nodePath;
    failureReason_.clear();
    if (const int error = device_->Open(path_); error != 0) {
        return Fail(SourceFailure::NoDevice, path_ + " cannot be opened: " + ErrnoText(error));
    }
    deviceOpen_ = true;
    v4l2_capability capability{};
    if (const int error = device_->Ioctl(VIDIOC_QUERYCAP, &capability); error != 0) {
        return Fail(SourceFailure::NoDevice,
                    path_ + " is no V4L2 device: VIDIOC_QUERYCAP: " + ErrnoText(error));
    }
    const uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                              ? capability.device_caps
                              : capability.capabilities;
    cardName_ = FieldText(capability.card, sizeof capability.card);
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0) {
        return Fail(SourceFailure::NoDevice,
                    path_ + " (" + cardName_ + ") cannot capture video (VIDIOC_QUERYCAP)");
    }
    if ((caps & V4L2_CAP_STREAMING) == 0) {
        return Fail(SourceFailure::NoDevice,
                    path_ + " (" + cardName_ + ") cannot stream (VIDIOC_QUERYCAP)");
    }

    bgrOutput_ = sameFormatAs != nullptr && !sameFormatAs->IsYuy2();
    if (!Negotiate(sameFormatAs)) {
        return Fail(SourceFailure::NotConfigured,
                    path_ + " (" + cardName_ + ") offers no usable picture format");
    }
    // The driver may keep its own rate; the limiter thins it to five a second anyway.
    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parameters.parm.capture.timeperframe.numerator = 1;
    parameters.parm.capture.timeperframe.denominator = 5;
    device_->Ioctl(VIDIOC_S_PARM, &parameters);

    if (!MapBuffers()) {
        return Fail(SourceFailure::NotConfigured,
                    path_ + " (" + cardName_ + ") gives no streaming buffers: " + failureReason_);
    }
    if (convert_ && !converter_.Init(pixelFormat_, width_, height_, bytesPerLine_,
                                     std::max_element(buffers_.begin(), buffers_.end(),
                                                      [](const auto& a, const auto& b) {
                                                          return a.length < b.length;
                                                      })
                                         ->length,
                                     bgrOutput_)) {
        return Fail(SourceFailure::NotConfigured,
                    path_ + " (" + cardName_ + ") cannot convert " + FourCcText(pixelFormat_));
    }

    // Driver pictures lie top-down.
    const bool bgrFrames = convert_ ? bgrOutput_ : pixelFormat_ == V4L2_PIX_FMT_BGR24;
    frameHeader_ = bgrFrames ? FrameHeader::Bgr24(false) : FrameHeader::Yuy2();
    description_ =
        path_ + " (" + cardName_ + "): " + FourCcText(pixelFormat_) + " " + std::to_string(width_) +
        "x" + std::to_string(height_) +
        (convert_ ? (bgrOutput_ ? ", converted to BGR24 176x144" : ", converted to YUY2 176x144")
                  : ", direct");
    return SourceFailure::None;
}

bool V4l2FrameSource::Negotiate(const FrameHeader* sameFormatAs) {
    const bool bgrWanted = sameFormatAs != nullptr && !sameFormatAs->IsYuy2();
    const bool yuy2Wanted = sameFormatAs != nullptr && sameFormatAs->IsYuy2();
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

    // A camera opened anew keeps the form the frames had: the same raw format first.
    const uint32_t preferredRaw = bgrWanted ? V4L2_PIX_FMT_BGR24 : V4L2_PIX_FMT_YUYV;
    const uint32_t otherRaw = bgrWanted ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_BGR24;
    uint32_t raw = 0;
    if (IsRaw(currentFormat) && (sameFormatAs == nullptr || currentFormat == preferredRaw)) {
        raw = currentFormat;
    } else if (isOffered(preferredRaw)) {
        raw = preferredRaw;
    } else if (isOffered(otherRaw)) {
        raw = otherRaw;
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
    // With a form wanted, only that form is handed on as it is; another raw form is converted.
    auto take = [&](const v4l2_pix_format& got) {
        pixelFormat_ = got.pixelformat;
        width_ = static_cast<int>(got.width);
        height_ = static_cast<int>(got.height);
        bytesPerLine_ = static_cast<int>(got.bytesperline);
        const bool otherForm = (bgrWanted && got.pixelformat != V4L2_PIX_FMT_BGR24) ||
                               (yuy2Wanted && got.pixelformat != V4L2_PIX_FMT_YUYV);
        convert_ = IsJpeg(got.pixelformat) || !exact(got) || otherForm;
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
    if (const int error = device_->Ioctl(VIDIOC_REQBUFS, &request); error != 0) {
        failureReason_ = std::string("VIDIOC_REQBUFS: ") + ErrnoText(error);
        return false;
    }
    if (request.count == 0 || request.count > kMostBuffers) {
        failureReason_ = "VIDIOC_REQBUFS gave " + std::to_string(request.count) + " buffers";
        return false;
    }
    const size_t directBytes = static_cast<size_t>(bytesPerLine_) * static_cast<size_t>(height_);
    for (uint32_t index = 0; index < request.count; ++index) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = index;
        if (const int error = device_->Ioctl(VIDIOC_QUERYBUF, &buffer); error != 0) {
            failureReason_ =
                "VIDIOC_QUERYBUF of buffer " + std::to_string(index) + ": " + ErrnoText(error);
            return false;
        }
        if (buffer.length == 0) {
            failureReason_ = "VIDIOC_QUERYBUF: buffer " + std::to_string(index) + " is empty";
            return false;
        }
        // A raw buffer must hold a whole picture, or frames would be read past its end.
        if (IsRaw(pixelFormat_) && buffer.length < directBytes) {
            failureReason_ = "buffer " + std::to_string(index) + " holds " +
                             std::to_string(buffer.length) + " bytes, a picture " +
                             std::to_string(directBytes);
            return false;
        }
        void* start = device_->Mmap(buffer.length, buffer.m.offset);
        if (start == nullptr) {
            failureReason_ = "buffer " + std::to_string(index) + " cannot be mapped (mmap)";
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
        failureReason_ = path_ + " is not open";
        return false;
    }
    for (uint32_t index = 0; index < buffers_.size(); ++index) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = index;
        if (const int error = device_->Ioctl(VIDIOC_QBUF, &buffer); error != 0) {
            failureReason_ = path_ + " cannot stream: VIDIOC_QBUF of buffer " +
                             std::to_string(index) + ": " + ErrnoText(error);
            return false;
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int error = device_->Ioctl(VIDIOC_STREAMON, &type); error != 0) {
        failureReason_ = path_ + " cannot stream: VIDIOC_STREAMON: " + ErrnoText(error);
        return false;
    }
    streamOn_ = true;
    return true;
}

bool V4l2FrameSource::HandleBuffer(const v4l2_buffer& buffer, const FrameCallback& deliver) {
    if ((buffer.flags & V4L2_BUF_FLAG_ERROR) != 0) {
        return false;
    }
    const MappedBuffer& mapped = buffers_[buffer.index];
    size_t used = buffer.bytesused;
    if (used == 0 && !IsJpeg(pixelFormat_)) {
        used = mapped.length;  // some drivers leave it unset for raw pictures
    }
    used = std::min(used, mapped.length);
    const int64_t nowUs = clock_->NowUs();
    if (!limiter_.Due(nowUs)) {
        return false;
    }
    const auto* data = static_cast<const uint8_t*>(mapped.start);
    if (convert_) {
        const uint8_t* frame = converter_.Convert(data, used);
        if (frame == nullptr) {
            return false;
        }
        limiter_.Taken(nowUs);
        deliver(frame, converter_.OutputBytes());
        return true;
    }
    const uint32_t frameBytes =
        pixelFormat_ == V4L2_PIX_FMT_YUYV ? kFrameYuy2Bytes : kFrameBgrBytes;
    if (used < frameBytes) {
        return false;  // a short picture is not worth showing or comparing
    }
    limiter_.Taken(nowUs);
    deliver(data, frameBytes);
    return true;
}

StreamEnd V4l2FrameSource::Run(std::stop_token stop, const FrameCallback& deliver) {
    using Kind = StreamEnd::Kind;
    if (!streamOn_) {
        return {Kind::Failed, path_ + " is not streaming"};
    }
    std::stop_callback wake(stop, [this] { device_->Wake(); });
    // Waits end every second at the latest, so that a camera gone quiet is noticed.
    int64_t lastFrameUs = clock_->NowUs();
    while (!stop.stop_requested()) {
        if (clock_->NowUs() - lastFrameUs >= kNoPictureLimitUs) {
            return {Kind::Stalled, path_ + " delivered no picture for " +
                                       std::to_string(kNoPictureLimitUs / 1000000) + " s"};
        }
        const int ready = device_->Select(kSelectTimeoutMs);
        if (ready == -EINTR || ready == 0) {
            continue;
        }
        if (ready < 0) {
            return {Kind::Failed, "waiting for " + path_ + " failed (poll): " + ErrnoText(-ready)};
        }
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        const int dequeued = device_->Ioctl(VIDIOC_DQBUF, &buffer);
        if (dequeued == EAGAIN) {
            continue;
        }
        if (dequeued != 0) {
            // A camera pulled out answers ENODEV.
            return {Kind::Failed,
                    path_ + " stopped delivering: VIDIOC_DQBUF: " + ErrnoText(dequeued)};
        }
        if (buffer.index >= buffers_.size()) {
            return {Kind::Failed, path_ + " returned an unknown buffer (VIDIOC_DQBUF)"};
        }
        if (HandleBuffer(buffer, deliver)) {
            lastFrameUs = clock_->NowUs();
        }
        if (const int error = device_->Ioctl(VIDIOC_QBUF, &buffer); error != 0) {
            return {Kind::Failed,
                    path_ + " refused a buffer back: VIDIOC_QBUF: " + ErrnoText(error)};
        }
    }
    return {};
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
