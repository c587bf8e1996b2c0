/*
 * Scales a frame into the caller's pixels through one cached swscale context. Scale turns both
 * layouts into library formats, renews the context when the shape differs, sets the source's
 * colour range, then feeds the picture as two slices: the bulk straight from the frame, and the
 * rows last in memory from a copy in tail_. Context, shape, range and copy are kept between calls
 * without a lock, so calls on one object must not overlap.
 */
#include "media/frame_scaler.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

// The YUV layouts map to the plain formats, not the full-range YUVJ ones; Scale tells the context
// the range separately.
AVPixelFormat SourceFormat(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::Yuy2:
            return AV_PIX_FMT_YUYV422;
        case PixelLayout::Bgr24:
            return AV_PIX_FMT_BGR24;
        case PixelLayout::Yuv420:
            return AV_PIX_FMT_YUV420P;
        case PixelLayout::Yuv422:
            return AV_PIX_FMT_YUV422P;
        case PixelLayout::Yuv440:
            return AV_PIX_FMT_YUV440P;
        case PixelLayout::Yuv444:
            return AV_PIX_FMT_YUV444P;
        case PixelLayout::Yuv411:
            return AV_PIX_FMT_YUV411P;
        case PixelLayout::Gray:
            return AV_PIX_FMT_GRAY8;
    }
    return AV_PIX_FMT_NONE;
}

AVPixelFormat TargetFormat(PictureForm form) {
    switch (form) {
        case PictureForm::Yuy2:
            return AV_PIX_FMT_YUYV422;
        case PictureForm::Bgr24:
            return AV_PIX_FMT_BGR24;
        case PictureForm::Yuv420:
            return AV_PIX_FMT_YUV420P;
        case PictureForm::Xrgb32:
            // Blue, green, red, then 255 where the frame has no alpha.
            return AV_PIX_FMT_BGRA;
    }
    return AV_PIX_FMT_NONE;
}

}  // namespace

size_t PictureBytes(PictureForm form, int width, int height) {
    if (width <= 0 || height <= 0) {
        return 0;
    }
    // Widened before multiplying, so a large picture does not overflow int.
    const auto pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    switch (form) {
        case PictureForm::Yuy2:
            return pixels * 2;
        case PictureForm::Bgr24:
            return pixels * 3;
        case PictureForm::Yuv420:
            // Chroma sides round up, so odd sizes keep their last column and row: 5 x 3 gives 15 +
            // 2 * (3 * 2) = 27 bytes.
            return pixels + 2 * (static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2));
        case PictureForm::Xrgb32:
            return pixels * 4;
    }
    return 0;
}

FrameScaler::FrameScaler() = default;
FrameScaler::~FrameScaler() = default;

bool FrameScaler::Scale(const FullFrame& frame, const PictureTarget& target) {
    const AVPixelFormat source = SourceFormat(frame.layout);
    const AVPixelFormat destination = TargetFormat(target.form);
    // Refused before the cached context is touched, so a bad call does not cost the next good one
    // a new context.
    if (source == AV_PIX_FMT_NONE || destination == AV_PIX_FMT_NONE || frame.width <= 0 ||
        frame.height <= 0 || target.width <= 0 || target.height <= 0 || target.pixels == nullptr) {
        return false;
    }
    const Shape shape{frame.width, frame.height, source, target.width, target.height, destination};
    // The context is tested too: after a failed creation shape_ already holds the new shape, and
    // the null context makes the next call try again.
    const bool sameShape = context_ && shape == shape_;
    if (!sameShape) {
        context_.reset(sws_getContext(frame.width, frame.height, source, target.width,
                                      target.height, destination, SWS_AREA, nullptr, nullptr,
                                      nullptr));
        shape_ = shape;
    }
    SwsContext* context = context_.get();
    if (context == nullptr) {
        return false;
    }
    // JPEG's planes span 0..255; what is made is studio range where it is YUV.
    if (!sameShape || fullRange_ != frame.fullRange) {
        // A new context starts with the library's own range, so the range is set even when
        // fullRange_ already matches.
        int* inverseTable = nullptr;
        int* table = nullptr;
        int sourceRange = 0;
        int destinationRange = 0;
        int brightness = 0;
        int contrast = 0;
        int saturation = 0;
        // The current settings are read first because the setter takes them all at once; just the
        // source range is replaced.
        if (sws_getColorspaceDetails(context, &inverseTable, &sourceRange, &table,
                                     &destinationRange, &brightness, &contrast, &saturation) >= 0) {
            sws_setColorspaceDetails(context, inverseTable, frame.fullRange ? 1 : 0, table,
                                     destinationRange, brightness, contrast, saturation);
        }
        fullRange_ = frame.fullRange;
    }

    // The library's vector code reads a little past the end of a row. Within the frame that is
    // the next row; past the row that lies last in memory it may be past the buffer (a
    // driver's or a file's mapping ends right there). Those rows are scaled from a copy with
    // room after it, as the last slice (the first, where rows lie bottom-up).
    const bool bottomUp = frame.layout == PixelLayout::Bgr24 && frame.bottomUp;
    // A frame of one row has a tail of one; 480 rows give a tail of 2 and a rest of 478.
    const int tailRows = std::min(kTailRows, frame.height);
    const int planes = PlaneCount(frame.layout);
    size_t tailBytes = 0;
    for (int plane = 0; plane < planes; ++plane) {
        tailBytes += static_cast<size_t>(PlaneWidthBytes(frame.layout, plane, frame.width)) *
                     static_cast<size_t>(PlaneHeight(frame.layout, plane, tailRows));
    }
    // Grows when needed and does not shrink. The extra room follows the last plane's copy; an
    // overread in an earlier plane lands in the next one.
    if (tail_.size() < tailBytes + kOverreach) {
        tail_.resize(tailBytes + kOverreach);
    }
    const uint8_t* whole[4] = {nullptr, nullptr, nullptr, nullptr};
    int wholeStrides[4] = {0, 0, 0, 0};
    const uint8_t* tail[4] = {nullptr, nullptr, nullptr, nullptr};
    int tailStrides[4] = {0, 0, 0, 0};
    uint8_t* next = tail_.data();
    for (int plane = 0; plane < planes; ++plane) {
        const auto at = static_cast<size_t>(plane);
        const int rowBytes = PlaneWidthBytes(frame.layout, plane, frame.width);
        const int rows = PlaneHeight(frame.layout, plane, frame.height);
        const int copied = PlaneHeight(frame.layout, plane, tailRows);
        const uint8_t* bytes = frame.planes[at];
        const int stride = frame.strides[at];
        // The rows last in memory, in memory's order.
        for (int row = 0; row < copied; ++row) {
            // Rows are packed without the frame's stride padding. With 480 rows and 2 copied,
            // memory rows 478 and 479 become copy rows 0 and 1.
            std::memcpy(next + static_cast<size_t>(row) * rowBytes,
                        bytes + static_cast<ptrdiff_t>(rows - copied + row) * stride, rowBytes);
        }
        if (bottomUp) {
            // The top of the picture is the last row in memory: read upward.
            whole[at] = bytes + static_cast<ptrdiff_t>(rows - 1 - copied) * stride;
            // With 480 rows the tail supplies picture rows 0 and 1 (memory rows 479 and 478), so
            // this slice starts at memory row 477 and steps upward.
            wholeStrides[at] = -stride;
            tail[at] = next + static_cast<ptrdiff_t>(copied - 1) * rowBytes;
            tailStrides[at] = -rowBytes;
        } else {
            whole[at] = bytes;
            wholeStrides[at] = stride;
            tail[at] = next;
            tailStrides[at] = rowBytes;
        }
        next += static_cast<size_t>(rowBytes) * copied;
    }

    uint8_t* out[4] = {target.pixels, nullptr, nullptr, nullptr};
    int outStrides[4] = {0, 0, 0, 0};
    switch (target.form) {
        case PictureForm::Yuy2:
            outStrides[0] = target.width * 2;
            break;
        case PictureForm::Bgr24:
            outStrides[0] = target.width * 3;
            // Writing starts at the last row in memory and steps back: at 176 x 144 the stride is
            // 528 and the first row goes to byte 143 * 528 = 75504.
            if (target.bottomUp) {
                out[0] += static_cast<ptrdiff_t>(target.height - 1) * outStrides[0];
                outStrides[0] = -outStrides[0];
            }
            break;
        case PictureForm::Xrgb32:
            outStrides[0] = target.width * 4;
            break;
        case PictureForm::Yuv420: {
            // Must round as PictureBytes does, or the V plane would run past the size it reports.
            // At 176 x 144, U starts at byte 25344 and V at 31680.
            const int chromaWidth = (target.width + 1) / 2;
            const int chromaHeight = (target.height + 1) / 2;
            outStrides[0] = target.width;
            outStrides[1] = outStrides[2] = chromaWidth;
            out[1] = target.pixels + static_cast<size_t>(target.width) * target.height;
            out[2] = out[1] + static_cast<size_t>(chromaWidth) * chromaHeight;
            break;
        }
    }
    const int rest = frame.height - tailRows;
    // Counts finished output rows. The first slice can yield fewer than its share, since the
    // filter may wait for source rows of the second.
    int made = 0;
    if (bottomUp) {
        made += sws_scale(context, tail, tailStrides, 0, tailRows, out, outStrides);
        // A frame of one or two rows is all tail; the pointers in whole are then not used.
        if (rest > 0) {
            made += sws_scale(context, whole, wholeStrides, tailRows, rest, out, outStrides);
        }
    } else {
        // Slices must follow each other in picture order, so here the bulk goes first and the tail
        // closes the frame.
        if (rest > 0) {
            made += sws_scale(context, whole, wholeStrides, 0, rest, out, outStrides);
        }
        made += sws_scale(context, tail, tailStrides, rest, tailRows, out, outStrides);
    }
    // A failed slice adds a negative number or too few rows, so the sum misses the height; the
    // target may then be partly written.
    return made == target.height;
}
