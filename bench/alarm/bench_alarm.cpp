// The frame handler and the picture writer next to what they cannot beat: plain copies of
// the bytes they must touch, and libjpeg compressing the same picture into memory.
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
#include "media/jpeg_file.h"
#include "media/yuy2_converter.h"
#include "relay/frame_slot.h"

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
    void PresentPreview(const uint8_t* data, size_t length) override {
        benchmark::DoNotOptimize(data);
        benchmark::DoNotOptimize(length);
    }
    void StartAlarmUpload(const std::string&) override {}
    bool IsRelayLoggedIn() const override { return false; }
};

// Two frames of a quiet scene: they differ, but far below the alarm threshold.
std::vector<uint8_t> SceneFrame(size_t length, int seed) {
    std::vector<uint8_t> frame(length);
    for (size_t i = 0; i < length; ++i) {
        frame[i] = static_cast<uint8_t>((i * 7 + (i / 528) * 3 + seed) % 200 + 20);
    }
    return frame;
}

void RunOnFrame(benchmark::State& state, bool storeEveryFrame) {
    StillClock clock;
    QuietHost host;
    FrameSlot slot;
    FramePipeline pipeline(host, clock, slot);
    pipeline.AllocateBuffers();
    pipeline.ResetForCapture(true);
    const std::vector<uint8_t> frames[2] = {SceneFrame(kFrameBgrBytes, 0),
                                            SceneFrame(kFrameBgrBytes, 1)};
    int index = 0;
    for (auto _ : state) {
        if (storeEveryFrame) {
            ++clock.now;  // every frame a new second: a ring store, a shift once full
        }
        pipeline.OnFrame(frames[index].data(), static_cast<uint32_t>(kFrameBgrBytes));
        index ^= 1;
    }
    if (pipeline.AlarmActive() != 0) {
        state.SkipWithError("the quiet scene raised an alarm");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFrameBgrBytes));
}

// The common frame: no ring store in the same clock second.
void BM_OnFrameWithoutAlarm(benchmark::State& state) {
    RunOnFrame(state, false);
}
BENCHMARK(BM_OnFrameWithoutAlarm);

// The once-a-second frame with a ring store into a full ring.
void BM_OnFrameWithRingStore(benchmark::State& state) {
    RunOnFrame(state, true);
}
BENCHMARK(BM_OnFrameWithRingStore);

// The copies OnFrame cannot avoid: the frame into the reference and into the frame slot.
void BM_MemcpyOfTheTouchedBytes(benchmark::State& state) {
    const std::vector<uint8_t> frame = SceneFrame(kFrameBgrBytes, 0);
    std::vector<uint8_t> reference(kFrameBgrBytes);
    std::vector<uint8_t> slot(kFrameBgrBytes);
    for (auto _ : state) {
        std::memcpy(reference.data(), frame.data(), kFrameBgrBytes);
        std::memcpy(slot.data(), frame.data(), kFrameBgrBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFrameBgrBytes));
}
BENCHMARK(BM_MemcpyOfTheTouchedBytes);

void BM_Yuy2ToBgrFrame(benchmark::State& state) {
    const std::vector<uint8_t> source = SceneFrame(kFrameYuy2Bytes, 0);
    std::vector<uint8_t> destination(kFrameBgrBytes);
    for (auto _ : state) {
        Yuy2ToBgr(destination.data(), source.data(), kFrameWidth, kFrameHeight);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Yuy2ToBgrFrame);

// Pictures go to OSTAVEL_BENCH_DIR (default /tmp): the file system decides much of the cost.
std::string MakeBenchFolder() {
    const char* base = std::getenv("OSTAVEL_BENCH_DIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/ostavel-alarm-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    return pattern + "/";
}

// newFile: the alarm's usual case, a picture into a fresh folder; otherwise the same file is
// overwritten each time ("wb" truncates it).
void RunSavePicture(benchmark::State& state, bool newFile) {
    const std::string folder = MakeBenchFolder();
    if (folder.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string path = PicturePath(7, folder);
    const std::vector<uint8_t> picture = SceneFrame(kFrameBgrBytes, 0);
    std::vector<uint8_t> jpegBuffer(kFrameBgrBytes);
    for (auto _ : state) {
        if (newFile) {
            state.PauseTiming();
            std::remove(path.c_str());
            state.ResumeTiming();
        }
        if (SavePicture(7, folder, picture.data(), jpegBuffer.data(), false) != 1) {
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
                const_cast<JSAMPLE*>(picture.data() + info.next_scanline * kFrameWidth * 3);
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
