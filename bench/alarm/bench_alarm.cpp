// The frame handler, the camera watch and the picture writer next to what they cannot beat: plain
// copies of the bytes they must touch, and libjpeg compressing the same picture into memory.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "alarm/frame_pipeline.h"
#include "capture/picture_watch.h"
#include "frames/frame_slot.h"
#include "media/jpeg_file.h"
#include "media/yuy2_converter.h"
#include "ratio_report.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

class StillClock : public Clock {
  public:
    int64_t NowSeconds() const override { return now; }
    LocalDateTime LocalNow() const override { return {2012, 10, 28, 12, 46, 5}; }
    int64_t now = 1000;
};

class QuietHost : public FramePipelineHost {
  public:
    void ShowStatusText(const std::string&) override {}
    void ShowStatusLine() override {}
    void StartAlarmUpload(const std::string&) override {}
    bool IsRelayLoggedIn() const override { return false; }
    bool AlarmMailboxConfigured() const override { return false; }
};

// Two frames of a quiet scene: they differ, but far below the alarm threshold.
std::vector<uint8_t> SceneFrame(size_t length, int seed) {
    std::vector<uint8_t> frame(length);
    for (size_t i = 0; i < length; ++i) {
        frame[i] = static_cast<uint8_t>((i * 7 + (i / 528) * 3 + seed) % 200 + 20);
    }
    return frame;
}

// frameBytes: 76032 for a 24-bit camera, 50688 for a YUY2 one (the usual webcam).
void RunOnFrame(benchmark::State& state, bool storeEveryFrame, uint32_t frameBytes) {
    StillClock clock;
    QuietHost host;
    FrameSlot slot;
    FramePipeline pipeline(host, clock, slot);
    pipeline.AllocateBuffers(frameBytes);
    pipeline.ResetForCapture(true);
    const std::vector<uint8_t> frames[2] = {SceneFrame(frameBytes, 0), SceneFrame(frameBytes, 1)};
    int index = 0;
    for (auto _ : state) {
        if (storeEveryFrame) {
            ++clock.now;  // every frame a new second: a ring store, a shift once full
        }
        pipeline.OnFrame(frames[index].data(), frameBytes);
        index ^= 1;
    }
    if (pipeline.AlarmActive() != 0) {
        state.SkipWithError("the quiet scene raised an alarm");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frameBytes));
}

// The common frame: no ring store in the same clock second.
void BM_OnFrameWithoutAlarm(benchmark::State& state) {
    RunOnFrame(state, false, static_cast<uint32_t>(kFrameBgrBytes));
}
BENCHMARK(BM_OnFrameWithoutAlarm);

void BM_OnFrameWithoutAlarmYuy2(benchmark::State& state) {
    RunOnFrame(state, false, kFrameYuy2Bytes);
}
BENCHMARK(BM_OnFrameWithoutAlarmYuy2);

// The once-a-second frame with a ring store into a full ring.
void BM_OnFrameWithRingStore(benchmark::State& state) {
    RunOnFrame(state, true, static_cast<uint32_t>(kFrameBgrBytes));
}
BENCHMARK(BM_OnFrameWithRingStore);

// The yardstick of OnFrame: a memcpy of the bytes it reads, the frame and the frame before
// (as the frame into the reference and into the frame slot, the two copies it once made).
void RunMemcpyOfTheTouchedBytes(benchmark::State& state, size_t frameBytes) {
    const std::vector<uint8_t> frame = SceneFrame(frameBytes, 0);
    std::vector<uint8_t> reference(frameBytes);
    std::vector<uint8_t> slot(frameBytes);
    for (auto _ : state) {
        std::memcpy(reference.data(), frame.data(), frameBytes);
        std::memcpy(slot.data(), frame.data(), frameBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frameBytes));
}

void BM_MemcpyOfTheTouchedBytes(benchmark::State& state) {
    RunMemcpyOfTheTouchedBytes(state, kFrameBgrBytes);
}
BENCHMARK(BM_MemcpyOfTheTouchedBytes);

void BM_MemcpyOfTheTouchedBytesYuy2(benchmark::State& state) {
    RunMemcpyOfTheTouchedBytes(state, kFrameYuy2Bytes);
}
BENCHMARK(BM_MemcpyOfTheTouchedBytesYuy2);

const bool onFrameRatios =
    DeclareRatio("OnFrame without alarm / memcpy of the touched bytes", "BM_OnFrameWithoutAlarm",
                 "BM_MemcpyOfTheTouchedBytes", 1.3) &&
    DeclareRatio("OnFrame without alarm, YUY2 / memcpy of the touched bytes",
                 "BM_OnFrameWithoutAlarmYuy2", "BM_MemcpyOfTheTouchedBytesYuy2", 1.3);

// The camera watch on a quiet YUY2 scene (each frame a little off the one before, as camera
// noise makes it), against a memcpy of the frame.
void BM_PictureWatchObserve(benchmark::State& state) {
    const std::vector<uint8_t> frames[2] = {SceneFrame(kFrameYuy2Bytes, 0),
                                            SceneFrame(kFrameYuy2Bytes, 1)};
    PictureWatch watch;
    int64_t nowUs = 0;
    int index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(watch.Observe(frames[index].data(), kFrameYuy2Bytes, true, nowUs));
        nowUs += 200000;
        index ^= 1;
    }
}
BENCHMARK(BM_PictureWatchObserve);

// How the watch used to tell a still picture: the frame compared with a copy of the one
// before and copied when it differed, and the brightness in a pass of its own.
void BM_PictureWatchCopyAndCompare(benchmark::State& state) {
    const std::vector<uint8_t> frames[2] = {SceneFrame(kFrameYuy2Bytes, 0),
                                            SceneFrame(kFrameYuy2Bytes, 1)};
    std::vector<uint8_t> previous(kFrameBgrBytes);
    int index = 0;
    for (auto _ : state) {
        const uint8_t* frame = frames[index].data();
        if (std::memcmp(frame, previous.data(), kFrameYuy2Bytes) != 0) {
            std::memcpy(previous.data(), frame, kFrameYuy2Bytes);
        }
        benchmark::DoNotOptimize(MeanBrightness(frame, kFrameYuy2Bytes, true));
        benchmark::ClobberMemory();
        index ^= 1;
    }
}
BENCHMARK(BM_PictureWatchCopyAndCompare);

void BM_MemcpyOfTheFrameYuy2(benchmark::State& state) {
    const std::vector<uint8_t> frame = SceneFrame(kFrameYuy2Bytes, 0);
    std::vector<uint8_t> copy(kFrameYuy2Bytes);
    for (auto _ : state) {
        std::memcpy(copy.data(), frame.data(), kFrameYuy2Bytes);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyOfTheFrameYuy2);

const bool watchRatios =
    DeclareRatio("PictureWatch::Observe, YUY2 / memcpy of the frame", "BM_PictureWatchObserve",
                 "BM_MemcpyOfTheFrameYuy2", 3.0) &&
    DeclareRatio("copy and compare (before) / memcpy of the frame", "BM_PictureWatchCopyAndCompare",
                 "BM_MemcpyOfTheFrameYuy2", 0);

void BM_Yuy2ToBgrFrame(benchmark::State& state) {
    const std::vector<uint8_t> source = SceneFrame(kFrameYuy2Bytes, 0);
    std::vector<uint8_t> destination(kFrameBgrBytes);
    for (auto _ : state) {
        Yuy2ToBgr(destination.data(), source.data(), kFrameWidth, kFrameHeight);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Yuy2ToBgrFrame);

// The preview's form of the same conversion.
void BM_Yuy2ToXrgb32Frame(benchmark::State& state) {
    const std::vector<uint8_t> source = SceneFrame(kFrameYuy2Bytes, 0);
    std::vector<uint32_t> destination(size_t{kFrameWidth} * kFrameHeight);
    for (auto _ : state) {
        Yuy2ToXrgb32(destination.data(), source.data(), kFrameWidth, kFrameHeight);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Yuy2ToXrgb32Frame);

// The formulas one pixel at a time, as the program converted before: the yardstick of the
// vector loops above.
uint8_t FormulaChannel(double value) {
    const int whole = static_cast<int>(value);
    return static_cast<uint8_t>(whole < 0 ? 0 : (whole > 255 ? 255 : whole));
}

void BM_Yuy2ToBgrOnePixelAtATime(benchmark::State& state) {
    const std::vector<uint8_t> source = SceneFrame(kFrameYuy2Bytes, 0);
    std::vector<uint8_t> destination(kFrameBgrBytes);
    for (auto _ : state) {
        for (size_t pair = 0; pair < kFrameYuy2Bytes / 4; ++pair) {
            const uint8_t* in = &source[pair * 4];
            uint8_t* out = &destination[pair * 6];
            for (size_t side = 0; side < 2; ++side) {
                const double y = 1.164383 * (in[side * 2] - 16);
                out[side * 3] = FormulaChannel(y + 2.017232 * (in[1] - 128));
                out[side * 3 + 1] =
                    FormulaChannel(y - 0.812968 * (in[3] - 128) - 0.391762 * (in[1] - 128));
                out[side * 3 + 2] = FormulaChannel(y + 1.596027 * (in[3] - 128));
            }
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Yuy2ToBgrOnePixelAtATime);

// libswscale's YUYV to BGR24 without scaling (its own rounding, not the formulas'): what a
// library does in the same place.
void BM_Yuy2ToBgrLibswscale(benchmark::State& state) {
    SwsContext* scaler =
        sws_getContext(kFrameWidth, kFrameHeight, AV_PIX_FMT_YUYV422, kFrameWidth, kFrameHeight,
                       AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr);
    if (scaler == nullptr) {
        state.SkipWithError("no swscale context");
        return;
    }
    const std::vector<uint8_t> source = SceneFrame(kFrameYuy2Bytes, 0);
    std::vector<uint8_t> destination(kFrameBgrBytes);
    const uint8_t* in[4] = {source.data(), nullptr, nullptr, nullptr};
    const int inStride[4] = {kFrameWidth * 2, 0, 0, 0};
    uint8_t* out[4] = {destination.data(), nullptr, nullptr, nullptr};
    const int outStride[4] = {kFrameWidth * 3, 0, 0, 0};
    for (auto _ : state) {
        sws_scale(scaler, in, inStride, 0, kFrameHeight, out, outStride);
        benchmark::ClobberMemory();
    }
    sws_freeContext(scaler);
}
BENCHMARK(BM_Yuy2ToBgrLibswscale);

const bool converterRatios = DeclareRatio("Yuy2ToBgr / one pixel at a time (before)",
                                          "BM_Yuy2ToBgrFrame", "BM_Yuy2ToBgrOnePixelAtATime", 0) &&
                             DeclareRatio("Yuy2ToBgr / libswscale YUYV to BGR24",
                                          "BM_Yuy2ToBgrFrame", "BM_Yuy2ToBgrLibswscale", 0) &&
                             DeclareRatio("Yuy2ToXrgb32 (preview) / libswscale",
                                          "BM_Yuy2ToXrgb32Frame", "BM_Yuy2ToBgrLibswscale", 0);

// Pictures go to OSTAVEL_BENCH_DIR (default /tmp): the file system decides much of the cost.
std::string MakeBenchFolder() {
    const char* base = std::getenv("OSTAVEL_BENCH_DIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/ostavel-alarm-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern + "/";
}

// newFile: the alarm's usual case, pictures into a fresh folder (a hundred new files, then
// the folder is emptied outside the timing); otherwise the same file is overwritten each time
// (O_TRUNC). The file system decides the difference between the two.
void RunSavePicture(benchmark::State& state, bool newFile) {
    const std::string folder = MakeBenchFolder();
    if (folder.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::vector<uint8_t> picture = SceneFrame(kFrameBgrBytes, 0);
    int number = 0;
    for (auto _ : state) {
        if (newFile && number == 100) {
            state.PauseTiming();
            for (int i = 0; i < number; ++i) {
                std::error_code ignored;  // a picture left over is written over next round
                std::filesystem::remove(PicturePath(i, folder), ignored);
            }
            number = 0;
            state.ResumeTiming();
        }
        if (SavePicture(newFile ? number++ : 7, folder, picture.data(), false) != 1) {
            state.SkipWithError("the picture was not written");
            break;
        }
    }
    std::filesystem::remove_all(folder);
}

void BM_SavePictureNewFile(benchmark::State& state) {
    RunSavePicture(state, true);
}
BENCHMARK(BM_SavePictureNewFile)->Unit(benchmark::kMicrosecond);

void BM_SavePictureOverwrite(benchmark::State& state) {
    RunSavePicture(state, false);
}
BENCHMARK(BM_SavePictureOverwrite)->Unit(benchmark::kMicrosecond);

const bool pictureRatios = DeclareRatio("SavePicture, new file / libjpeg compress to memory",
                                        "BM_SavePictureNewFile", "BM_CompressToMemory", 1.1) &&
                           DeclareRatio("SavePicture, overwrite / libjpeg compress to memory",
                                        "BM_SavePictureOverwrite", "BM_CompressToMemory", 1.1);

// The same picture and settings, compressed by libjpeg into memory: no copy, no file.
void BM_CompressToMemory(benchmark::State& state) {
    const std::vector<uint8_t> picture = SceneFrame(kFrameBgrBytes, 0);
    unsigned char* output = nullptr;
    unsigned long outputSize = 0;
    for (auto _ : state) {
        jpeg_compress_struct info{};
        jpeg_error_mgr errors{};
        info.err = jpeg_std_error(&errors);
        jpeg_create_compress(&info);
        jpeg_mem_dest(&info, &output, &outputSize);
        info.image_width = kFrameWidth;
        info.image_height = kFrameHeight;
        info.input_components = 3;
        info.in_color_space = JCS_RGB;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, kPictureQuality, TRUE);
        jpeg_start_compress(&info, TRUE);
        while (info.next_scanline < info.image_height) {
            JSAMPROW row =
                const_cast<JSAMPLE*>(picture.data() + size_t{info.next_scanline} * kFrameWidth * 3);
            jpeg_write_scanlines(&info, &row, 1);
        }
        jpeg_finish_compress(&info);
        jpeg_destroy_compress(&info);
        benchmark::DoNotOptimize(outputSize);
    }
    std::free(output);
}
BENCHMARK(BM_CompressToMemory)->Unit(benchmark::kMicrosecond);

}  // namespace
