/*
 * Drives one V4L2 camera from opening its node to handing out its pictures. Open checks that the
 * node can capture, settles a format and size through Negotiate, asks for a frame rate and maps
 * the driver's buffers. BeginStreaming queues those buffers and starts the stream, and Run then
 * takes filled buffers one at a time, lends each usable one to the callback and queues it again.
 * EndStreaming undoes all of this and closes the node, so Open has to come before another
 * BeginStreaming. Failures leave their text in failureReason_ or in the StreamEnd that Run
 * returns.
 */
#include "capture/v4l2_source.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/errno_text.h"

namespace {

constexpr uint32_t kWantedBuffers = 4;
// Bounds the enumeration loops, which otherwise end only when the driver answers an index with an
// error.
constexpr uint32_t kMostListed = 64;
constexpr uint32_t kMostBuffers = 32;
constexpr int kSelectTimeoutMs = 1000;
// One size a camera lists for a format, with the most frames a second it gives there (0:
// it does not say).
struct ListedSize {
    uint32_t format = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    double rate = 0;
    // One factor is widened before the multiplication: 65536 x 65536 in 32 bits would wrap to 0
    // and make a huge size look like the smallest.
    uint64_t Area() const { return uint64_t{width} * height; }
};

bool IsRaw(uint32_t format) {
    return format == V4L2_PIX_FMT_YUYV || format == V4L2_PIX_FMT_BGR24;
}
// Only for formats that pass IsRaw: anything other than YUYV is counted as three bytes, which
// holds for BGR24 alone.
uint32_t BytesPerPixel(uint32_t format) {
    return format == V4L2_PIX_FMT_YUYV ? 2 : 3;
}

// V4L2 packs the four characters with the first in the lowest byte, so the shifts run upward from
// 0. Codes shorter than four letters are padded with spaces, which are trimmed: "Y16 " becomes
// "Y16".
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
    // Control characters would break up a log line. The cast matters where char is signed: a UTF-8
    // byte such as 0xC3 would be negative there, count as less than 0x20 and be replaced.
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return text;
}

std::string SizeText(uint32_t width, uint32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

bool IsJpeg(uint32_t pixelFormat) {
    return pixelFormat == V4L2_PIX_FMT_MJPEG || pixelFormat == V4L2_PIX_FMT_JPEG;
}

V4l2FrameSource::V4l2FrameSource(std::unique_ptr<V4l2Device> device,
                                 std::shared_ptr<CaptureClock> clock, CaptureRequest request)
    : device_(std::move(device)),
      clock_(std::move(clock)),
      request_(request),
      // A faster camera is thinned to the capture rate; a frame a quarter interval early
      // still counts as on time, so a camera of that rate loses none to its jitter.
      limiter_(FrameIntervalUs(request.rate), FrameIntervalUs(request.rate) / 4) {}

// Covers a source dropped while it is open or streaming; after an earlier EndStreaming the flags
// and the empty buffer list make this call do nothing.
V4l2FrameSource::~V4l2FrameSource() {
    EndStreaming();
}

// The common way out of Open: it keeps the reason and tears down whatever had been set up so far.
// The teardown does not touch failureReason_, so the caller can still read it.
SourceFailure V4l2FrameSource::Fail(SourceFailure failure, std::string why) {
    failureReason_ = std::move(why);
    EndStreaming();
    return failure;
}

SourceFailure V4l2FrameSource::Open(const std::string& nodePath, const SourceFormat* sameFormatAs) {
    path_ = nodePath;
    failureReason_.clear();
    if (const int error = device_->Open(path_); error != 0) {
        return Fail(SourceFailure::NoDevice, path_ + " cannot be opened: " + ErrnoText(error));
    }
    // Set only after the device opened, so that Fail on the path above does not close a node that
    // was not opened.
    deviceOpen_ = true;
    v4l2_capability capability{};
    if (const int error = device_->Ioctl(VIDIOC_QUERYCAP, &capability); error != 0) {
        return Fail(SourceFailure::NoDevice,
                    path_ + " is no V4L2 device: VIDIOC_QUERYCAP: " + ErrnoText(error));
    }
    // The capabilities field covers the whole physical device, device_caps this node alone. A
    // camera may expose a second node for metadata only; judged by the first field it would pass
    // for a capture node.
    const uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                              ? capability.device_caps
                              : capability.capabilities;
    // Read before the capability checks because their messages, and the later ones, name the card.
    cardName_ = FieldText(capability.card, sizeof capability.card);
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0) {
        return Fail(SourceFailure::NoDevice,
                    path_ + " (" + cardName_ + ") cannot capture video (VIDIOC_QUERYCAP)");
    }
    if ((caps & V4L2_CAP_STREAMING) == 0) {
        return Fail(SourceFailure::NoDevice,
                    path_ + " (" + cardName_ + ") cannot stream (VIDIOC_QUERYCAP)");
    }

    // The format is settled before the rate and the buffers: the driver sizes its buffers for the
    // current format and refuses to change it once they are allocated.
    if (!Negotiate(sameFormatAs)) {
        return Fail(SourceFailure::NotConfigured,
                    path_ + " (" + cardName_ + ") offers no usable picture format");
    }
    // The driver may keep its own rate; the limiter thins it to the capture rate anyway.
    v4l2_streamparm parameters{};
    parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // V4L2 counts in seconds per frame, so a rate of 5 is asked for as 1/5.
    parameters.parm.capture.timeperframe.numerator = 1;
    parameters.parm.capture.timeperframe.denominator = static_cast<uint32_t>(request_.rate);
    rate_ = 0;
    if (device_->Ioctl(VIDIOC_S_PARM, &parameters) == 0) {
        const v4l2_fract& got = parameters.parm.capture.timeperframe;
        if (got.numerator != 0 && got.denominator != 0) {
            // The interval is turned back into a rate and rounded: 1001/30000 s gives 29.97, which
            // is kept as 30. The value only goes into the description; pacing is the limiter's
            // work.
            rate_ =
                static_cast<int>(std::lround(static_cast<double>(got.denominator) / got.numerator));
        }
    }

    // MapBuffers leaves its own reason in failureReason_. The longer text is put together from it
    // before Fail overwrites the member.
    if (!MapBuffers()) {
        return Fail(SourceFailure::NotConfigured,
                    path_ + " (" + cardName_ + ") gives no streaming buffers: " + failureReason_);
    }
    // Driver pictures lie top-down.
    format_ = SourceFormat{};
    // Negotiate lets only the JPEG kinds, YUYV and BGR24 through, so the last branch can only be
    // BGR24.
    format_.encoding = IsJpeg(pixelFormat_)                ? SourceEncoding::Jpeg
                       : pixelFormat_ == V4L2_PIX_FMT_YUYV ? SourceEncoding::Yuy2
                                                           : SourceEncoding::Bgr24;
    format_.width = width_;
    format_.height = height_;
    format_.stride = bytesPerLine_;
    // Reads for example "/dev/video0 (USB Camera): YUYV 640x480 at 30/s"; the rate is left out
    // when the driver gave none.
    description_ = path_ + " (" + cardName_ + "): " + FourCcText(pixelFormat_) + " " +
                   SizeText(static_cast<uint32_t>(width_), static_cast<uint32_t>(height_)) +
                   (rate_ > 0 ? " at " + std::to_string(rate_) + "/s" : "");
    return SourceFailure::None;
}

// Works in three stages: list the formats in order of preference, choose a size and the best
// format at that size from what the driver lists, and otherwise simply ask for the capture size. A
// result is taken only from the driver's answer to S_FMT, not from its lists, and on success the
// picture members are set from that answer.
bool V4l2FrameSource::Negotiate(const SourceFormat* sameFormatAs) {
    const bool bgrWanted =
        sameFormatAs != nullptr && sameFormatAs->encoding == SourceEncoding::Bgr24;
    std::vector<uint32_t> offered;
    for (uint32_t index = 0; index < kMostListed; ++index) {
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
    // 0 stands for no current format; it is neither raw nor JPEG, so the choices below pass over
    // it.
    const uint32_t currentFormat =
        device_->Ioctl(VIDIOC_G_FMT, &current) == 0 ? current.fmt.pix.pixelformat : 0;
    // The format the driver is set to now counts as offered even when the enumeration did not name
    // it.
    auto isOffered = [&](uint32_t format) {
        return currentFormat == format ||
               std::find(offered.begin(), offered.end(), format) != offered.end();
    };

    // A camera opened anew keeps the raw form the frames had: the same raw format first.
    const uint32_t preferredRaw = bgrWanted ? V4L2_PIX_FMT_BGR24 : V4L2_PIX_FMT_YUYV;
    const uint32_t otherRaw = bgrWanted ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_BGR24;
    uint32_t raw = 0;
    uint32_t secondRaw = 0;
    // On a first opening the camera's present raw format wins, which may be BGR24 although YUYV is
    // otherwise preferred. On a reopening it wins only if it is the form the earlier frames had.
    if (IsRaw(currentFormat) && (sameFormatAs == nullptr || currentFormat == preferredRaw)) {
        raw = currentFormat;
    } else if (isOffered(preferredRaw)) {
        raw = preferredRaw;
    } else if (isOffered(otherRaw)) {
        raw = otherRaw;
    }
    // Finds the raw format that was not picked above, so that it is tried before falling back to
    // JPEG. It stays 0 when the camera has one raw format or none.
    for (uint32_t format : {preferredRaw, otherRaw}) {
        if (format != raw && isOffered(format)) {
            secondRaw = format;
            break;
        }
    }
    uint32_t jpeg = 0;
    if (IsJpeg(currentFormat)) {
        jpeg = currentFormat;
    } else if (isOffered(V4L2_PIX_FMT_MJPEG)) {
        jpeg = V4L2_PIX_FMT_MJPEG;
    } else if (isOffered(V4L2_PIX_FMT_JPEG)) {
        jpeg = V4L2_PIX_FMT_JPEG;
    }
    // In the order they are preferred at one size: raw needs no decoding.
    std::vector<uint32_t> formats;
    for (uint32_t format : {raw, secondRaw, jpeg}) {
        if (format != 0) {
            formats.push_back(format);
        }
    }

    // What the driver settled on, or nothing when we cannot use it. S_FMT may answer with
    // another size or even another pixel format than asked.
    auto request = [&](uint32_t format, uint32_t width,
                       uint32_t height) -> std::optional<v4l2_pix_format> {
        if (format == 0) {
            return std::nullopt;
        }
        v4l2_format wanted{};
        wanted.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        wanted.fmt.pix.width = width;
        wanted.fmt.pix.height = height;
        wanted.fmt.pix.pixelformat = format;
        wanted.fmt.pix.field = V4L2_FIELD_ANY;
        if (device_->Ioctl(VIDIOC_S_FMT, &wanted) != 0) {
            return std::nullopt;
        }
        v4l2_pix_format got = wanted.fmt.pix;
        constexpr auto kMaxSide = static_cast<uint32_t>(kMaxSourceSide);
        // Checked before the row arithmetic: with a side of at most 8192, width times 3 is at most
        // 24576 and cannot overflow.
        if (got.width < 2 || got.height < 2 || got.width > kMaxSide || got.height > kMaxSide) {
            return std::nullopt;
        }
        if (IsRaw(got.pixelformat)) {
            // Some drivers leave bytesperline at 0, which is read as rows without padding. Padding
            // is accepted up to 4096 bytes: a 640 wide YUYV row needs 1280 bytes, so 1280 to 5376
            // pass. Fewer bytes than the pixels need would make the rows overlap.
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
    auto take = [&](const v4l2_pix_format& got) {
        pixelFormat_ = got.pixelformat;
        width_ = static_cast<int>(got.width);
        height_ = static_cast<int>(got.height);
        // JPEG data has no rows, so its stride is 0. MapBuffers and Open take this value over as
        // it is.
        bytesPerLine_ = IsJpeg(got.pixelformat) ? 0 : static_cast<int>(got.bytesperline);
        return true;
    };
    const auto wantedWidth = static_cast<uint32_t>(request_.width);
    const auto wantedHeight = static_cast<uint32_t>(request_.height);

    // The sizes and rates the camera lists, where it lists them.
    std::vector<ListedSize> listed;
    for (uint32_t format : formats) {
        for (uint32_t index = 0; index < kMostListed; ++index) {
            v4l2_frmsizeenum size{};
            size.index = index;
            size.pixel_format = format;
            if (device_->Ioctl(VIDIOC_ENUM_FRAMESIZES, &size) != 0) {
                break;
            }
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                listed.push_back({format, size.discrete.width, size.discrete.height, 0});
                continue;
            }
            // A range: the capture size where it lies in it, else the range's nearest end.
            const v4l2_frmsize_stepwise& range = size.stepwise;
            // Rounds down to a size the driver's step can reach, counted from the low end. With
            // low 160, high 1920 and step 16, a wanted 650 gives 160 + 490 / 16 * 16 = 640. The
            // early return for small values also keeps clamped - low from wrapping below zero.
            auto within = [](uint32_t wanted, uint32_t low, uint32_t high, uint32_t step) {
                if (wanted <= low) {
                    return low;
                }
                const uint32_t clamped = std::min(wanted, high);
                return step > 1 ? low + (clamped - low) / step * step : clamped;
            };
            // The smallest size is listed besides the fitted one for the case where the range
            // starts above the capture size on one side. For a 320x100 capture and a range from
            // 160x120 to 640x480 the fitted entry is 320x120; neither fits in the height, and the
            // smaller 160x120 is then chosen.
            listed.push_back({format, range.min_width, range.min_height, 0});
            listed.push_back(
                {format, within(wantedWidth, range.min_width, range.max_width, range.step_width),
                 within(wantedHeight, range.min_height, range.max_height, range.step_height), 0});
            // A range is the driver's complete answer for a format, so there is no further index
            // to ask for.
            break;
        }
    }
    // Gives each size its highest rate, which is the inverse of its shortest interval: 1/30 s
    // becomes 30. Single intervals are all looked at and the maximum kept; a range states its
    // shortest one directly and needs one answer. A size without any answer keeps rate 0, which
    // the sort below treats as fast enough.
    for (ListedSize& size : listed) {
        for (uint32_t index = 0; index < kMostListed; ++index) {
            v4l2_frmivalenum interval{};
            interval.index = index;
            interval.pixel_format = size.format;
            interval.width = size.width;
            interval.height = size.height;
            if (device_->Ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0) {
                break;
            }
            const v4l2_fract shortest = interval.type == V4L2_FRMIVAL_TYPE_DISCRETE
                                            ? interval.discrete
                                            : interval.stepwise.min;
            if (shortest.numerator != 0) {
                size.rate = std::max(
                    size.rate, static_cast<double>(shortest.denominator) / shortest.numerator);
            }
            if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE) {
                break;
            }
        }
    }

    if (!listed.empty()) {
        // The largest size up to the capture size, or the smallest there is.
        const ListedSize* chosen = nullptr;
        for (const ListedSize& size : listed) {
            // Both sides must fit, not just the area. The strict comparison keeps the first entry
            // among equal areas, which belongs to the more preferred format.
            if (size.width <= wantedWidth && size.height <= wantedHeight &&
                (chosen == nullptr || size.Area() > chosen->Area())) {
                chosen = &size;
            }
        }
        if (chosen == nullptr) {
            for (const ListedSize& size : listed) {
                if (chosen == nullptr || size.Area() < chosen->Area()) {
                    chosen = &size;
                }
            }
        }
        const uint32_t width = chosen->width;
        const uint32_t height = chosen->height;
        // At that size: the first format (raw before MJPEG) that reaches the capture rate, or
        // does not say; else the fastest.
        std::vector<const ListedSize*> atSize;
        // Only the size of the chosen entry counts from here on; its format competes again with
        // the others that have the same size. Going through formats in order sets up the
        // preference that the stable sort keeps.
        for (uint32_t format : formats) {
            for (const ListedSize& size : listed) {
                if (size.format == format && size.width == width && size.height == height) {
                    atSize.push_back(&size);
                    break;
                }
            }
        }
        // Formats that are fast enough compare as equal, so the stable sort leaves raw before JPEG
        // among them. The slow ones follow, fastest first. At a capture rate of 5, YUYV at 2.5 a
        // second is slow (3 is less than 5), so MJPEG at 30 goes ahead of it. The half frame of
        // tolerance lets 29.97 count as 30.
        std::stable_sort(atSize.begin(), atSize.end(),
                         [&](const ListedSize* a, const ListedSize* b) {
                             auto fastEnough = [&](const ListedSize* size) {
                                 return size->rate == 0 || size->rate + 0.5 >= request_.rate;
                             };
                             if (fastEnough(a) != fastEnough(b)) {
                                 return fastEnough(a);
                             }
                             return !fastEnough(a) && a->rate > b->rate;
                         });
        // A format the driver refuses gives way to the next. If all are refused, control falls
        // through to the requests without a list below.
        for (const ListedSize* size : atSize) {
            if (auto got = request(size->format, width, height)) {
                return take(*got);
            }
        }
    }
    // A camera that lists nothing is asked for the capture size: first a format whose answer
    // fits into it, then whatever size the driver insists on, to be scaled.
    auto fits = [&](const v4l2_pix_format& got) {
        return got.width <= wantedWidth && got.height <= wantedHeight;
    };
    for (uint32_t format : formats) {
        if (auto got = request(format, wantedWidth, wantedHeight); got && fits(*got)) {
            return take(*got);
        }
    }
    // S_FMT is sent again, not remembered from the first pass, because each request changes the
    // driver's current format and the last accepted one must be the one that is used.
    for (uint32_t format : formats) {
        if (auto got = request(format, wantedWidth, wantedHeight)) {
            return take(*got);
        }
    }
    return false;
}

// Expects Negotiate to have set the format and size. On failure the buffers mapped so far stay in
// buffers_; Open then calls Fail, whose EndStreaming unmaps them.
bool V4l2FrameSource::MapBuffers() {
    v4l2_requestbuffers request{};
    request.count = kWantedBuffers;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (const int error = device_->Ioctl(VIDIOC_REQBUFS, &request); error != 0) {
        failureReason_ = std::string("VIDIOC_REQBUFS: ") + ErrnoText(error);
        return false;
    }
    // The driver may grant more or fewer buffers than the four asked for. Any count from 1 to 32
    // is used, and the rest of the code goes by what was granted.
    if (request.count == 0 || request.count > kMostBuffers) {
        failureReason_ = "VIDIOC_REQBUFS gave " + std::to_string(request.count) + " buffers";
        return false;
    }
    // For 640x480 YUYV without padding this is 1280 * 480 = 614400 bytes. It is 0 for JPEG, whose
    // buffers have no fixed picture size to compare with.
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
        // Buffers are added in index order without gaps, so the position in buffers_ equals the
        // driver's buffer index. HandleBuffer relies on that.
        buffers_.push_back({start, buffer.length});
    }
    return true;
}

// Unmaps first and only then asks for zero buffers, which tells the driver to free them; a driver
// may refuse that while mappings remain. Errors are ignored, as a camera that was pulled out can
// no longer answer.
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

// Needs a successful Open and hands every buffer to the driver before the stream starts, so that
// there is somewhere to put the first frames. After a failure here the node stays open until
// EndStreaming or the destructor closes it.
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

// The caller has checked buffer.index. False also covers frames that came too early for the rate,
// and such frames do not reset the quiet time that Run measures.
bool V4l2FrameSource::HandleBuffer(const v4l2_buffer& buffer, const FrameCallback& deliver) {
    if ((buffer.flags & V4L2_BUF_FLAG_ERROR) != 0) {
        return false;
    }
    const MappedBuffer& mapped = buffers_[buffer.index];
    size_t used = buffer.bytesused;
    if (used == 0 && !IsJpeg(pixelFormat_)) {
        used = mapped.length;  // some drivers leave it unset for raw pictures
    }
    // The driver's byte count is capped at the mapping, so the callback is not given a length that
    // reaches beyond it.
    used = std::min(used, mapped.length);
    const int64_t nowUs = clock_->NowUs();
    if (!limiter_.Due(nowUs)) {
        return false;
    }
    if (!deliver(static_cast<const uint8_t*>(mapped.start), static_cast<uint32_t>(used))) {
        return false;  // a frame that could not be used, a short or broken one
    }
    // Only an accepted frame uses up its place in the rate. After a broken one the limiter is
    // still due, so the next frame can stand in for it without waiting a whole interval.
    limiter_.Taken(nowUs);
    return true;
}

// Blocks its caller until a stop is requested, the camera fails or it stays quiet for too long. It
// leaves the stream and the buffers as they are; releasing them is left to EndStreaming.
StreamEnd V4l2FrameSource::Run(std::stop_token stop, const FrameCallback& deliver) {
    using Kind = StreamEnd::Kind;
    if (!streamOn_) {
        return {Kind::Failed, path_ + " is not streaming"};
    }
    // Runs on the thread that requests the stop, or at once if the stop came before, so that a
    // waiting Select need not run to its timeout. The callback is removed when Run returns.
    std::stop_callback wake(stop, [this] { device_->Wake(); });
    // Waits end every second at the latest, so that a camera gone quiet is noticed.
    int64_t lastFrameUs = clock_->NowUs();
    while (!stop.stop_requested()) {
        if (clock_->NowUs() - lastFrameUs >= kNoPictureLimitUs) {
            return {Kind::Stalled, path_ + " delivered no picture for " +
                                       std::to_string(kNoPictureLimitUs / 1000000) + " s"};
        }
        const int ready = device_->Select(kSelectTimeoutMs);
        // Select reports errors as negative errno values, while Ioctl returns them as positive
        // ones. A timeout or an interrupted wait goes back to the top, where the stop and the
        // quiet time are checked again.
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
        // The device had no filled buffer after all; this is not an error, and the wait starts
        // over.
        if (dequeued == EAGAIN) {
            continue;
        }
        if (dequeued != 0) {
            // A camera pulled out answers ENODEV.
            return {Kind::Failed,
                    path_ + " stopped delivering: VIDIOC_DQBUF: " + ErrnoText(dequeued)};
        }
        // The index selects an entry of buffers_ in HandleBuffer, so one beyond the end has to be
        // stopped here.
        if (buffer.index >= buffers_.size()) {
            return {Kind::Failed, path_ + " returned an unknown buffer (VIDIOC_DQBUF)"};
        }
        if (HandleBuffer(buffer, deliver)) {
            // The clock is read again after the callback, so the time spent on a slow frame does
            // not count as silence of the camera.
            lastFrameUs = clock_->NowUs();
        }
        // From here on the driver may overwrite the picture, so the pointer given to the callback
        // is good only during that call. Skipped and broken frames go back too, or the driver
        // would run out of buffers.
        if (const int error = device_->Ioctl(VIDIOC_QBUF, &buffer); error != 0) {
            return {Kind::Failed,
                    path_ + " refused a buffer back: VIDIOC_QBUF: " + ErrnoText(error)};
        }
    }
    return {};
}

// The order is fixed: stop the stream so that the driver no longer writes, release the buffers,
// then close the node they belong to. Each step is guarded by its own state, so a second call or
// one after a half-finished Open is harmless.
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
