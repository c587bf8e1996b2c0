#include "capture/file_source.h"

#include <sys/stat.h>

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
    file_.reset(std::fopen(path_.c_str(), "rb"));
    struct stat status {};
    if (!file_ || ::fstat(fileno(file_.get()), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size < static_cast<off_t>(frameBytes_)) {
        file_.reset();
        return SourceFailure::NoDevice;
    }
    frame_ = std::make_unique<uint8_t[]>(frameBytes_);
    return SourceFailure::None;
}

std::string FileFrameSource::Description() const {
    return "file " + path_ + ": " + (frameHeader_.IsYuy2() ? "YUY2" : "BGR24 bottom-up") +
           " 176x144, direct";
}

bool FileFrameSource::ReadFrame() {
    if (std::fread(frame_.get(), 1, frameBytes_, file_.get()) == frameBytes_) {
        return true;
    }
    // End of the file, or a part frame before it: start over.
    std::clearerr(file_.get());
    if (std::fseek(file_.get(), 0, SEEK_SET) != 0) {
        return false;
    }
    return std::fread(frame_.get(), 1, frameBytes_, file_.get()) == frameBytes_;
}

void FileFrameSource::Run(std::stop_token stop, const FrameCallback& deliver) {
    if (!file_) {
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
