#include "alarm/frame_pipeline.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "alarm/alarm_recording.h"
#include "alarm/motion_detector.h"
#include "alarm/record_space.h"
#include "config/app_config.h"
#include "media/jpeg_file.h"
#include "media/yuy2_converter.h"
#include "platform/log.h"
#include "relay/frame_slot.h"

namespace {

uint8_t* NewFrameBuffer() {
    return new (std::nothrow) uint8_t[kFrameBgrBytes]();
}

}  // namespace

FramePipeline::FramePipeline(FramePipelineHost& host, const Clock& clock, FrameSlot& slot)
    : host_(host), clock_(clock), slot_(slot) {}

FramePipeline::~FramePipeline() = default;

void FramePipeline::SetRecordSpace(std::unique_ptr<RecordSpace> space) {
    recordSpace_ = std::move(space);
}

bool FramePipeline::HasRecordRoom(uint64_t pictures) {
    return !recordSpace_ || recordSpace_->MakeRoom(recordFolder_, pictures * kRoomPerPictureBytes);
}

bool FramePipeline::AllocateBuffers() {
    if (BuffersAllocated()) {
        return true;
    }
    bool complete = true;
    auto allocate = [&complete](std::unique_ptr<uint8_t[]>& buffer) {
        buffer.reset(NewFrameBuffer());
        complete = complete && buffer != nullptr;
    };
    allocate(referenceFrame_);
    for (Ring* ring : {&preRing_, &postRing_, &preRingRgb_, &postRingRgb_}) {
        for (RingEntry& entry : *ring) {
            allocate(entry.buffer);
            entry.size = static_cast<uint32_t>(kFrameBgrBytes);
        }
    }
    allocate(convertBuffer_);
    allocate(jpegBuffer_);
    if (!complete) {
        ReleaseBuffers();
    }
    return complete;
}

void FramePipeline::ReleaseBuffers() {
    referenceFrame_.reset();
    for (Ring* ring : {&preRing_, &postRing_, &preRingRgb_, &postRingRgb_}) {
        for (RingEntry& entry : *ring) {
            entry.buffer.reset();
            entry.size = 0;
        }
    }
    convertBuffer_.reset();
    jpegBuffer_.reset();
    latestFrame_ = nullptr;
}

void FramePipeline::SetProgramDirectory(std::string directory) {
    programDirectory_ = std::move(directory);
}

void FramePipeline::SetBottomUpRgb(bool bottomUp) {
    bottomUpRgb_ = bottomUp;
}

void FramePipeline::ResetForCapture(bool snapshotOn) {
    const int64_t now = clock_.NowSeconds();
    motionActive_ = true;
    referencePending_ = true;
    formatCheckPending_ = true;
    alarmActive_ = false;
    captureStartTime_ = now;
    ringIndex_ = 0;
    snapshotEnabled_.store(snapshotOn);
    ringLength_ = kRingCapacity;
    lastRingStoreTime_ = now;
    captureReset_ = true;
}

void FramePipeline::RestartAfterCameraGap() {
    referencePending_ = true;
    captureStartTime_ = clock_.NowSeconds();
}

void FramePipeline::OnFrame(const uint8_t* data, uint32_t length) {
    if (data == nullptr || !BuffersAllocated() || !captureReset_) {
        return;
    }
    if (formatCheckPending_) {
        formatCheckPending_ = false;
        yuy2Frames_ = length == kFrameYuy2Bytes;
    }
    // Nothing is ever copied or compared past our buffers: a longer frame is cut.
    const uint32_t used = std::min<uint32_t>(length, static_cast<uint32_t>(kFrameBgrBytes));
    latestFrame_ = data;
    latestLength_ = used;

    host_.PresentPreview(data, used);
    if (!alarmActive_ && snapshotEnabled_.load()) {
        PreAlarmRingStep(data, used);
    }
    if (motionActive_) {
        MotionStep(data, used);
    }
    if (alarmActive_ && snapshotEnabled_.load()) {
        PostAlarmStep();
    }
    slot_.Store(data, used);
    // The capture buffer is only valid during this call.
    latestFrame_ = nullptr;
    latestLength_ = 0;
}

void FramePipeline::PreAlarmRingStep(const uint8_t* data, uint32_t length) {
    const int64_t now = clock_.NowSeconds();
    if (now - lastRingStoreTime_ < 1) {
        return;
    }
    const auto index = static_cast<uint32_t>(ringIndex_);
    const auto capacity = static_cast<uint32_t>(ringLength_);
    if (index < capacity) {
        RingEntry& entry = preRing_[index];
        std::memcpy(entry.buffer.get(), data, length);
        entry.size = length;
        ++ringIndex_;
    } else {
        // Full: drop the oldest by moving the buffers down one place instead of copying nine
        // frames, then reuse the freed buffer for the newest.
        std::rotate(preRing_.begin(), preRing_.begin() + 1, preRing_.begin() + capacity);
        RingEntry& entry = preRing_[capacity - 1];
        std::memcpy(entry.buffer.get(), data, length);
        entry.size = length;
    }
    preAlarmCount_ = ringIndex_;
    lastRingStoreTime_ = now;
}

void FramePipeline::MotionStep(const uint8_t* data, uint32_t length) {
    frameTime_ = clock_.NowSeconds();
    if (referencePending_) {
        std::memcpy(referenceFrame_.get(), data, length);
        referencePending_ = false;
        return;
    }
    const uint64_t difference = SumAbsoluteDifference(data, referenceFrame_.get(), length);
    frameTime_ = clock_.NowSeconds();
    const bool warmedUp = frameTime_ - captureStartTime_ > kWarmUpSeconds;
    if (warmedUp && IsMotion(difference, length)) {
        if (!alarmActive_) {
            ringIndex_ = 0;
            lastRingStoreTime_ = clock_.NowSeconds();
            StartAlarm();
            alarmTime_ = clock_.NowSeconds();
            alarmActive_ = true;
        }
    } else if (alarmActive_ && !snapshotEnabled_.load() && frameTime_ - alarmTime_ > kHoldSeconds) {
        alarmActive_ = false;
        // The ring may hold post-alarm pictures of a collection that was switched off; the
        // next pre-alarm ring starts empty.
        ringIndex_ = 0;
        preAlarmCount_ = 0;
        host_.ShowStatusLine();
    }
    std::memcpy(referenceFrame_.get(), data, length);
}

void FramePipeline::StartAlarm() {
    const bool snapshotOn = snapshotEnabled_.load();
    const bool mailboxConfigured = IsMailboxConfigured();
    recordRefused_ = false;
    recordFolderInRecord_ = snapshotOn;
    if (snapshotOn) {
        recordFolder_ = RecordFolderName(programDirectory_, clock_.LocalNow());
        // Room for the two mailed pictures and the twenty kept ones.
        recordRefused_ = !HasRecordRoom(2 * kRingCapacity + (mailboxConfigured ? 2 : 0));
    }
    if (snapshotOn && !recordRefused_) {
        MakeRecordFolder(recordFolder_);
    } else {
        // The two pictures of the mail still go out; they wait in the program's own folder,
        // which the upload empties again.
        recordFolder_ = WithSeparator(programDirectory_);
        recordFolderInRecord_ = false;
    }
    Log(LogLevel::Info, "alarm", "the picture changed; pictures go to %s%s", recordFolder_.c_str(),
        recordRefused_ ? " (the mailed ones only: no room in record/)" : "");
    if (mailboxConfigured) {
        host_.EndAlarmUpload();
        SaveAlarmPicture(101, referenceFrame_.get(), static_cast<uint32_t>(kFrameBgrBytes));
        SaveAlarmPicture(102, latestFrame_, latestLength_);
        host_.StartAlarmUpload(recordFolder_);
    }
    host_.ShowStatusText(
        recordRefused_ ? kNoDiskSpaceText
                       : AlarmStatusText(mailboxConfigured, snapshotOn, host_.IsRelayLoggedIn()));
}

void FramePipeline::SaveAlarmPicture(int number, const uint8_t* frame, uint32_t frameLength) {
    if (frame == nullptr) {
        return;
    }
    if (yuy2Frames_) {
        const uint8_t* source = frame;
        if (frameLength < kFrameYuy2Bytes) {
            // A short frame is padded with zeros in jpegBuffer, which SavePicture only fills
            // after the conversion is done.
            std::memset(jpegBuffer_.get(), 0, kFrameBgrBytes);
            std::memcpy(jpegBuffer_.get(), frame, frameLength);
            source = jpegBuffer_.get();
        }
        std::memset(convertBuffer_.get(), 0, kFrameBgrBytes);
        Yuy2ToBgr(convertBuffer_.get(), source, kFrameWidth, kFrameHeight);
        SavePicture(number, recordFolder_, convertBuffer_.get(), jpegBuffer_.get(), false);
        return;
    }
    const uint8_t* pixels = frame;
    if (frameLength < kFrameBgrBytes) {
        std::memset(convertBuffer_.get(), 0, kFrameBgrBytes);
        std::memcpy(convertBuffer_.get(), frame, frameLength);
        pixels = convertBuffer_.get();
    }
    SavePicture(number, recordFolder_, pixels, jpegBuffer_.get(), bottomUpRgb_);
}

void FramePipeline::PostAlarmStep() {
    const int64_t now = clock_.NowSeconds();
    if (now - lastRingStoreTime_ < 1) {
        return;
    }
    const auto index = static_cast<uint32_t>(ringIndex_);
    if (index < static_cast<uint32_t>(ringLength_)) {
        // Runs only inside OnFrame, where latestFrame is the frame being handled.
        RingEntry& entry = postRing_[index];
        std::memcpy(entry.buffer.get(), latestFrame_, latestLength_);
        entry.size = latestLength_;
        ++ringIndex_;
        lastRingStoreTime_ = now;
        return;
    }
    // The disk may have filled since the alarm began.
    if (recordRefused_ || (recordFolderInRecord_ && !HasRecordRoom(2 * kRingCapacity))) {
        if (!recordRefused_) {
            Log(LogLevel::Warning, "alarm", "no room left for the pictures of %s",
                recordFolder_.c_str());
        }
        host_.ShowStatusText(kNoDiskSpaceText);
        EndAlarm(now, false);
        return;
    }
    WriteOutRings();
    EndAlarm(now);
}

void FramePipeline::WriteOutRings() {
    const int32_t preCount = std::clamp(preAlarmCount_, 0, ringLength_);
    if (yuy2Frames_) {
        for (int32_t i = 0; i < preCount; ++i) {
            Yuy2ToBgr(preRingRgb_[i].buffer.get(), preRing_[i].buffer.get(), kFrameWidth,
                      kFrameHeight);
        }
        for (int32_t i = 0; i < ringLength_; ++i) {
            Yuy2ToBgr(postRingRgb_[i].buffer.get(), postRing_[i].buffer.get(), kFrameWidth,
                      kFrameHeight);
        }
        for (int32_t i = 0; i < preCount; ++i) {
            SavePicture(i, recordFolder_, preRingRgb_[i].buffer.get(), jpegBuffer_.get(), false);
        }
        for (int32_t i = 0; i < ringLength_; ++i) {
            SavePicture(ringLength_ + i, recordFolder_, postRingRgb_[i].buffer.get(),
                        jpegBuffer_.get(), false);
        }
        return;
    }
    for (int32_t i = 0; i < preCount; ++i) {
        SavePicture(i, recordFolder_, preRing_[i].buffer.get(), jpegBuffer_.get(), bottomUpRgb_);
    }
    for (int32_t i = 0; i < ringLength_; ++i) {
        SavePicture(ringLength_ + i, recordFolder_, postRing_[i].buffer.get(), jpegBuffer_.get(),
                    bottomUpRgb_);
    }
}

void FramePipeline::EndAlarm(int64_t now, bool restoreStatusLine) {
    alarmTime_ = clock_.NowSeconds();
    alarmActive_ = false;
    ringIndex_ = 0;
    // The pre-alarm pictures now belong to the alarm just written; a new alarm before the
    // next ring store must not write them again as its own.
    preAlarmCount_ = 0;
    if (restoreStatusLine) {
        host_.ShowStatusLine();
    }
    lastRingStoreTime_ = now;
}
