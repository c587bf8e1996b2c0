#include "alarm/frame_pipeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "config/app_config.h"
#include "media/jpeg_file.h"
#include "media/yuy2_converter.h"
#include "relay/frame_slot.h"

namespace {

// Sum of |a[i] - b[i]| over all bytes. 76032 x 255 fits easily in 64 bits.
uint64_t SumAbsoluteDifference(const uint8_t* a, const uint8_t* b, size_t length) {
    uint64_t sum = 0;
    size_t i = 0;
#if defined(__SSE2__)
    __m128i lanes = _mm_setzero_si128();
    for (; i + 16 <= length; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(x, y));
    }
    sum = static_cast<uint64_t>(_mm_cvtsi128_si64(lanes)) +
          static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(lanes, lanes)));
#endif
    for (; i < length; ++i) {
        sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    }
    return sum;
}

bool PathExists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

bool MakeDirectory(const std::string& path) {
    return ::mkdir(path.c_str(), 0777) == 0;
}

std::string WithSeparator(const std::string& directory) {
    if (directory.empty() || directory.back() == '/') {
        return directory;
    }
    return directory + '/';
}

uint8_t* NewFrameBuffer() {
    return new (std::nothrow) uint8_t[kFrameBgrBytes]();
}

}  // namespace

const char* AlarmStatusText(bool mailboxConfigured, bool snapshotOn, bool loggedIn) {
    if (!mailboxConfigured) {
        return snapshotOn
                   ? "检测到画面异常变化， 没有配置邮箱无法邮件报警。正在保存图片在record目录"
                   : "检测到画面异常变化， "
                     "没有配置邮箱无法邮件报警。也没有打开智能抓拍不会保存图片";
    }
    if (snapshotOn) {
        return loggedIn ? "检测到画面异常变化， 已发送报警邮件。 正在保存照片到record目录.."
                        : "检测到画面异常变化， 未连接服务器无法发送报警邮件。 "
                          "正在保存照片到record目录..";
    }
    return loggedIn
               ? "检测到画面异常变化， 已发送报警邮件。 未打开智能抓拍不会保存图片"
               : "检测到画面异常变化， 未连接服务器无法发送报警邮件。 未打开智能抓拍不会保存图片";
}

std::string RecordFolderName(const std::string& programDirectory, const LocalDateTime& when) {
    char name[96];
    std::snprintf(name, sizeof name, "record/%d_%d%d_%d%d_%d/", when.year, when.month, when.day,
                  when.hour, when.minute, when.second);
    return WithSeparator(programDirectory) + name;
}

FramePipeline::FramePipeline(FramePipelineHost& host, const Clock& clock, FrameSlot& slot)
    : host(host), clock(clock), slot(slot) {}

bool FramePipeline::AllocateBuffers() {
    if (BuffersAllocated()) {
        return true;
    }
    bool complete = true;
    auto allocate = [&complete](std::unique_ptr<uint8_t[]>& buffer) {
        buffer.reset(NewFrameBuffer());
        complete = complete && buffer != nullptr;
    };
    allocate(referenceFrame);
    for (Ring* ring : {&preRing, &postRing, &preRingRgb, &postRingRgb}) {
        for (RingEntry& entry : *ring) {
            allocate(entry.buffer);
            entry.size = static_cast<uint32_t>(kFrameBgrBytes);
        }
    }
    allocate(convertBuffer);
    allocate(jpegBuffer);
    if (!complete) {
        ReleaseBuffers();
    }
    return complete;
}

void FramePipeline::ReleaseBuffers() {
    referenceFrame.reset();
    for (Ring* ring : {&preRing, &postRing, &preRingRgb, &postRingRgb}) {
        for (RingEntry& entry : *ring) {
            entry.buffer.reset();
            entry.size = 0;
        }
    }
    convertBuffer.reset();
    jpegBuffer.reset();
    latestFrame = nullptr;
}

void FramePipeline::SetProgramDirectory(std::string directory) {
    programDirectory = std::move(directory);
}

void FramePipeline::SetBottomUpRgb(bool bottomUp) {
    bottomUpRgb = bottomUp;
}

void FramePipeline::ResetForCapture(bool snapshotOn) {
    const int64_t now = clock.NowSeconds();
    motionActive = 1;
    referencePending = 1;
    formatCheckPending = 1;
    alarmActive = 0;
    captureStartTime = now;
    ringIndex = 0;
    snapshotEnabled.store(snapshotOn ? 1 : 0);
    ringLength = kRingCapacity;
    lastRingStoreTime = now;
    captureReset = true;
}

void FramePipeline::OnFrame(const uint8_t* data, uint32_t length) {
    if (data == nullptr || !BuffersAllocated() || !captureReset) {
        return;
    }
    if (formatCheckPending == 1) {
        formatCheckPending = 0;
        yuy2Frames = length == kFrameYuy2Bytes ? 1 : 0;
    }
    // Nothing is ever copied or compared past our buffers: a longer frame is cut.
    const uint32_t used = std::min<uint32_t>(length, static_cast<uint32_t>(kFrameBgrBytes));
    latestFrame = data;
    latestLength = used;

    host.PresentPreview(data, used);
    if (alarmActive == 0 && snapshotEnabled.load() != 0) {
        PreAlarmRingStep(data, used);
    }
    if (motionActive == 1) {
        MotionStep(data, used);
    }
    if (alarmActive == 1 && snapshotEnabled.load() != 0) {
        PostAlarmStep();
    }
    slot.Store(data, used);
    // The capture buffer is only valid during this call.
    latestFrame = nullptr;
    latestLength = 0;
}

void FramePipeline::PreAlarmRingStep(const uint8_t* data, uint32_t length) {
    const int64_t now = clock.NowSeconds();
    if (now - lastRingStoreTime < 1) {
        return;
    }
    const auto index = static_cast<uint32_t>(ringIndex);
    const auto capacity = static_cast<uint32_t>(ringLength);
    if (index < capacity) {
        RingEntry& entry = preRing[index];
        std::memcpy(entry.buffer.get(), data, length);
        entry.size = length;
        ++ringIndex;
    } else {
        // Full: drop the oldest by moving the buffers down one place instead of copying nine
        // frames, then reuse the freed buffer for the newest.
        std::rotate(preRing.begin(), preRing.begin() + 1, preRing.begin() + capacity);
        RingEntry& entry = preRing[capacity - 1];
        std::memcpy(entry.buffer.get(), data, length);
        entry.size = length;
    }
    preAlarmCount = ringIndex;
    lastRingStoreTime = now;
}

void FramePipeline::MotionStep(const uint8_t* data, uint32_t length) {
    frameTime = clock.NowSeconds();
    if (referencePending == 1) {
        std::memcpy(referenceFrame.get(), data, length);
        referencePending = 0;
        return;
    }
    const uint64_t difference = SumAbsoluteDifference(data, referenceFrame.get(), length);
    frameTime = clock.NowSeconds();
    const bool warmedUp = frameTime - captureStartTime > kWarmUpSeconds;
    // An empty frame has no mean and never counts as motion.
    const bool motion =
        warmedUp && length > 0 && static_cast<double>(difference) / length >= kMotionMeanThreshold;
    if (motion) {
        if (alarmActive == 0) {
            ringIndex = 0;
            lastRingStoreTime = clock.NowSeconds();
            StartAlarm();
            alarmTime = clock.NowSeconds();
            alarmActive = 1;
        }
    } else if (alarmActive == 1 && snapshotEnabled.load() == 0 &&
               frameTime - alarmTime > kHoldSeconds) {
        alarmActive = 0;
        // The ring may hold post-alarm pictures of a collection that was switched off; the
        // next pre-alarm ring starts empty.
        ringIndex = 0;
        preAlarmCount = 0;
        host.ShowStatusLine();
    }
    std::memcpy(referenceFrame.get(), data, length);
}

void FramePipeline::StartAlarm() {
    const bool snapshotOn = snapshotEnabled.load() != 0;
    if (snapshotOn) {
        recordFolder = RecordFolderName(programDirectory, clock.LocalNow());
        MakeRecordFolder();
    } else {
        recordFolder = WithSeparator(programDirectory);
    }
    const bool mailboxConfigured = IsMailboxConfigured();
    if (mailboxConfigured) {
        host.EndAlarmUpload();
        SaveAlarmPicture(101, referenceFrame.get(), static_cast<uint32_t>(kFrameBgrBytes));
        SaveAlarmPicture(102, latestFrame, latestLength);
        host.StartAlarmUpload(recordFolder);
    }
    host.ShowStatusText(AlarmStatusText(mailboxConfigured, snapshotOn, host.IsRelayLoggedIn()));
}

void FramePipeline::MakeRecordFolder() const {
    if (MakeDirectory(recordFolder)) {
        return;
    }
    // Walk upward until a folder exists or could be made; the first cut only drops the
    // trailing separator. A text without separators has nothing more to try.
    std::string path = recordFolder;
    for (;;) {
        const size_t separator = path.rfind('/');
        if (separator == std::string::npos || separator == 0) {
            break;
        }
        path.resize(separator);
        if (PathExists(path) || MakeDirectory(path)) {
            break;
        }
    }
    if (!PathExists(recordFolder)) {
        MakeDirectory(recordFolder);
    }
}

void FramePipeline::SaveAlarmPicture(int number, const uint8_t* frame, uint32_t frameLength) {
    if (frame == nullptr) {
        return;
    }
    if (yuy2Frames == 1) {
        const uint8_t* source = frame;
        if (frameLength < kFrameYuy2Bytes) {
            // A short frame is padded with zeros in jpegBuffer, which SavePicture only fills
            // after the conversion is done.
            std::memset(jpegBuffer.get(), 0, kFrameBgrBytes);
            std::memcpy(jpegBuffer.get(), frame, frameLength);
            source = jpegBuffer.get();
        }
        std::memset(convertBuffer.get(), 0, kFrameBgrBytes);
        Yuy2ToBgr(convertBuffer.get(), source, kFrameWidth, kFrameHeight);
        SavePicture(number, recordFolder, convertBuffer.get(), jpegBuffer.get(), false);
        return;
    }
    const uint8_t* pixels = frame;
    if (frameLength < kFrameBgrBytes) {
        std::memset(convertBuffer.get(), 0, kFrameBgrBytes);
        std::memcpy(convertBuffer.get(), frame, frameLength);
        pixels = convertBuffer.get();
    }
    SavePicture(number, recordFolder, pixels, jpegBuffer.get(), bottomUpRgb);
}

void FramePipeline::PostAlarmStep() {
    const int64_t now = clock.NowSeconds();
    if (now - lastRingStoreTime < 1) {
        return;
    }
    const auto index = static_cast<uint32_t>(ringIndex);
    if (index < static_cast<uint32_t>(ringLength)) {
        // Runs only inside OnFrame, where latestFrame is the frame being handled.
        RingEntry& entry = postRing[index];
        std::memcpy(entry.buffer.get(), latestFrame, latestLength);
        entry.size = latestLength;
        ++ringIndex;
        lastRingStoreTime = now;
        return;
    }
    WriteOutRings();
    EndAlarm(now);
}

void FramePipeline::WriteOutRings() {
    const int32_t preCount = std::clamp(preAlarmCount, 0, ringLength);
    if (yuy2Frames == 1) {
        for (int32_t i = 0; i < preCount; ++i) {
            Yuy2ToBgr(preRingRgb[i].buffer.get(), preRing[i].buffer.get(), kFrameWidth,
                      kFrameHeight);
        }
        for (int32_t i = 0; i < ringLength; ++i) {
            Yuy2ToBgr(postRingRgb[i].buffer.get(), postRing[i].buffer.get(), kFrameWidth,
                      kFrameHeight);
        }
        for (int32_t i = 0; i < preCount; ++i) {
            SavePicture(i, recordFolder, preRingRgb[i].buffer.get(), jpegBuffer.get(), false);
        }
        for (int32_t i = 0; i < ringLength; ++i) {
            SavePicture(ringLength + i, recordFolder, postRingRgb[i].buffer.get(), jpegBuffer.get(),
                        false);
        }
        return;
    }
    for (int32_t i = 0; i < preCount; ++i) {
        SavePicture(i, recordFolder, preRing[i].buffer.get(), jpegBuffer.get(), bottomUpRgb);
    }
    for (int32_t i = 0; i < ringLength; ++i) {
        SavePicture(ringLength + i, recordFolder, postRing[i].buffer.get(), jpegBuffer.get(),
                    bottomUpRgb);
    }
}

void FramePipeline::EndAlarm(int64_t now) {
    alarmTime = clock.NowSeconds();
    alarmActive = 0;
    ringIndex = 0;
    // The pre-alarm pictures now belong to the alarm just written; a new alarm before the
    // next ring store must not write them again as its own.
    preAlarmCount = 0;
    host.ShowStatusLine();
    lastRingStoreTime = now;
}
