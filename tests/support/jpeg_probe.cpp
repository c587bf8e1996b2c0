/*
 * Decodes a JPEG with libjpeg into packed RGB rows and lets tests check its size, components,
 * frame type and average colours. ProbeJpeg finds the frame marker with its own walk, then has
 * DecodeRows fill a buffer of fixed capacity. A libjpeg error jumps back into DecodeRows and
 * becomes a 0 result, in which case the probe carries the marker but no pixels.
 */
#include "support/jpeg_probe.h"

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

struct ProbeErrors {
    // Must stay the first member: libjpeg keeps a pointer to it, which ProbeErrorExit casts back
    // to the whole struct.
    jpeg_error_mgr standard;
    std::jmp_buf recovery;
};

void ProbeErrorExit(j_common_ptr info) {
    // libjpeg does not expect error_exit to return, and its standard handler would end the test
    // process.
    std::longjmp(reinterpret_cast<ProbeErrors*>(info->err)->recovery, 1);
}

// Plain locals only: longjmp skips destructors. rows receives width*height*3 bytes.
int DecodeRows(const unsigned char* bytes, unsigned long size, unsigned char* rows,
               unsigned long capacity, int* width, int* height, int* components) {
    jpeg_decompress_struct info{};
    ProbeErrors errors{};
    info.err = jpeg_std_error(&errors.standard);
    errors.standard.error_exit = ProbeErrorExit;
    // Set before the decompressor is created, so errors from creation land here too; the zeroed
    // info lets the destroy call cope with that early state.
    if (setjmp(errors.recovery) != 0) {
        jpeg_destroy_decompress(&info);
        return 0;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes, size);
    jpeg_read_header(&info, TRUE);
    // Has to come after the header, which sets the default, and before the start. A greyscale
    // picture thus also yields three bytes per pixel, while components still reports 1.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    *width = static_cast<int>(info.output_width);
    *height = static_cast<int>(info.output_height);
    *components = info.num_components;
    const unsigned long rowBytes = info.output_width * 3ul;
    // Checked before any row is written: 1024 by 1024 fills ProbeJpeg's buffer exactly, and 1025
    // by 1024 is refused.
    if (rowBytes * info.output_height > capacity) {
        jpeg_destroy_decompress(&info);
        return 0;
    }
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = rows + info.output_scanline * rowBytes;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return 1;
}

// The start-of-frame marker, found by walking the marker segments up to the scan.
int FrameMarker(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) {
        return 0;
    }
    size_t at = 2;
    while (at + 4 <= bytes.size()) {
        if (bytes[at] != 0xFF) {
            return 0;
        }
        const int marker = bytes[at + 1];
        const size_t length = (static_cast<size_t>(bytes[at + 2]) << 8) | bytes[at + 3];
        // C4, C8 and CC lie within the range but do not start a frame. C0 is baseline and C2
        // progressive.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            return marker;
        }
        if (marker == 0xDA) {
            return 0;
        }
        // The length counts its own two bytes but not the marker's two: a length of 16 at offset 2
        // leads to offset 20.
        at += 2 + length;
    }
    return 0;
}

}  // namespace

double JpegProbe::MeanChannel(int channel, int firstRow, int endRow) const {
    return Mean(channel, 0, firstRow, width, endRow);
}

double JpegProbe::Mean(int channel, int x0, int y0, int x1, int y1) const {
    double sum = 0;
    size_t count = 0;
    for (int row = y0; row < y1; ++row) {
        for (int column = x0; column < x1; ++column) {
            // The end row and column are excluded, and the caller keeps the rectangle inside the
            // picture. At width 10, row 2, column 3, channel 1 is byte 70.
            sum += rgb[(static_cast<size_t>(row) * width + column) * 3 + channel];
            ++count;
        }
    }
    return count == 0 ? 0 : sum / static_cast<double>(count);
}

JpegProbe ProbeJpeg(const std::vector<uint8_t>& bytes) {
    JpegProbe probe;
    probe.frameMarker = FrameMarker(bytes);
    std::vector<uint8_t> rows(size_t{1024} * 1024 * 3);
    int width = 0;
    int height = 0;
    int components = 0;
    if (DecodeRows(bytes.data(), bytes.size(), rows.data(), rows.size(), &width, &height,
                   &components) == 0) {
        return probe;
    }
    probe.decoded = true;
    probe.width = width;
    probe.height = height;
    probe.components = components;
    // Cuts the buffer to the picture; the rows are already packed without padding, as Mean's
    // indexing requires.
    rows.resize(static_cast<size_t>(width) * height * 3);
    probe.rgb = std::move(rows);
    return probe;
}

JpegProbe ProbeJpegFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return JpegProbe{};
    }
    return ProbeJpeg(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {}));
}
