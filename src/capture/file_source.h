#pragma once

#include <sys/types.h>

#include <memory>

#include "capture/frame_source.h"
#include "platform/file_handle.h"

// Raw frames back to back in a file, 50688-byte YUY2 frames (".yuy2") or 76032-byte
// bottom-up BGR frames (".bgr"), played five a second in a loop. A part frame at the end is
// skipped.
class FileFrameSource : public FrameSource {
  public:
    FileFrameSource(std::string path, std::shared_ptr<CaptureClock> clock);
    // NoDevice when the file is missing, not a regular file, of an unknown kind, or shorter
    // than one frame; FailureReason says which.
    SourceFailure Open();

    const FrameHeader& header() const override { return frameHeader_; }
    std::string Description() const override;
    bool BeginStreaming() override { return file_.Valid(); }
    StreamEnd Run(std::stop_token stop, const FrameCallback& deliver) override;
    void EndStreaming() override { file_.Reset(); }

  private:
    bool ReadFrame();

    std::string path_;
    std::shared_ptr<CaptureClock> clock_;
    FrameHeader frameHeader_;
    uint32_t frameBytes_ = 0;
    // Read with pread at offset_: one system call a frame.
    UniqueFd file_;
    off_t offset_ = 0;
    std::unique_ptr<uint8_t[]> frame_;
};
