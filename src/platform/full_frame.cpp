/*
 * Works out how a camera frame's planes lie in memory for each PixelLayout, and copies or views
 * frames accordingly. PlaneCount, PlaneWidthBytes and PlaneHeight hold the rules per layout;
 * PackedBytes sums over them, CopyPacked writes by them and PackedFrame finds the planes again by
 * the same ones, so the three agree on where each byte lies. No state is kept and no pixels are
 * owned: a view points into the buffer it was given, which must outlive it.
 */
#include "platform/full_frame.h"

#include <cstring>

namespace {

// How much smaller the chroma planes are: across and down, as shifts.
struct Subsampling {
    int across = 0;
    int down = 0;
};

Subsampling ChromaOf(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::Yuv420:
            return {1, 1};
        case PixelLayout::Yuv422:
            return {1, 0};
        case PixelLayout::Yuv440:
            return {0, 1};
        case PixelLayout::Yuv411:
            return {2, 0};
        default:
            // Yuv444 lands here with full-size chroma.
            return {0, 0};
    }
}

int RoundedUpShift(int value, int shift) {
    // Rounding up keeps the last chroma column or row of an odd size: 5 with shift 1 gives (5 + 1)
    // >> 1 = 3, where a plain shift would give 2.
    return (value + (1 << shift) - 1) >> shift;
}

}  // namespace

int PlaneCount(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::Yuy2:
        case PixelLayout::Bgr24:
        case PixelLayout::Gray:
            return 1;
        default:
            return 3;
    }
}

int PlaneWidthBytes(PixelLayout layout, int plane, int width) {
    if (layout == PixelLayout::Yuy2) {
        return plane == 0 ? width * 2 : 0;
    }
    if (layout == PixelLayout::Bgr24) {
        return plane == 0 ? width * 3 : 0;
    }
    if (plane >= PlaneCount(layout)) {
        return 0;
    }
    return plane == 0 ? width : RoundedUpShift(width, ChromaOf(layout).across);
}

int PlaneHeight(PixelLayout layout, int plane, int height) {
    if (plane >= PlaneCount(layout)) {
        return 0;
    }
    return plane == 0 ? height : RoundedUpShift(height, ChromaOf(layout).down);
}

size_t PackedBytes(PixelLayout layout, int width, int height) {
    if (width <= 0 || height <= 0) {
        return 0;
    }
    size_t bytes = 0;
    for (int plane = 0; plane < PlaneCount(layout); ++plane) {
        bytes += static_cast<size_t>(PlaneWidthBytes(layout, plane, width)) *
                 static_cast<size_t>(PlaneHeight(layout, plane, height));
    }
    return bytes;
}

size_t MostPackedBytes(int width, int height) {
    // The cast comes first so that the whole product is worked out in size_t; int could overflow
    // on a huge frame.
    return width <= 0 || height <= 0 ? 0 : static_cast<size_t>(width) * height * 3;
}

void CopyPacked(const FullFrame& frame, uint8_t* destination) {
    for (int plane = 0; plane < PlaneCount(frame.layout); ++plane) {
        const auto rowBytes =
            static_cast<size_t>(PlaneWidthBytes(frame.layout, plane, frame.width));
        const int rows = PlaneHeight(frame.layout, plane, frame.height);
        const uint8_t* source = frame.planes[static_cast<size_t>(plane)];
        const int stride = frame.strides[static_cast<size_t>(plane)];
        // Rows without gaps go over in one copy. A negative stride turns into a huge size_t here,
        // so it takes the row loop, which steps in signed arithmetic.
        if (static_cast<size_t>(stride) == rowBytes) {
            std::memcpy(destination, source, rowBytes * static_cast<size_t>(rows));
            destination += rowBytes * static_cast<size_t>(rows);
            continue;
        }
        for (int row = 0; row < rows; ++row, destination += rowBytes) {
            std::memcpy(destination, source + static_cast<ptrdiff_t>(row) * stride, rowBytes);
        }
    }
}

FullFrame PackedFrame(PixelLayout layout, int width, int height, const uint8_t* packed,
                      bool bottomUp) {
    FullFrame view;
    view.layout = layout;
    view.width = width;
    view.height = height;
    view.bottomUp = bottomUp && layout == PixelLayout::Bgr24;
    for (int plane = 0; plane < PlaneCount(layout); ++plane) {
        const int rowBytes = PlaneWidthBytes(layout, plane, width);
        view.planes[static_cast<size_t>(plane)] = packed;
        view.strides[static_cast<size_t>(plane)] = rowBytes;
        // For Yuv420 at 176 x 144 the Y plane takes 25344 bytes, so U starts at 25344 and V at
        // 25344 + 88 * 72 = 31680.
        packed +=
            static_cast<size_t>(rowBytes) * static_cast<size_t>(PlaneHeight(layout, plane, height));
    }
    return view;
}

FullFrame PackedView(const FullFrame& like, const uint8_t* packed) {
    FullFrame view = PackedFrame(like.layout, like.width, like.height, packed, like.bottomUp);
    // PackedFrame knows only the geometry, so range and time are carried over here.
    view.fullRange = like.fullRange;
    view.captureTimeUs = like.captureTimeUs;
    return view;
}
