#include "capture/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/log.h"

namespace {

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

FileFrameSource::FileFrameSource(std::string path, std::shared_ptr<CaptureClock> clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

SourceFailure FileFrameSource::Open() {
    if (EndsWith(path_, ".yuy2")) {
        frameBytes_ = kFrameYuy2Bytes;
        frameHeader_ = FrameHeader::Yuy2();
    } else if (EndsWith(path_, ".bgr")) {
        frameBytes_ = kFrameBgrBytes;
        frameHeader_ = FrameHeader::Bgr24(true);
    } else {
        return SourceFailure::NoDevice;
    }
    file_.Reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!file_.Valid() || ::fstat(file_.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size < static_cast<off_t>(frameBytes_)) {
        file_.Reset();
        return SourceFailure::NoDevice;
    }
    offset_ = 0;
    frame_ = std::make_unique_for_overwrite<uint8_t[]>(frameBytes_);
    return SourceFailure::None;
}

std::string FileFrameSource::Description() const {
    return "file " + path_ + ": " + (frameHeader_.IsYuy2() ? "YUY2" : "BGR24 bottom-up") +
           " 176x144, direct";
}

namespace {

// The whole frame at offset, or false. A read cut short (by a signal) is continued.
bool ReadWhole(int fd, uint8_t* frame, uint32_t frameBytes, off_t offset) {
    uint32_t done = 0;
    while (done < frameBytes) {
        const ssize_t got = ::pread(fd, frame + done, frameBytes - done, offset + done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<uint32_t>(got);
    }
    return true;
}

}  // namespace

bool FileFrameSource::ReadFrame() {
    if (!ReadWhole(file_.Get(), frame_.get(), frameBytes_, offset_)) {
        // End of the file, or a part frame before it: start over.
        offset_ = 0;
        if (!ReadWhole(file_.Get(), frame_.get(), frameBytes_, offset_)) {
            return false;
        }
    }
    offset_ += frameBytes_;
    return true;
}

void FileFrameSource::Run(std::stop_token stop, const FrameCallback& deliver) {
    if (!file_.Valid()) {
        return;
    }
    RunPaced(*clock_, stop, [&] {
        // A file that shrank below one frame while playing ends the stream.
        if (!ReadFrame()) {
            Log(LogLevel::Error, "capture", "%s can no longer be read", path_.c_str());
            return false;
        }
        deliver(frame_.get(), frameBytes_);
        return true;
    });
}
