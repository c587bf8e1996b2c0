#include "capture/file_source.h"

#include <sys/stat.h>

#include <cstdio>
#include <utility>

namespace {

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

FileFrameSource::FileFrameSource(std::string path, std::shared_ptr<CaptureClock> clock)
    : path(std::move(path)), clock(std::move(clock)) {}

SourceFailure FileFrameSource::Open() {
    if (EndsWith(path, ".yuy2")) {
        frameBytes = kFrameYuy2Bytes;
        frameHeader = FrameHeader::Yuy2();
    } else if (EndsWith(path, ".bgr")) {
        frameBytes = kFrameBgrBytes;
        frameHeader = FrameHeader::Bgr24(true);
    } else {
        return SourceFailure::NoDevice;
    }
    file.reset(std::fopen(path.c_str(), "rb"));
    struct stat status {};
    if (!file || ::fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size < static_cast<off_t>(frameBytes)) {
        file.reset();
        return SourceFailure::NoDevice;
    }
    frame = std::make_unique<uint8_t[]>(frameBytes);
    return SourceFailure::None;
}

std::string FileFrameSource::Description() const {
    return "file " + path + ": " + (frameHeader.IsYuy2() ? "YUY2" : "BGR24 bottom-up") +
           " 176x144, direct";
}

bool FileFrameSource::ReadFrame() {
    if (std::fread(frame.get(), 1, frameBytes, file.get()) == frameBytes) {
        return true;
    }
    // End of the file, or a part frame before it: start over.
    std::clearerr(file.get());
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
        return false;
    }
    return std::fread(frame.get(), 1, frameBytes, file.get()) == frameBytes;
}

void FileFrameSource::Run(std::stop_token stop, const FrameCallback& deliver) {
    if (!file) {
        return;
    }
    RunPaced(*clock, stop, [&] {
        // A file that shrank below one frame while playing ends the stream.
        if (!ReadFrame()) {
            std::fprintf(stderr, "capture: %s can no longer be read\n", path.c_str());
            return false;
        }
        deliver(frame.get(), frameBytes);
        return true;
    });
}
