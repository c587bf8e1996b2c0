#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/frame_format.h"

class FrameSlot;
class RecordSpace;

// What the frame pipeline needs of the main window. Every call may come on the capture
// thread, from inside OnFrame.
class FramePipelineHost {
  public:
    virtual ~FramePipelineHost() = default;
    // Shows a UTF-8 text on the status line.
    virtual void ShowStatusText(const std::string& text) = 0;
    // Shows the resting text statusLine on the status line again.
    virtual void ShowStatusLine() = 0;
    // The frame for the preview; valid only during the call.
    virtual void PresentPreview(const uint8_t* data, size_t length) = 0;
    // Uploads 101.jpg and 102.jpg of recordFolder; ends any earlier upload first.
    virtual void StartAlarmUpload(const std::string& recordFolder) = 0;
    // Ends an upload still running from an earlier alarm. Called before the new alarm's
    // pictures are written: with smart snapshot off every alarm uses the same folder, and the
    // earlier upload deletes 101.jpg and 102.jpg when it ends.
    virtual void EndAlarmUpload() {}
    virtual bool IsRelayLoggedIn() const = 0;
};

// The per-frame work of the main window: preview hand-over, pre-alarm ring, motion detector,
// alarm recording and the frame slot store.
//
// Threads: OnFrame runs on the capture thread, one frame at a time. AllocateBuffers,
// ReleaseBuffers, SetProgramDirectory, SetBottomUpRgb and ResetForCapture belong to the UI
// thread and run only while no frame is handled (before streaming starts or after it has
// stopped). SetSnapshotEnabled may be called on any thread at any time.
class FramePipeline {
  public:
    static constexpr int32_t kRingCapacity = 10;
    static constexpr int64_t kWarmUpSeconds = 6;  // detection once the gap exceeds it
    static constexpr int64_t kHoldSeconds = 20;   // hold once the gap exceeds it

    struct RingEntry {
        std::unique_ptr<uint8_t[]> buffer;
        uint32_t size = 0;
    };
    using Ring = std::array<RingEntry, kRingCapacity>;

    FramePipeline(FramePipelineHost& host, const Clock& clock, FrameSlot& slot);
    ~FramePipeline();
    FramePipeline(const FramePipeline&) = delete;
    FramePipeline& operator=(const FramePipeline&) = delete;

    // The 43 frame buffers, all at once; a second call keeps what is there. False when memory
    // ran out (nothing is then allocated).
    bool AllocateBuffers();
    // Frees every buffer and sets the pointers back to null; may run any number of times.
    void ReleaseBuffers();
    bool BuffersAllocated() const { return referenceFrame_ != nullptr; }

    void SetProgramDirectory(std::string directory);
    // Asked before an alarm's pictures go into record/ (the disk guard); without one there is
    // always room.
    void SetRecordSpace(std::unique_ptr<RecordSpace> space);
    // 24-bit frames whose header says bottom-up are written top row first.
    void SetBottomUpRgb(bool bottomUp);

    // The starting state of capture. Frames before the first call are ignored.
    void ResetForCapture(bool snapshotOn);

    void OnFrame(const uint8_t* data, uint32_t length);
    // The camera was away and was opened anew (capture thread, between frames): its next
    // frame becomes the reference, and alarms wait for the warm-up again, as at the start. An
    // alarm under way goes on.
    void RestartAfterCameraGap();

    // Smart snapshot; the settings dialog switches it at any time.
    void SetSnapshotEnabled(bool enabled) { snapshotEnabled_.store(enabled); }
    bool SnapshotEnabled() const { return snapshotEnabled_.load(); }

    // Read-only views of the state, for the owner and for tests (capture thread, or while no
    // frame is handled).
    bool AlarmActive() const { return alarmActive_; }
    bool Yuy2Frames() const { return yuy2Frames_; }
    int32_t RingIndex() const { return ringIndex_; }
    int32_t PreAlarmCount() const { return preAlarmCount_; }
    int64_t AlarmTime() const { return alarmTime_; }
    const std::string& RecordFolder() const { return recordFolder_; }
    const RingEntry& PreRingEntry(int index) const { return preRing_[index]; }
    const RingEntry& PostRingEntry(int index) const { return postRing_[index]; }
    const uint8_t* ReferenceFrame() const { return referenceFrame_.get(); }

  private:
    void PreAlarmRingStep(const uint8_t* data, uint32_t length);
    void MotionStep(const uint8_t* data, uint32_t length);
    void StartAlarm();
    void PostAlarmStep();
    // restoreStatusLine false leaves the last text up (the pictures were not kept).
    void EndAlarm(int64_t now, bool restoreStatusLine = true);
    bool HasRecordRoom(uint64_t pictures);
    void SaveAlarmPicture(int number, const uint8_t* frame, uint32_t frameLength);
    void WriteOutRings();

    FramePipelineHost& host_;
    const Clock& clock_;
    FrameSlot& slot_;
    std::string programDirectory_;
    bool bottomUpRgb_ = false;
    bool captureReset_ = false;

    std::atomic<bool> snapshotEnabled_{false};
    bool motionActive_ = false;
    bool referencePending_ = true;
    bool formatCheckPending_ = true;
    bool yuy2Frames_ = false;
    const uint8_t* latestFrame_ = nullptr;
    uint32_t latestLength_ = 0;
    std::unique_ptr<uint8_t[]> referenceFrame_;
    int64_t captureStartTime_ = 0;
    int64_t frameTime_ = 0;
    bool alarmActive_ = false;
    int64_t alarmTime_ = 0;
    int32_t ringLength_ = kRingCapacity;
    Ring preRing_;
    Ring postRing_;
    Ring preRingRgb_;
    Ring postRingRgb_;
    int32_t ringIndex_ = 0;
    int32_t preAlarmCount_ = 0;
    int64_t lastRingStoreTime_ = 0;
    std::string recordFolder_;
    std::unique_ptr<RecordSpace> recordSpace_;
    // The alarm's pictures go into a folder of record/ (not the program's own folder).
    bool recordFolderInRecord_ = false;
    // There was no room for the alarm's pictures in record/: none are written.
    bool recordRefused_ = false;
    std::unique_ptr<uint8_t[]> convertBuffer_;
    std::unique_ptr<uint8_t[]> jpegBuffer_;
};
