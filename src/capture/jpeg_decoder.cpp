/*
 * Decodes one JPEG at a time through TurboJPEG into planes that lie one after another in a single
 * buffer. Init must succeed before Decode, which reads the header, checks colour form and size,
 * lays out the planes and only then decodes. Each decode reuses the buffer and the returned frame,
 * and another Init replaces the buffer, so earlier frames must be done with by then.
 */
#include "capture/jpeg_decoder.h"

#include <turbojpeg.h>

#include <new>

namespace {

bool LayoutOf(int subsampling, PixelLayout& layout) {
    switch (subsampling) {
        case TJSAMP_444:
            layout = PixelLayout::Yuv444;
            return true;
        case TJSAMP_422:
            layout = PixelLayout::Yuv422;
            return true;
        case TJSAMP_420:
            layout = PixelLayout::Yuv420;
            return true;
        case TJSAMP_440:
            layout = PixelLayout::Yuv440;
            return true;
        case TJSAMP_411:
            layout = PixelLayout::Yuv411;
            return true;
        case TJSAMP_GRAY:
            layout = PixelLayout::Gray;
            return true;
        default:
            return false;
    }
}

}  // namespace

JpegDecoder::JpegDecoder() = default;

JpegDecoder::~JpegDecoder() {
    if (handle_ != nullptr) {
        tjDestroy(handle_);
    }
}

bool JpegDecoder::Init(int maxWidth, int maxHeight) {
    // A repeated Init, as for a new source format, keeps the handle and replaces only the buffer.
    if (handle_ == nullptr) {
        handle_ = tjInitDecompress();
        if (handle_ == nullptr) {
            why_ = "the JPEG library cannot start a decoder";
            return false;
        }
    }
    // Room for three full planes: whatever the subsampling, the planes fit.
    const size_t bytes = MostPackedBytes(maxWidth, maxHeight);
    if (bytes == 0) {
        why_ = "no picture size for the JPEG decoder";
        return false;
    }
    planes_.reset(new (std::nothrow) uint8_t[bytes]);
    // A failed allocation has already released the old buffer, and Decode then refuses to run
    // because planes_ is null.
    if (!planes_) {
        why_ = "no memory for the JPEG decoder";
        return false;
    }
    planesBytes_ = bytes;
    maxWidth_ = maxWidth;
    maxHeight_ = maxHeight;
    return true;
}

const FullFrame* JpegDecoder::Decode(const uint8_t* data, size_t length) {
    if (handle_ == nullptr || !planes_) {
        why_ = "the JPEG decoder is not ready";
        return nullptr;
    }
    if (data == nullptr || length == 0) {
        why_ = "an empty JPEG frame";
        return nullptr;
    }
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    // The library's interface takes non-const bytes but only reads them.
    auto* jpeg = const_cast<unsigned char*>(data);
    if (tjDecompressHeader3(handle_, jpeg, length, &width, &height, &subsampling, &colorspace) !=
        0) {
        why_ = std::string("a JPEG frame could not be read: ") + tjGetErrorStr2(handle_);
        return nullptr;
    }
    PixelLayout layout = PixelLayout::Yuv420;
    // CMYK and YCCK carry four components, so they are refused by colour space even when their
    // subsampling has a layout.
    if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK || !LayoutOf(subsampling, layout)) {
        why_ = "a JPEG frame in a colour form without YUV planes";
        return nullptr;
    }
    if (width <= 0 || height <= 0 || width > maxWidth_ || height > maxHeight_) {
        why_ = "a JPEG frame of " + std::to_string(width) + "x" + std::to_string(height) +
               ", larger than the camera's " + std::to_string(maxWidth_) + "x" +
               std::to_string(maxHeight_);
        return nullptr;
    }
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    size_t used = 0;
    const int count = PlaneCount(layout);
    // Only positions are worked out here; nothing is written before the total is checked. At
    // 4:2:0, 640x480 takes 307200 bytes plus twice 76800, or 460800. A width of 641 is padded to a
    // stride of 642, with 321 for each chroma plane.
    for (int plane = 0; plane < count; ++plane) {
        // The library pads planes to whole blocks of its subsampling.
        strides[plane] = tjPlaneWidth(plane, width, subsampling);
        const int rows = tjPlaneHeight(plane, height, subsampling);
        if (strides[plane] <= 0 || rows <= 0) {
            why_ = "a JPEG frame with planes of no size";
            return nullptr;
        }
        planes[plane] = planes_.get() + used;
        used += static_cast<size_t>(strides[plane]) * static_cast<size_t>(rows);
    }
    // Padding can push a plane past width times height, so the sum is checked as well as the
    // sides.
    if (used > planesBytes_) {
        why_ = "a JPEG frame whose planes do not fit";
        return nullptr;
    }
    // The faster of the library's transforms: a camera frame, not an archive picture.
    if (tjDecompressToYUVPlanes(handle_, jpeg, length, planes, width, strides, height,
                                TJFLAG_FASTDCT) != 0) {
        why_ = std::string("a JPEG frame could not be decoded: ") + tjGetErrorStr2(handle_);
        return nullptr;
    }
    // Filled in only after a successful decode, with the picture's true size; the padding shows
    // only in the strides.
    frame_ = FullFrame{};
    frame_.layout = layout;
    frame_.width = width;
    frame_.height = height;
    for (int plane = 0; plane < count; ++plane) {
        frame_.planes[static_cast<size_t>(plane)] = planes[plane];
        frame_.strides[static_cast<size_t>(plane)] = strides[plane];
    }
    // JPEG samples use all of 0 to 255, not the narrower video range, and a reader needs to know
    // this to get the contrast right.
    frame_.fullRange = true;
    return &frame_;
}
