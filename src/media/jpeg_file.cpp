#include "media/jpeg_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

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

// Compressed bytes go out through one buffer: a picture of the camera's size is one write.
// A failed send is remembered and the rest dropped.
struct OutputBuffer {
    jpeg_destination_mgr manager;
    bool (*send)(void* target, const JOCTET* bytes, size_t count);
    void* target;
    bool failed;
    JOCTET buffer[32768];
};

void SendBuffered(OutputBuffer& output, size_t bytes) {
    if (bytes > 0 && !output.failed && !output.send(output.target, output.buffer, bytes)) {
        output.failed = true;
    }
}

void StartBuffer(j_compress_ptr info) {
    auto* output = reinterpret_cast<OutputBuffer*>(info->dest);
    output->manager.next_output_byte = output->buffer;
    output->manager.free_in_buffer = sizeof output->buffer;
}

boolean EmptyBuffer(j_compress_ptr info) {
    auto* output = reinterpret_cast<OutputBuffer*>(info->dest);
    SendBuffered(*output, sizeof output->buffer);
    StartBuffer(info);
    return TRUE;
}

void FinishBuffer(j_compress_ptr info) {
    auto* output = reinterpret_cast<OutputBuffer*>(info->dest);
    SendBuffered(*output, sizeof output->buffer - output->manager.free_in_buffer);
}

bool AppendToVector(void* target, const JOCTET* bytes, size_t count) {
    try {
        auto* out = static_cast<std::vector<uint8_t>*>(target);
        out->insert(out->end(), bytes, bytes + count);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// A failure is told by the return value; libjpeg's own messages stay off stderr.
void StayQuiet(j_common_ptr) {}

// Only plain locals live here: longjmp skips destructors. True when libjpeg finished the
// picture without an error and every byte was sent.
bool CompressRows(bool (*send)(void*, const JOCTET*, size_t), void* target, const uint8_t* pixels,
                  int width, int height, int quality, RowLayout layout) {
    jpeg_compress_struct info{};
    JpegErrorManager errors{};
    OutputBuffer output;
    output.manager.init_destination = StartBuffer;
    output.manager.empty_output_buffer = EmptyBuffer;
    output.manager.term_destination = FinishBuffer;
    output.send = send;
    output.target = target;
    output.failed = false;
    info.err = jpeg_std_error(&errors.standard);
    errors.standard.error_exit = ExitToRecovery;
    errors.standard.output_message = StayQuiet;
    if (setjmp(errors.recovery) != 0) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    info.dest = &output.manager;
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
    // Sixteen rows a call: one band of the encoder's blocks.
    JSAMPROW rows[16];
    while (info.next_scanline < info.image_height) {
        const JDIMENSION count = std::min<JDIMENSION>(16, info.image_height - info.next_scanline);
        for (JDIMENSION i = 0; i < count; ++i) {
            const JDIMENSION line = info.next_scanline + i;
            const JDIMENSION row = layout.bottomUp ? info.image_height - 1 - line : line;
            // libjpeg's interface takes non-const rows but only reads them.
            rows[i] = const_cast<JSAMPLE*>(pixels + row * rowBytes);
        }
        jpeg_write_scanlines(&info, rows, count);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return !output.failed;
}

// The picture file at path, opened for writing from its start. Pictures of someone's home are
// for the owner only: a file of this user's own, with no other name and no access for others,
// is written over in place (the cheapest way: its pages and blocks are there already, and it
// is not emptied first, which some file systems answer by writing the file out at close).
// Anything else at the name (a link, a file shared with another name or another user, one
// others may read, a pipe) goes, and a new file for the owner only takes its place. oldSize
// is what the file held before (0 for a new one).
int OpenPictureFile(const char* path, off_t& oldSize) {
    oldSize = 0;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
        struct stat status {};
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink == 1 &&
            status.st_uid == ::geteuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
            oldSize = status.st_size;
            return fd;
        }
        ::close(fd);
    }
    if (::unlink(path) != 0 && errno != ENOENT) {
        return -1;
    }
    return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

// A picture file being written; what went out is counted, so that an older, longer picture's
// tail can be cut off.
struct CountedFile {
    int fd = -1;
    off_t written = 0;
};

bool WriteToCountedFile(void* target, const JOCTET* bytes, size_t count) {
    auto* file = static_cast<CountedFile*>(target);
    while (count > 0) {
        const ssize_t written = ::write(file->fd, bytes, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        count -= static_cast<size_t>(written);
        file->written += written;
    }
    return true;
}

bool WriteJpeg(const char* path, const uint8_t* pixels, int width, int height, int quality,
               RowLayout layout) {
    if (path == nullptr || pixels == nullptr || width <= 0 || height <= 0) {
        return false;
    }
    off_t oldSize = 0;
    CountedFile file;
    file.fd = OpenPictureFile(path, oldSize);
    if (file.fd < 0) {
        return false;
    }
    const bool compressed =
        CompressRows(WriteToCountedFile, &file, pixels, width, height, quality, layout) &&
        (file.written >= oldSize || ::ftruncate(file.fd, file.written) == 0);
    // A failed close is a failed write (some file systems report errors only there).
    const bool closed = ::close(file.fd) == 0;
    if (!compressed || !closed) {
        ::unlink(path);
        return false;
    }
    return true;
}

}  // namespace

std::string PicturePath(int number, const std::string& folder) {
    char name[16];
    const int written = std::snprintf(name, sizeof name, "%.2d.jpg", number);
    if (written < 0 || static_cast<size_t>(written) >= sizeof name) {
        return {};
    }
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

bool SaveFullPicture(int number, const std::string& folder, const uint8_t* pixels, int width,
                     int height, bool bottomUp) {
    if (pixels == nullptr || width <= 0 || height <= 0) {
        return false;
    }
    const std::string path = PicturePath(number, folder);
    if (path.empty()) {
        return false;
    }
    return WriteJpeg(path.c_str(), pixels, width, height, kFullPictureQuality,
                     RowLayout{JCS_EXT_BGR, bottomUp});
}

bool WriteJpegFile(const char* path, const uint8_t* pixels, int width, int height, int quality) {
    return WriteJpeg(path, pixels, width, height, quality, RowLayout{JCS_RGB, false});
}

bool CompressJpeg(const uint8_t* pixels, int width, int height, int quality,
                  std::vector<uint8_t>& out) {
    out.clear();
    if (pixels == nullptr || width <= 0 || height <= 0) {
        return false;
    }
    const bool done = CompressRows(AppendToVector, &out, pixels, width, height, quality,
                                   RowLayout{JCS_RGB, false});
    if (!done) {
        out.clear();
    }
    return done && !out.empty();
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
