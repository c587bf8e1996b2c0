#include "capture/file_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

FileFrameSource::FileFrameSource(std::string path, std::shared_ptr<CaptureClock> clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

SourceFailure FileFrameSource::Open() {
    const std::string what = "camera file '" + path_ + "'";
    if (EndsWith(path_, ".yuy2")) {
        frameBytes_ = kFrameYuy2Bytes;
        frameHeader_ = FrameHeader::Yuy2();
    } else if (EndsWith(path_, ".bgr")) {
        frameBytes_ = kFrameBgrBytes;
        frameHeader_ = FrameHeader::Bgr24(true);
    } else {
        failureReason_ = what + " is of no known kind: its name must end in .yuy2 or .bgr";
        return SourceFailure::NoDevice;
    }
    file_.Reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file_.Valid()) {
        failureReason_ = what + " cannot be opened: " + std::strerror(errno);
        return SourceFailure::NoDevice;
    }
    struct stat status {};
    if (::fstat(file_.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        file_.Reset();
        failureReason_ = what + " is not a file";
        return SourceFailure::NoDevice;
    }
    if (status.st_size < static_cast<off_t>(frameBytes_)) {
        file_.Reset();
        failureReason_ = what + " holds " + std::to_string(status.st_size) +
                         " bytes, less than one frame of " + std::to_string(frameBytes_);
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

StreamEnd FileFrameSource::Run(std::stop_token stop, const FrameCallback& deliver) {
    if (!file_.Valid()) {
        return {StreamEnd::Kind::Failed, "camera file '" + path_ + "' is not open"};
    }
    StreamEnd end;
    RunPaced(*clock_, stop, [&] {
        // A file that shrank below one frame while playing ends the stream.
        if (!ReadFrame()) {
            end = {StreamEnd::Kind::Failed, "camera file '" + path_ + "' can no longer be read"};
            return false;
        }
        deliver(frame_.get(), frameBytes_);
        return true;
    });
    return end;
}
