#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "capture/frame_source.h"
#include "platform/file_handle.h"

// A file mapped read-only. Where the file shrinks under the mapping, a read of a page past its
// new end does not raise SIGBUS: that page reads as zeros from then on and Lost() turns true.
class GuardedFileMapping {
  public:
    GuardedFileMapping() = default;
    ~GuardedFileMapping() { Reset(); }
    GuardedFileMapping(const GuardedFileMapping&) = delete;
    GuardedFileMapping& operator=(const GuardedFileMapping&) = delete;

    // Maps the first `bytes` of fd (more than 0), in place of any earlier mapping. 0, or the
    // errno of the failure (the mapping is empty then).
    int Map(int fd, size_t bytes);
    const uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }
    // Whether a read faulted since Map: some of the bytes were cut off the file.
    bool Lost() const;
    // Unmaps; any number of calls.
    void Reset();

  private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    int guard_ = -1;  // its entry in the fault handler's table
};

// Raw frames back to back in a file, YUY2 frames (".yuy2") or bottom-up BGR frames (".bgr"),
// played in a loop: 176 x 144 at five a second, as such files always played, or of the size
// that follows the name as "@WIDTHxHEIGHT" (file:PATH@640x480) at the capture rate. A part frame at
// the end is skipped. Frames are delivered straight from the mapped file, as a camera delivers them
// from its driver's buffers.
class FileFrameSource : public FrameSource {
  public:
    // spec: what follows "file:", the path and perhaps "@WIDTHxHEIGHT".
    FileFrameSource(std::string spec, std::shared_ptr<CaptureClock> clock, int rate = 5);
    // NoDevice when the file is missing, not a regular file, of an unknown kind or size,
    // shorter than one frame, or cannot be mapped; FailureReason says which.
    SourceFailure Open();

    const SourceFormat& Format() const override { return format_; }
    std::string Description() const override;
    bool BeginStreaming() override { return file_.Valid() && mapping_.Data() != nullptr; }
    StreamEnd Run(std::stop_token stop, const FrameCallback& deliver) override;
    void EndStreaming() override;

    // Frames a second.
    int Rate() const;
    static constexpr int kUnsizedFileRate = 5;

  private:
    // The next frame, or null when the file no longer holds one.
    const uint8_t* NextFrame();
    // Maps the file anew when its size changed, or always when remap; false when it no longer
    // holds a frame.
    bool FollowFileSize(bool remap);

    std::string spec_;
    std::string path_;
    std::shared_ptr<CaptureClock> clock_;
    int rate_;
    bool sized_ = false;  // the name came with "@WIDTHxHEIGHT"
    SourceFormat format_;
    uint32_t frameBytes_ = 0;
    UniqueFd file_;
    // The file's size is looked at (one system call) only when the loop wraps or a read found
    // pages cut off.
    GuardedFileMapping mapping_;
    size_t offset_ = 0;
};
