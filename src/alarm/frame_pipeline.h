#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "alarm/picture_writer.h"
#include "platform/clock.h"
#include "platform/frame_format.h"
#include "platform/full_frame.h"
#include "platform/page_block.h"

class FrameSlot;
class RecordSpace;

// What the frame pipeline needs of the main window. Every call may come on the capture
// thread, from inside OnFrame, or on the picture writer's thread (the status line, the
// upload), one thread at a time for the upload.
class FramePipelineHost {
  public:
    virtual ~FramePipelineHost() = default;
    // Shows a UTF-8 text on the status line.
    virtual void ShowStatusText(const std::string& text) = 0;
    // Shows the resting text statusLine on the status line again.
    virtual void ShowStatusLine() = 0;
    // Uploads 101.jpg and 102.jpg of recordFolder; ends any earlier upload first.
    virtual void StartAlarmUpload(const std::string& recordFolder) = 0;
    // Ends an upload still running from an earlier alarm. Called before the new alarm's
    // pictures are written: with smart snapshot off every alarm uses the same folder, and the
    // earlier upload deletes 101.jpg and 102.jpg when it ends.
    virtual void EndAlarmUpload() {}
    virtual bool IsRelayLoggedIn() const = 0;
    // Whether an alarm mailbox is configured, asked at each alarm: its two pictures are then
    // written and uploaded.
    virtual bool AlarmMailboxConfigured() const = 0;
};

// The per-frame work of the main window: pre-alarm ring, motion detector, alarm recording and
// the frame slot store, on the 176 x 144 frames. Where the capture size is larger, the frames
// at that size go along: the rings keep them beside the small ones, and the latest two are kept
// as the slot keeps the small ones. The alarm's picture files are written by a PictureWriter
// of its own: OnFrame hands the frames over and goes on.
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
        uint8_t* buffer = nullptr;  // in ringBlock_
        uint32_t size = 0;
        uint8_t* fullBuffer = nullptr;  // in fullBlock_, when full frames are kept
        FullFrame full;                 // a view of fullBuffer; width 0 when none is stored
    };
    using Ring = std::array<RingEntry, kRingCapacity>;

    FramePipeline(FramePipelineHost& host, const Clock& clock, FrameSlot& slot,
                  PictureWriter::SaveFunction savePicture = nullptr,
                  PictureWriter::SaveFullFunction saveFullPicture = nullptr);
    ~FramePipeline();
    FramePipeline(const FramePipeline&) = delete;
    FramePipeline& operator=(const FramePipeline&) = delete;

    // The frame buffers, all at once, each of frameBytes (the camera's frame size: a longer
    // frame is cut to it), and the picture writer's; a second call keeps what is there. None
    // is filled until a frame is stored in it. With a full size larger than 176 x 144, the
    // same for the full frames, each with room for fullWidth x fullHeight in any form (3
    // bytes a pixel; a page takes memory only when written): 20 in the rings, the latest two,
    // and 22 in the writer. False when memory ran out (nothing is then allocated).
    bool AllocateBuffers(uint32_t frameBytes = kFrameBgrBytes, int fullWidth = 0,
                         int fullHeight = 0);
    // Writes the pictures still being written, then frees every buffer and sets the pointers
    // back to null; may run any number of times.
    void ReleaseBuffers();
    bool BuffersAllocated() const { return ringBlock_.Data() != nullptr; }
    // Waits until the picture files of every alarm so far are written (tests).
    void FinishPictures();

    void SetProgramDirectory(std::string directory);
    // Asked before an alarm's pictures go into record/ (the disk guard); without one there is
    // always room.
    void SetRecordSpace(std::unique_ptr<RecordSpace> space);
    // 24-bit frames whose header says bottom-up are written top row first.
    void SetBottomUpRgb(bool bottomUp);

    // The starting state of capture. Frames before the first call are ignored.
    void ResetForCapture(bool snapshotOn);

    // full: the same picture at the capture size (kept only when buffers for it were made).
    void OnFrame(const uint8_t* data, uint32_t length, const FullFrame* full = nullptr);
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
    // The frame the next one is compared with: the frame slot's latest.
    const uint8_t* ReferenceFrame() const;
    // Whether full frames are kept, and the latest two of them (the full-size pictures of an
    // alarm's start, as the slot's are the small ones); null before there is one.
    bool KeepsFullFrames() const { return fullBlock_.Data() != nullptr; }
    const FullFrame* FullLatest() const;
    const FullFrame* FullBeforeLatest() const;

  private:
    void PreAlarmRingStep(const uint8_t* data, uint32_t length);
    // Copies the current full frame into entry's full buffer (or marks it as holding none).
    void StoreFull(RingEntry& entry);
    void MotionStep(const uint8_t* data, uint32_t length);
    void StartAlarm();
    void PostAlarmStep();
    // restoreStatusLine false leaves the last text up (the pictures were not kept, or the
    // writer restores it once they are).
    void EndAlarm(int64_t now, bool restoreStatusLine = true);
    // Capture thread or writer thread: the disk guard, one question at a time, for pictures
    // at 176 x 144 and pictures at the full size.
    bool HasRecordRoom(uint64_t pictures, uint64_t fullPictures);
    void WriteAlarmPictures(const uint8_t* before, uint32_t beforeLength, const uint8_t* after,
                            uint32_t afterLength);
    void WriteOutRings();
    // Status line changes in the order they happened. The capture thread's always show; the
    // writer's only when nothing newer was shown since `basedOn` (what Generation said when
    // its pictures were handed over).
    void ShowStatus(const std::string* text);
    uint64_t StatusGeneration();
    void ShowStatusAfterWriting(uint64_t basedOn, const std::string* text);
    void ShowStatusLocked(const std::string* text);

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
    const FullFrame* latestFull_ = nullptr;  // during OnFrame, when full frames are kept
    uint32_t frameBytes_ = 0;
    int64_t captureStartTime_ = 0;
    int64_t frameTime_ = 0;
    bool alarmActive_ = false;
    int64_t alarmTime_ = 0;
    int32_t ringLength_ = kRingCapacity;
    // Both rings in one block: a page takes memory only once a frame is stored in it, and the
    // post-alarm ring's pages go back once its pictures are handed over.
    PageBlock ringBlock_;
    Ring preRing_;
    Ring postRing_;
    // The full frames: the rings' (post-alarm ring second), then the latest two.
    PageBlock fullBlock_;
    size_t fullBytes_ = 0;
    int fullWidth_ = 0;
    int fullHeight_ = 0;
    std::array<RingEntry, 2> fullLatest_;
    int fullLatestIndex_ = -1;
    int32_t ringIndex_ = 0;
    int32_t preAlarmCount_ = 0;
    int64_t lastRingStoreTime_ = 0;
    std::string recordFolder_;
    std::mutex recordSpaceLock_;
    std::unique_ptr<RecordSpace> recordSpace_;
    // The alarm's pictures go into a folder of record/ (not the program's own folder).
    bool recordFolderInRecord_ = false;
    // There was no room for the alarm's pictures in record/: none are written.
    bool recordRefused_ = false;
    std::mutex statusLock_;
    uint64_t statusGeneration_ = 0;  // guarded by statusLock_
    PictureWriter writer_;
};
