#include "media/jpeg_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "platform/file_handle.h"

namespace {

// libjpeg reports errors through error_exit, which must not return. It jumps back to the
// recovery point in CompressRows; a failed picture is only a missing file.
struct JpegErrorManager {
    jpeg_error_mgr standard;
    std::jmp_buf recovery;
};

void ExitToRecovery(j_common_ptr info) {
    auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
    std::longjmp(manager->recovery, 1);
}

// How the rows to compress lie in memory.
struct RowLayout {
    J_COLOR_SPACE colorSpace = JCS_RGB;  // JCS_RGB or JCS_EXT_BGR
    bool bottomUp = false;               // the last row in memory is the top of the picture
};

// Only plain locals live here: longjmp skips destructors. True when libjpeg finished the
// file without an error.
bool CompressRows(FILE* file, const uint8_t* pixels, int width, int height, int quality,
                  RowLayout layout) {
    jpeg_compress_struct info{};
    JpegErrorManager errors{};
    info.err = jpeg_std_error(&errors.standard);
    errors.standard.error_exit = ExitToRecovery;
    if (setjmp(errors.recovery) != 0) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    // libjpeg-turbo reads blue-green-red rows itself: no copy, no swap; the same colour
    // conversion, so the same file as from the rows turned to red-green-blue.
    info.in_color_space = layout.colorSpace;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    while (info.next_scanline < info.image_height) {
        const JDIMENSION row =
            layout.bottomUp ? info.image_height - 1 - info.next_scanline : info.next_scanline;
        // libjpeg's interface takes non-const rows but only reads them.
        JSAMPROW rowPointer = const_cast<JSAMPLE*>(pixels + row * rowBytes);
        jpeg_write_scanlines(&info, &rowPointer, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

bool WriteJpeg(const char* path, const uint8_t* pixels, int width, int height, int quality,
               RowLayout layout) {
    if (path == nullptr || pixels == nullptr || width <= 0 || height <= 0) {
        return false;
    }
    // Pictures of someone's home are for the owner only, also one written over an older file.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    FileHandle file(::fdopen(fd, "wb"));
    if (!file) {
        ::close(fd);
        return false;
    }
    ::fchmod(fd, 0600);
    const bool compressed = CompressRows(file.get(), pixels, width, height, quality, layout);
    // The last bytes may only reach the disk at close; a failed close is a failed write.
    const bool closed = std::fclose(file.release()) == 0;
    if (!compressed || !closed) {
        std::remove(path);
        return false;
    }
    return true;
}

}  // namespace

std::string PicturePath(int number, const std::string& folder) {
    char name[16];
    std::snprintf(name, sizeof name, "%.2d.jpg", number);
    std::string path = folder + name;
    if (path.size() + 1 > kPicturePathCapacity) {
        return {};
    }
    return path;
}

bool SavePicture(int number, const std::string& folder, const uint8_t* pixels, bool bottomUp) {
    if (pixels == nullptr) {
        return false;
    }
    const std::string path = PicturePath(number, folder);
    if (path.empty()) {
        return false;
    }
    return WriteJpeg(path.c_str(), pixels, kFrameWidth, kFrameHeight, kPictureQuality,
                     RowLayout{JCS_EXT_BGR, bottomUp});
}

bool WriteJpegFile(const char* path, const uint8_t* pixels, int width, int height, int quality) {
    return WriteJpeg(path, pixels, width, height, quality, RowLayout{JCS_RGB, false});
}

bool SwapRedBlue(uint8_t* buffer, int width, int height) {
    if (buffer == nullptr) {
        return false;
    }
    const size_t pixels =
        static_cast<size_t>(width > 0 ? width : 0) * static_cast<size_t>(height > 0 ? height : 0);
    for (size_t i = 0; i < pixels; ++i) {
        uint8_t first = buffer[i * 3];
        buffer[i * 3] = buffer[i * 3 + 2];
        buffer[i * 3 + 2] = first;
    }
    return true;
}
