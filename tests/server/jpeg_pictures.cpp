/*
 * Draws synthetic RGB pictures and compresses them to JPEG in memory, and decodes JPEG bytes back
 * to RGB pixels, both through libjpeg. Decoding is split in two: the outer function owns the
 * vector, and an inner one, which libjpeg errors may leave by longjmp, only writes into the room
 * it is given. Encoding keeps libjpeg's standard error handler, which ends the process, so only
 * decoding reports failure to its caller.
 */
#include "jpeg_pictures.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace {

// `base` has to stay the first member: libjpeg knows only its address, and JumpOnError casts that
// address back to the whole struct.
struct ErrorManager {
    jpeg_error_mgr base;
    jmp_buf jump;
};

void JumpOnError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// Plain locals only between setjmp and the end: a longjmp skips destructors.
bool Decode(const uint8_t* bytes, unsigned long length, uint8_t* pixels, size_t room, int* width,
            int* height, int* components) {
    jpeg_decompress_struct info;
    ErrorManager errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = JumpOnError;
    // setjmp gives 0 when called directly and 1 when JumpOnError jumps back here, so this branch
    // is the exit for any libjpeg error below.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes, length);
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    const size_t stride = static_cast<size_t>(info.output_width) * info.output_components;
    // Checked before the first row is written, so a picture that is too large is refused whole.
    if (stride * info.output_height > room) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    while (info.output_scanline < info.output_height) {
        // jpeg_read_scanlines advances output_scanline, which moves the row pointer and ends the
        // loop.
        JSAMPROW row = pixels + stride * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    *width = static_cast<int>(info.output_width);
    *height = static_cast<int>(info.output_height);
    *components = info.output_components;
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace

std::vector<uint8_t> MakeJpeg(int level, int width, int height) {
    const auto kWidth = static_cast<size_t>(width);
    const auto kHeight = static_cast<size_t>(height);
    std::vector<uint8_t> rgb(kWidth * kHeight * 3);
    for (size_t y = 0; y < kHeight; ++y) {
        for (size_t x = 0; x < kWidth; ++x) {
            uint8_t* pixel = &rgb[(y * kWidth + x) * 3];
            // Red is the level itself, so the top left pixel tells pictures apart; green is a ramp
            // that wraps, for level 200 at x = 56.
            pixel[0] = static_cast<uint8_t>(level);
            pixel[1] = static_cast<uint8_t>((x + level) % 256);
            pixel[2] = static_cast<uint8_t>((y * 2) % 256);
        }
    }
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long outLength = 0;
    jpeg_mem_dest(&info, &out, &outLength);
    info.image_width = static_cast<JDIMENSION>(kWidth);
    info.image_height = static_cast<JDIMENSION>(kHeight);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 60, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = &rgb[size_t{info.next_scanline} * kWidth * 3];
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<uint8_t> bytes(out, out + outLength);
    jpeg_destroy_compress(&info);
    // jpeg_mem_dest allocated this buffer with malloc and leaves it to the caller, so it is freed
    // after the copy.
    std::free(out);
    return bytes;
}

std::optional<DecodedJpeg> DecodeJpegBytes(const std::vector<uint8_t>& bytes) {
    DecodedJpeg picture;
    // 3145728 bytes, exactly enough for 1024 x 1024 pixels of three components; trimmed below once
    // the real size is known.
    picture.pixels.resize(4096 * 4096 * 3 / 16);
    if (bytes.empty() ||
        !Decode(bytes.data(), bytes.size(), picture.pixels.data(), picture.pixels.size(),
                &picture.width, &picture.height, &picture.components)) {
        return std::nullopt;
    }
    picture.pixels.resize(static_cast<size_t>(picture.width) * picture.height * picture.components);
    return picture;
}
