#include "alarm/frame_pipeline.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "alarm/alarm_recording.h"
#include "alarm/motion_detector.h"
#include "alarm/record_space.h"
#include "frames/frame_slot.h"
#include "platform/log.h"

FramePipeline::FramePipeline(FramePipelineHost& host, const Clock& clock, FrameSlot& slot,
                             PictureWriter::SaveFunction savePicture,
                             PictureWriter::SaveFullFunction saveFullPicture)
    : host_(host),
      clock_(clock),
      slot_(slot),
      writer_(std::move(savePicture), std::move(saveFullPicture)) {}

// The writer ends first (it is the last member): its pictures may still ask the disk guard.
FramePipeline::~FramePipeline() = default;

void FramePipeline::SetRecordSpace(std::unique_ptr<RecordSpace> space) {
    std::lock_guard<std::mutex> guard(recordSpaceLock_);
    recordSpace_ = std::move(space);
}

bool FramePipeline::HasRecordRoom(uint64_t pictures, uint64_t fullPictures) {
    const uint64_t bytes = pictures * kRoomPerPictureBytes +
                           fullPictures * FullPictureRoomBytes(fullWidth_, fullHeight_);
    std::lock_guard<std::mutex> guard(recordSpaceLock_);
    return !recordSpace_ || recordSpace_->MakeRoom(recordFolder_, bytes);
}

bool FramePipeline::AllocateBuffers(uint32_t frameBytes, int fullWidth, int fullHeight) {
    if (BuffersAllocated()) {
        return true;
    }
    frameBytes = std::clamp<uint32_t>(frameBytes, 1, kFrameBgrBytes);
    // At 176 x 144 the small frames are the full ones: nothing more is kept.
    const bool keepFull = fullWidth > 0 && fullHeight > 0 &&
                          int64_t{fullWidth} * fullHeight > int64_t{kFrameWidth} * kFrameHeight;
    // Whole pages each, so that the post-alarm ring's pages can be given back.
    constexpr size_t kPage = 4096;
    const size_t fullBytes =
        keepFull ? (MostPackedBytes(fullWidth, fullHeight) + kPage - 1) / kPage * kPage : 0;
    // Not filled with zeros: every byte that is read was first written by a frame.
    ringBlock_ = PageBlock(size_t{2} * kRingCapacity * frameBytes);
    if (keepFull) {
        fullBlock_ = PageBlock((size_t{2} * kRingCapacity + fullLatest_.size()) * fullBytes);
    }
    if (ringBlock_.Data() == nullptr || (keepFull && fullBlock_.Data() == nullptr) ||
        !writer_.Start(frameBytes, fullBytes)) {
        ReleaseBuffers();
        return false;
    }
    uint8_t* next = ringBlock_.Data();
    uint8_t* nextFull = fullBlock_.Data();
    for (Ring* ring : {&preRing_, &postRing_}) {
        for (RingEntry& entry : *ring) {
            entry.buffer = next;
            entry.size = 0;
            next += frameBytes;
            entry.fullBuffer = nextFull;
            entry.full = FullFrame{};
            nextFull = keepFull ? nextFull + fullBytes : nullptr;
        }
    }
    for (RingEntry& entry : fullLatest_) {
        entry.fullBuffer = nextFull;
        entry.full = FullFrame{};
        nextFull = keepFull ? nextFull + fullBytes : nullptr;
    }
    fullLatestIndex_ = -1;
    frameBytes_ = frameBytes;
    fullBytes_ = fullBytes;
    fullWidth_ = keepFull ? fullWidth : 0;
    fullHeight_ = keepFull ? fullHeight : 0;
    return true;
}

void FramePipeline::ReleaseBuffers() {
    // Every picture handed over is written before its buffers go.
    writer_.Stop();
    for (Ring* ring : {&preRing_, &postRing_}) {
        for (RingEntry& entry : *ring) {
            entry = RingEntry{};
        }
    }
    for (RingEntry& entry : fullLatest_) {
        entry = RingEntry{};
    }
    fullLatestIndex_ = -1;
    ringBlock_.Reset();
    fullBlock_.Reset();
    frameBytes_ = 0;
    fullBytes_ = 0;
    fullWidth_ = 0;
    fullHeight_ = 0;
    latestFrame_ = nullptr;
    latestFull_ = nullptr;
}

const uint8_t* FramePipeline::ReferenceFrame() const {
    return slot_.Latest().data();
}

const FullFrame* FramePipeline::FullLatest() const {
    if (fullLatestIndex_ < 0) {
        return nullptr;
    }
    const RingEntry& entry = fullLatest_[static_cast<size_t>(fullLatestIndex_)];
    return entry.full.width > 0 ? &entry.full : nullptr;
}

const FullFrame* FramePipeline::FullBeforeLatest() const {
    if (fullLatestIndex_ < 0) {
        return nullptr;
    }
    const RingEntry& entry = fullLatest_[static_cast<size_t>(1 - fullLatestIndex_)];
    return entry.full.width > 0 ? &entry.full : nullptr;
}

void FramePipeline::StoreFull(RingEntry& entry) {
    entry.full = FullFrame{};
    if (latestFull_ == nullptr || entry.fullBuffer == nullptr) {
        return;
    }
    CopyPacked(*latestFull_, entry.fullBuffer);
    entry.full = PackedView(*latestFull_, entry.fullBuffer);
}

void FramePipeline::FinishPictures() {
    writer_.Finish();
}

void FramePipeline::ShowStatus(const std::string* text) {
    std::lock_guard<std::mutex> guard(statusLock_);
    ShowStatusLocked(text);
}

// Called with statusLock_ held.
void FramePipeline::ShowStatusLocked(const std::string* text) {
    ++statusGeneration_;
    if (text != nullptr) {
        host_.ShowStatusText(*text);
    } else {
        host_.ShowStatusLine();
    }
}

uint64_t FramePipeline::StatusGeneration() {
    std::lock_guard<std::mutex> guard(statusLock_);
    return statusGeneration_;
}

void FramePipeline::ShowStatusAfterWriting(uint64_t basedOn, const std::string* text) {
    std::lock_guard<std::mutex> guard(statusLock_);
    // A newer alarm's text stays: the writer's news would be older than what is shown.
    if (statusGeneration_ != basedOn) {
        return;
    }
    ShowStatusLocked(text);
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

void FramePipeline::OnFrame(const uint8_t* data, uint32_t length, const FullFrame* full) {
    if (data == nullptr || !BuffersAllocated() || !captureReset_) {
        return;
    }
    // A full frame that would not fit (none can at the capture's own size) is not kept.
    latestFull_ = KeepsFullFrames() && full != nullptr && full->planes[0] != nullptr &&
                          PackedBytes(full->layout, full->width, full->height) <= fullBytes_
                      ? full
                      : nullptr;
    if (formatCheckPending_) {
        formatCheckPending_ = false;
        yuy2Frames_ = length == kFrameYuy2Bytes;
    }
    // Nothing is ever copied or compared past our buffers: a longer frame is cut.
    const uint32_t used = std::min(length, frameBytes_);
    latestFrame_ = data;
    latestLength_ = used;

    if (!alarmActive_ && snapshotEnabled_.load()) {
        PreAlarmRingStep(data, used);
    }
    if (KeepsFullFrames()) {
        // The latest two, as the slot keeps the small ones (the motion step below may start
        // an alarm, whose pictures are these two).
        fullLatestIndex_ = fullLatestIndex_ < 0 ? 0 : 1 - fullLatestIndex_;
        StoreFull(fullLatest_[static_cast<size_t>(fullLatestIndex_)]);
    }
    if (motionActive_) {
        MotionStep(data, used);  // stores the frame in the slot on the way
    } else {
        slot_.Store(data, used);
    }
    if (alarmActive_ && snapshotEnabled_.load()) {
        PostAlarmStep();
    }
    // The capture buffer is only valid during this call.
    latestFrame_ = nullptr;
    latestLength_ = 0;
    latestFull_ = nullptr;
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
        std::memcpy(entry.buffer, data, length);
        entry.size = length;
        StoreFull(entry);
        ++ringIndex_;
    } else {
        // Full: drop the oldest by moving the buffers down one place instead of copying nine
        // frames, then reuse the freed buffer for the newest.
        std::rotate(preRing_.begin(), preRing_.begin() + 1, preRing_.begin() + capacity);
        RingEntry& entry = preRing_[capacity - 1];
        std::memcpy(entry.buffer, data, length);
        entry.size = length;
        StoreFull(entry);
    }
    preAlarmCount_ = ringIndex_;
    lastRingStoreTime_ = now;
}

void FramePipeline::MotionStep(const uint8_t* data, uint32_t length) {
    frameTime_ = clock_.NowSeconds();
    if (referencePending_) {
        slot_.Store(data, length);
        referencePending_ = false;
        return;
    }
    // The frame slot keeps the frame before: the frame is compared with it in the pass that
    // copies the frame into the slot, and the frame before stays there for the alarm pictures.
    const uint64_t difference = slot_.StoreWith(data, length, SumAbsoluteDifferenceAndCopy);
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
        ShowStatus(nullptr);
    }
}

void FramePipeline::StartAlarm() {
    const bool snapshotOn = snapshotEnabled_.load();
    const bool mailboxConfigured = host_.AlarmMailboxConfigured();
    recordRefused_ = false;
    recordFolderInRecord_ = snapshotOn;
    if (snapshotOn) {
        recordFolder_ = RecordFolderName(programDirectory_, clock_.LocalNow());
        // Room for the two mailed pictures and the twenty kept ones, and those twenty at the
        // full size.
        recordRefused_ = !HasRecordRoom(uint64_t{2} * kRingCapacity + (mailboxConfigured ? 2 : 0),
                                        KeepsFullFrames() ? uint64_t{2} * kRingCapacity : 0);
    }
    if (snapshotOn && !recordRefused_) {
        recordFolder_ = MakeRecordFolder(recordFolder_);
    } else {
        // The two pictures of the mail still go out; they wait in the program's own folder,
        // which the upload empties again.
        recordFolder_ = WithSeparator(programDirectory_);
        recordFolderInRecord_ = false;
    }
    Log(LogLevel::Info, "alarm", "the picture changed; pictures go to %s%s", recordFolder_.c_str(),
        recordRefused_ ? " (the mailed ones only: no room in record/)" : "");
    if (mailboxConfigured) {
        // Called inside the motion step: the frame slot holds the frame before the change and
        // the frame that showed it.
        const std::span<const uint8_t> before = slot_.BeforeLatest();
        const std::span<const uint8_t> after = slot_.Latest();
        WriteAlarmPictures(before.data(), static_cast<uint32_t>(before.size()), after.data(),
                           static_cast<uint32_t>(after.size()));
    }
    const std::string text =
        recordRefused_ ? std::string(kNoDiskSpaceText)
                       : AlarmStatusText(mailboxConfigured, snapshotOn, host_.IsRelayLoggedIn());
    ShowStatus(&text);
}

// 101 and 102, then their upload. On the writer thread in this order: an earlier upload ends
// first (with smart snapshot off every alarm uses the same folder, and it deletes the two files
// when it ends), and the new one starts once both files are there.
void FramePipeline::WriteAlarmPictures(const uint8_t* before, uint32_t beforeLength,
                                       const uint8_t* after, uint32_t afterLength) {
    PictureWriter::Batch batch;
    batch.folder = recordFolder_;
    batch.yuy2 = yuy2Frames_;
    batch.bottomUp = bottomUpRgb_;
    batch.before = [this] {
        host_.EndAlarmUpload();
        return true;
    };
    batch.after = [this, folder = recordFolder_](bool) { host_.StartAlarmUpload(folder); };
    const PictureWriter::Picture pictures[] = {{101, before, beforeLength},
                                               {102, after, afterLength}};
    writer_.Submit(std::move(batch), pictures);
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
        std::memcpy(entry.buffer, latestFrame_, latestLength_);
        entry.size = latestLength_;
        StoreFull(entry);
        ++ringIndex_;
        lastRingStoreTime_ = now;
        return;
    }
    if (recordRefused_) {
        const std::string noRoom(kNoDiskSpaceText);
        ShowStatus(&noRoom);
        EndAlarm(now, false);
        return;
    }
    WriteOutRings();
    // The writer restores the status line once the pictures are written, or says there was
    // no room for them.
    EndAlarm(now, false);
}

void FramePipeline::WriteOutRings() {
    const int32_t preCount = std::clamp(preAlarmCount_, 0, ringLength_);
    std::array<PictureWriter::Picture, size_t{2} * kRingCapacity> pictures{};
    int count = 0;
    uint64_t fullCount = 0;
    auto add = [&](int number, const RingEntry& entry) {
        const FullFrame* full = entry.full.width > 0 ? &entry.full : nullptr;
        fullCount += full != nullptr ? 1 : 0;
        pictures[static_cast<size_t>(count++)] = {number, entry.buffer, entry.size, full};
    };
    for (int32_t i = 0; i < preCount; ++i) {
        add(i, preRing_[static_cast<size_t>(i)]);
    }
    for (int32_t i = 0; i < ringLength_; ++i) {
        add(ringLength_ + i, postRing_[static_cast<size_t>(i)]);
    }
    PictureWriter::Batch batch;
    batch.folder = recordFolder_;
    batch.yuy2 = yuy2Frames_;
    batch.bottomUp = bottomUpRgb_;
    const uint64_t shownBefore = StatusGeneration();
    // The disk may have filled since the alarm began; asked where the pictures are written.
    batch.before = [this, inRecord = recordFolderInRecord_, folder = recordFolder_, shownBefore,
                    fullCount] {
        if (!inRecord || HasRecordRoom(uint64_t{2} * kRingCapacity, fullCount)) {
            return true;
        }
        Log(LogLevel::Warning, "alarm", "no room left for the pictures of %s", folder.c_str());
        const std::string noRoom(kNoDiskSpaceText);
        ShowStatusAfterWriting(shownBefore, &noRoom);
        return false;
    };
    batch.after = [this, shownBefore](bool written) {
        if (written) {
            ShowStatusAfterWriting(shownBefore, nullptr);
        }
    };
    writer_.Submit(std::move(batch), std::span(pictures.data(), static_cast<size_t>(count)));
}

void FramePipeline::EndAlarm(int64_t now, bool restoreStatusLine) {
    alarmTime_ = clock_.NowSeconds();
    alarmActive_ = false;
    ringIndex_ = 0;
    // The pre-alarm pictures now belong to the alarm just written; a new alarm before the
    // next ring store must not write them again as its own.
    preAlarmCount_ = 0;
    if (restoreStatusLine) {
        ShowStatus(nullptr);
    }
    lastRingStoreTime_ = now;
    // The post-alarm frames were handed over (or dropped): their pages are not needed until
    // the next alarm.
    ringBlock_.Forget(size_t{kRingCapacity} * frameBytes_, size_t{kRingCapacity} * frameBytes_);
    fullBlock_.Forget(size_t{kRingCapacity} * fullBytes_, size_t{kRingCapacity} * fullBytes_);
}
