/*
 * Turns raw or JPEG frames into pictures of one fixed even size, and those into 176x144 pictures,
 * making new pixels only where the bytes do not already fit. Init sets the sizes and buffers and
 * SetSource the input form; both must succeed before Full, whose result is what Small takes. Full
 * returns a view of the caller's bytes, of the decoder's planes or of fitted_, so a frame lasts no
 * longer than the memory behind it. Failures leave their text in why_.
 */
#include "capture/frame_shaper.h"

#include <algorithm>
#include <new>

namespace {

constexpr int kSmallRowsYuy2 = kFrameWidth * 2;
constexpr int kSmallRowsBgr = kFrameWidth * 3;

// Clears the lowest bit, so 641 becomes 640; 1, 0 and negative values become 2.
int EvenDown(int value) {
    return std::max(2, value & ~1);
}

}  // namespace

FrameSize FitFullSize(FrameSize source, FrameSize capture) {
    if (source.width <= 0 || source.height <= 0) {
        return {EvenDown(capture.width), EvenDown(capture.height)};
    }
    // An odd side loses its last column or row before anything else.
    source = {EvenDown(source.width), EvenDown(source.height)};
    FrameSize fitted = source;
    // Only shrinks, never enlarges. A 1280x720 source with a 640x480 capture size gives factors
    // 0.5 and 0.67; the smaller one keeps both sides inside, for 640x360.
    if (source.width > capture.width || source.height > capture.height) {
        // The whole picture, shrunk by the side that is further over.
        const double scale = std::min(static_cast<double>(capture.width) / source.width,
                                      static_cast<double>(capture.height) / source.height);
        fitted = {static_cast<int>(source.width * scale), static_cast<int>(source.height * scale)};
    }
    // The casts cut off fractions, so a scaled side can come out odd or, for a very flat picture,
    // as 0; both are put right here.
    return {EvenDown(fitted.width), EvenDown(fitted.height)};
}

FrameShaper::FrameShaper() = default;
FrameShaper::~FrameShaper() = default;

bool FrameShaper::Init(FrameSize fullSize, const FrameHeader& small) {
    fullSize_ = {EvenDown(fullSize.width), EvenDown(fullSize.height)};
    small_ = small;
    fitted_.reset(new (std::nothrow)
                      uint8_t[PictureBytes(PictureForm::Yuy2, fullSize_.width, fullSize_.height) +
                              FrameScaler::kOverreach]);
    // Sized for three bytes a pixel, so the buffer holds a YUY2 picture too, whichever form small
    // asks for.
    smallPixels_.reset(new (std::nothrow) uint8_t[kFrameBgrBytes + FrameScaler::kOverreach]);
    if (!fitted_ || !smallPixels_) {
        why_ = "no memory for the frames";
        return false;
    }
    return true;
}

bool FrameShaper::SetSource(const SourceFormat& format) {
    source_ = format;
    if (format.width <= 0 || format.height <= 0) {
        why_ = "a picture of no size";
        return false;
    }
    // The limit on each side is the larger of the announced and the full size: 640x480 announced
    // with a full size of 1280x720 allows 1280x720. The stride is not looked at, since it
    // describes raw rows only.
    if (format.encoding == SourceEncoding::Jpeg) {
        // Each JPEG says its own size; one larger than the camera said it sends is refused.
        if (!decoder_.Init(std::max(format.width, fullSize_.width),
                           std::max(format.height, fullSize_.height))) {
            why_ = decoder_.Why();
            return false;
        }
        return true;
    }
    const int rowBytes = format.width * (format.encoding == SourceEncoding::Yuy2 ? 2 : 3);
    // Full computes its length check from this stride and height, so rows must not overlap: 640
    // pixels need at least 1280 bytes as YUY2 and 1920 as BGR. YUY2 stores pixels in pairs, hence
    // the least width of 2.
    if (format.stride < rowBytes || (format.encoding == SourceEncoding::Yuy2 && format.width < 2)) {
        why_ = "a picture of " + std::to_string(format.width) + "x" +
               std::to_string(format.height) + " with " + std::to_string(format.stride) +
               "-byte rows cannot be read";
        return false;
    }
    return true;
}

// Judges by the announced format, before any frame arrives. A 641x480 source matches a full size
// of 640x480; a side of 1 becomes 0 here, which no full size has, so such a picture is scaled.
bool FrameShaper::FullIsDirect() const {
    return source_.encoding != SourceEncoding::Jpeg && (source_.width & ~1) == fullSize_.width &&
           (source_.height & ~1) == fullSize_.height;
}

bool FrameShaper::SmallIsDirect() const {
    const bool yuy2 = source_.encoding == SourceEncoding::Yuy2;
    // Rows must also be packed, 352 bytes for YUY2 or 528 for BGR, because Small hands out one
    // unbroken span. Row direction matters for BGR only.
    return FullIsDirect() && source_.width == kFrameWidth && source_.height == kFrameHeight &&
           source_.encoding != SourceEncoding::Jpeg && yuy2 == small_.IsYuy2() &&
           source_.stride == (yuy2 ? kSmallRowsYuy2 : kSmallRowsBgr) &&
           (yuy2 || source_.bottomUp == small_.BottomUp());
}

const FullFrame* FrameShaper::Full(const uint8_t* data, size_t length) {
    if (data == nullptr) {
        why_ = "no frame";
        return nullptr;
    }
    FullFrame frame;
    if (source_.encoding == SourceEncoding::Jpeg) {
        const FullFrame* decoded = decoder_.Decode(data, length);
        if (decoded == nullptr) {
            why_ = decoder_.Why();
            return nullptr;
        }
        // Copies the description, not the pixels, so the trimming below leaves the decoder's own
        // frame as it was.
        frame = *decoded;
    } else {
        const bool yuy2 = source_.encoding == SourceEncoding::Yuy2;
        const size_t rowBytes = static_cast<size_t>(source_.width) * (yuy2 ? 2 : 3);
        // The last row need not be padded to the stride: 640x480 YUY2 with a stride of 1344 needs
        // 1344 * 479 + 1280 = 645056 bytes.
        const size_t needed =
            static_cast<size_t>(source_.stride) * static_cast<size_t>(source_.height - 1) +
            rowBytes;
        if (length < needed) {
            why_ = "a frame of " + std::to_string(length) + " bytes is shorter than the " +
                   std::to_string(needed) + " of a picture";
            return nullptr;
        }
        frame.layout = yuy2 ? PixelLayout::Yuy2 : PixelLayout::Bgr24;
        frame.width = source_.width;
        frame.height = source_.height;
        frame.planes[0] = data;
        frame.strides[0] = source_.stride;
        frame.bottomUp = !yuy2 && source_.bottomUp;
    }
    // An odd size loses its last column or row: a view still.
    const int evenWidth = frame.width & ~1;
    const int evenHeight = frame.height & ~1;
    // A column left out needs no pointer change, since it lies at the end of each row and the
    // stride steps over it.
    if (evenWidth == fullSize_.width && evenHeight == fullSize_.height) {
        if (frame.bottomUp && evenHeight != frame.height) {
            // Bottom-up rows: the row left out is the first in memory.
            frame.planes[0] += frame.strides[0];
        }
        frame.width = evenWidth;
        frame.height = evenHeight;
        frame_ = frame;
        return &frame_;
    }
    const PictureTarget target{PictureForm::Yuy2, fullSize_.width, fullSize_.height, fitted_.get(),
                               false};
    // The frame goes in with its sides untrimmed, so an odd last column or row still counts in the
    // scaled picture.
    if (!fitScaler_.Scale(frame, target)) {
        why_ = "a frame of " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
               " could not be scaled to " + std::to_string(fullSize_.width) + "x" +
               std::to_string(fullSize_.height);
        return nullptr;
    }
    // Starts afresh so that no plane or flag of an earlier frame, such as a decoded JPEG's, stays
    // behind.
    frame_ = FullFrame{};
    frame_.layout = PixelLayout::Yuy2;
    frame_.width = fullSize_.width;
    frame_.height = fullSize_.height;
    frame_.planes[0] = fitted_.get();
    frame_.strides[0] = fullSize_.width * 2;
    return &frame_;
}

// Tests the frame in hand rather than source_, so a picture Full has scaled into fitted_ can pass
// as well. The decoder's planar and gray layouts never do.
bool FrameShaper::IsSmallAsItIs(const FullFrame& full) const {
    if (full.width != kFrameWidth || full.height != kFrameHeight) {
        return false;
    }
    if (small_.IsYuy2()) {
        return full.layout == PixelLayout::Yuy2 && full.strides[0] == kSmallRowsYuy2;
    }
    return full.layout == PixelLayout::Bgr24 && full.strides[0] == kSmallRowsBgr &&
           full.bottomUp == small_.BottomUp();
}

// The span points into the frame's first plane or into smallPixels_, which the next scaled picture
// overwrites.
std::span<const uint8_t> FrameShaper::Small(const FullFrame& full) {
    if (IsSmallAsItIs(full)) {
        return {full.planes[0], small_.IsYuy2() ? kFrameYuy2Bytes : kFrameBgrBytes};
    }
    const PictureTarget target{small_.IsYuy2() ? PictureForm::Yuy2 : PictureForm::Bgr24,
                               kFrameWidth, kFrameHeight, smallPixels_.get(), small_.BottomUp()};
    if (!smallScaler_.Scale(full, target)) {
        why_ = "no 176x144 picture could be made of a frame";
        return {};
    }
    return {smallPixels_.get(), small_.IsYuy2() ? kFrameYuy2Bytes : kFrameBgrBytes};
}
