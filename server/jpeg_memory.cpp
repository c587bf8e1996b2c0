#include "jpeg_memory.h"

// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstdlib>

namespace {

struct JpegErrorManager {
    jpeg_error_mgr standard;
    std::jmp_buf recovery;
};

void ExitToRecovery(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrorManager*>(info->err)->recovery, 1);
}

void StayQuiet(j_common_ptr) {}

// Only plain locals here: longjmp skips destructors. The buffer libjpeg grows with malloc is
// handed back in *buffer (also after a failure, to be freed by the caller).
bool CompressToMemory(const uint8_t* rgb, int width, int height, int quality,
                      unsigned char** buffer, unsigned long* size) {
    jpeg_compress_struct info{};
    JpegErrorManager errors{};
    info.err = jpeg_std_error(&errors.standard);
    errors.standard.error_exit = ExitToRecovery;
    errors.standard.output_message = StayQuiet;
    if (setjmp(errors.recovery) != 0) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, buffer, size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    while (info.next_scanline < info.image_height) {
        // libjpeg's interface takes non-const rows but only reads them.
        JSAMPROW row = const_cast<JSAMPLE*>(rgb + info.next_scanline * rowBytes);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

}  // namespace

bool EncodeJpeg(const uint8_t* rgb, int width, int height, int quality, std::vector<uint8_t>& out) {
    out.clear();
    if (rgb == nullptr || width <= 0 || height <= 0) {
        return false;
    }
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const bool done = CompressToMemory(rgb, width, height, quality, &buffer, &size);
    if (done && buffer != nullptr) {
        out.assign(buffer, buffer + size);
    }
    std::free(buffer);
    return done && !out.empty();
}
