// What a new viewer waits for and what the pictures after it look like: the encoder as it was
// opened before ("before": zerolatency and the library's defaults, the encoder's banner kept)
// beside H264Encoder as it is ("now"), on the demo scene and on a noisy still room, one
// picture a turn (every 15th frame: three seconds at five frames a second), 20 turns (about
// the minute a viewer is served without a keep-alive). Every picture is decoded with
// libavcodec and compared with the encoder's own input (PSNR over the luma and over all three
// planes); for the still room also with the room without its noise. The relay link sends
// 1024-byte chunks one second apart, so chunks - 1 is the seconds a picture takes beyond
// its turn. Prints a table; deterministic apart from the encoding times.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "capture/demo_source.h"
#include "media/ffmpeg_handles.h"
#include "media/h264_encoder.h"
#include "platform/frame_format.h"
#include "support/still_room.h"

namespace {

constexpr int kChunkBytes = 1024;
constexpr int kFramesPerTurn = 15;
constexpr int kTurns = 20;
constexpr int kArrivals = 60;  // viewers arriving at 60 moments, one every second of frames

using Bytes = std::vector<uint8_t>;

struct Planes {
    Bytes y = Bytes(size_t{kFrameWidth} * kFrameHeight);
    Bytes u = Bytes(kFrameWidth * kFrameHeight / 4);
    Bytes v = Bytes(kFrameWidth * kFrameHeight / 4);
};

// ----- scenes -------------------------------------------------------------------------------

Bytes DemoFrame(uint64_t index) {
    Bytes frame(kFrameYuy2Bytes);
    static const DemoScene scene;
    scene.Render(index, frame.data());
    return frame;
}

struct Scene {
    const char* name;
    // The frame a viewer who arrived at frame `arrival` is sent at his turn `turn`.
    std::function<Bytes(int arrival, int turn)> frameAt;
    bool hasCleanRoom;
};

// ----- conversion, decoding, comparison -----------------------------------------------------

Planes ToPlanes(const Bytes& yuy2) {
    static SwsContextHandle convert(sws_getContext(kFrameWidth, kFrameHeight, AV_PIX_FMT_YUYV422,
                                                   kFrameWidth, kFrameHeight, AV_PIX_FMT_YUV420P,
                                                   SWS_BICUBIC, nullptr, nullptr, nullptr));
    Planes planes;
    const uint8_t* src[4] = {yuy2.data(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {kFrameWidth * 2, 0, 0, 0};
    uint8_t* dst[4] = {planes.y.data(), planes.u.data(), planes.v.data(), nullptr};
    const int dstStride[4] = {kFrameWidth, kFrameWidth / 2, kFrameWidth / 2, 0};
    sws_scale(convert.get(), src, srcStride, 0, kFrameHeight, dst, dstStride);
    return planes;
}

double SquaredError(const Bytes& a, const Bytes& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    return sum;
}

struct Error {
    double luma = 0;  // mean squared error of the luma
    double all = 0;   // of every sample of the three planes
};

Error Compare(const Planes& a, const Planes& b) {
    const double luma = SquaredError(a.y, b.y);
    const double chroma = SquaredError(a.u, b.u) + SquaredError(a.v, b.v);
    const double samples = double(a.y.size() + a.u.size() + a.v.size());
    return {luma / double(a.y.size()), (luma + chroma) / samples};
}

double Psnr(double meanSquaredError) {
    return 10.0 * std::log10(255.0 * 255.0 / std::max(meanSquaredError, 1e-9));
}

class Decoder {
  public:
    Decoder()
        : context_(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264))),
          frame_(av_frame_alloc()),
          packet_(av_packet_alloc()) {
        if (!context_ || avcodec_open2(context_.get(), context_->codec, nullptr) < 0) {
            context_.reset();
        }
    }
    bool Ok() const { return context_ && frame_ && packet_; }

    // One picture's bytes in, its planes out; false when no picture came out.
    bool Decode(const Bytes& bytes, Planes& out) {
        packet_->data = const_cast<uint8_t*>(bytes.data());
        packet_->size = int(bytes.size());
        const int sent = avcodec_send_packet(context_.get(), packet_.get());
        packet_->data = nullptr;
        packet_->size = 0;
        if (sent < 0 || avcodec_receive_frame(context_.get(), frame_.get()) < 0) {
            return false;
        }
        for (size_t row = 0; row < kFrameHeight; ++row) {
            std::memcpy(&out.y[row * kFrameWidth], frame_->data[0] + row * frame_->linesize[0],
                        kFrameWidth);
        }
        for (size_t row = 0; row < kFrameHeight / 2; ++row) {
            std::memcpy(&out.u[row * kFrameWidth / 2], frame_->data[1] + row * frame_->linesize[1],
                        kFrameWidth / 2);
            std::memcpy(&out.v[row * kFrameWidth / 2], frame_->data[2] + row * frame_->linesize[2],
                        kFrameWidth / 2);
        }
        av_frame_unref(frame_.get());
        return true;
    }

  private:
    AvCodecContextHandle context_;
    AvFrameHandle frame_;
    AvPacketHandle packet_;
};

// ----- the two encoders ---------------------------------------------------------------------

// One picture in (YUY2), its bytes out; empty on an error.
class PictureEncoder {
  public:
    virtual ~PictureEncoder() = default;
    virtual Bytes Encode(const Bytes& yuy2) = 0;
};

// The encoder as the camera opened it before: the same picture settings, tune zerolatency,
// everything else the library's default, and every byte the library gives.
class EncoderBefore : public PictureEncoder {
  public:
    EncoderBefore()
        : context_(avcodec_alloc_context3(avcodec_find_encoder(AV_CODEC_ID_H264))),
          picture_(av_frame_alloc()),
          packet_(av_packet_alloc()) {
        if (!context_ || !picture_ || !packet_) {
            return;
        }
        context_->width = kFrameWidth;
        context_->height = kFrameHeight;
        context_->time_base = AVRational{1, H264Encoder::kFrameRate};
        context_->framerate = AVRational{H264Encoder::kFrameRate, 1};
        context_->gop_size = H264Encoder::kGopSize;
        context_->pix_fmt = AV_PIX_FMT_YUV420P;
        context_->thread_count = 1;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "tune", "zerolatency", 0);
        av_dict_set(&options, "x264-params", "log=1", 0);
        const int opened = avcodec_open2(context_.get(), context_->codec, &options);
        av_dict_free(&options);
        picture_->format = AV_PIX_FMT_YUV420P;
        picture_->width = kFrameWidth;
        picture_->height = kFrameHeight;
        ready_ = opened >= 0 && av_frame_get_buffer(picture_.get(), 0) >= 0;
    }

    Bytes Encode(const Bytes& yuy2) override {
        Bytes out;
        if (!ready_ || av_frame_make_writable(picture_.get()) < 0) {
            return out;
        }
        const Planes planes = ToPlanes(yuy2);
        for (size_t row = 0; row < kFrameHeight; ++row) {
            std::memcpy(picture_->data[0] + row * picture_->linesize[0],
                        &planes.y[row * kFrameWidth], kFrameWidth);
        }
        for (size_t row = 0; row < kFrameHeight / 2; ++row) {
            std::memcpy(picture_->data[1] + row * picture_->linesize[1],
                        &planes.u[row * kFrameWidth / 2], kFrameWidth / 2);
            std::memcpy(picture_->data[2] + row * picture_->linesize[2],
                        &planes.v[row * kFrameWidth / 2], kFrameWidth / 2);
        }
        picture_->pts = nextTimestamp_++;
        if (avcodec_send_frame(context_.get(), picture_.get()) < 0) {
            return out;
        }
        while (avcodec_receive_packet(context_.get(), packet_.get()) == 0) {
            out.insert(out.end(), packet_->data, packet_->data + packet_->size);
            av_packet_unref(packet_.get());
        }
        return out;
    }

  private:
    AvCodecContextHandle context_;
    AvFrameHandle picture_;
    AvPacketHandle packet_;
    bool ready_ = false;
    int64_t nextTimestamp_ = 0;
};

class EncoderNow : public PictureEncoder {
  public:
    Bytes Encode(const Bytes& yuy2) override {
        int length = 0;
        const uint8_t* bytes = encoder_.Encode(yuy2.data(), length);
        return length > 0 ? Bytes(bytes, bytes + length) : Bytes{};
    }

  private:
    H264Encoder encoder_{EncoderInput::Yuy2};
};

struct Settings {
    const char* name;
    std::function<std::unique_ptr<PictureEncoder>()> make;
};

// ----- one viewer's minute ------------------------------------------------------------------

int Chunks(size_t bytes) {
    return std::max(1, int((bytes + kChunkBytes - 1) / kChunkBytes));
}

struct ViewerFigures {
    bool ok = true;
    size_t firstBytes = 0;
    Error firstError;
    double laterBytes = 0;  // sums over the later pictures
    size_t laterLargest = 0;
    double laterChunks = 0;
    Error laterError;
    double laterCleanError = 0;  // all planes, against the room without its noise
    double encodeMicroseconds = 0;
};

ViewerFigures WatchOneMinute(const Settings& settings, const Scene& scene, int arrival) {
    ViewerFigures figures;
    const std::unique_ptr<PictureEncoder> encoder = settings.make();
    Decoder viewer;
    const Planes cleanRoom = ToPlanes(StillRoomFrame(0, false));
    Planes decoded;
    for (int turn = 0; turn < kTurns; ++turn) {
        const Bytes frame = scene.frameAt(arrival, turn);
        const auto start = std::chrono::steady_clock::now();
        const Bytes bytes = encoder->Encode(frame);
        figures.encodeMicroseconds +=
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        if (bytes.empty() || !viewer.Decode(bytes, decoded)) {
            figures.ok = false;
            return figures;
        }
        const Error error = Compare(ToPlanes(frame), decoded);
        if (turn == 0) {
            figures.firstBytes = bytes.size();
            figures.firstError = error;
            continue;
        }
        figures.laterBytes += double(bytes.size());
        figures.laterLargest = std::max(figures.laterLargest, bytes.size());
        figures.laterChunks += Chunks(bytes.size());
        figures.laterError.luma += error.luma;
        figures.laterError.all += error.all;
        if (scene.hasCleanRoom) {
            figures.laterCleanError += Compare(cleanRoom, decoded).all;
        }
    }
    return figures;
}

void PrintRow(const Settings& settings, const Scene& scene) {
    const ViewerFigures f = WatchOneMinute(settings, scene, 0);
    // The first picture of viewers arriving at other moments of the scene.
    size_t largestFirst = f.firstBytes;
    double firstSum = 0;
    for (int arrival = 0; arrival < kArrivals; ++arrival) {
        const std::unique_ptr<PictureEncoder> encoder = settings.make();
        const size_t bytes = encoder->Encode(scene.frameAt(arrival * 5, 0)).size();
        largestFirst = std::max(largestFirst, bytes);
        firstSum += double(bytes);
    }
    if (!f.ok) {
        std::printf("%-7s %-22s the stream did not decode\n", settings.name, scene.name);
        return;
    }
    const double later = kTurns - 1;
    char clean[16] = "    -";
    if (scene.hasCleanRoom) {
        // The figure fits; were it ever cut, the table would show its start.
        (void)std::snprintf(clean, sizeof clean, "%5.2f", Psnr(f.laterCleanError / later));
    }
    std::printf(
        "%-7s %-22s %5zu %2d %5.2f %5.2f | %5.0f %5d %2d | %5.0f %5.2f %5.2f %s %4.1f | %5.0f\n",
        settings.name, scene.name, f.firstBytes, Chunks(f.firstBytes), Psnr(f.firstError.luma),
        Psnr(f.firstError.all), firstSum / kArrivals, int(largestFirst), Chunks(largestFirst),
        f.laterBytes / later, Psnr(f.laterError.luma / later), Psnr(f.laterError.all / later),
        clean, 3.0 + f.laterChunks / later - 1.0, f.encodeMicroseconds / kTurns);
}

}  // namespace

int main() {
    const std::vector<Scene> scenes = {
        {"demo, empty room",
         [](int arrival, int turn) {
             return DemoFrame(static_cast<uint64_t>(arrival) +
                              static_cast<uint64_t>(turn) * kFramesPerTurn);
         },
         false},
        {"demo, person in it",
         [](int arrival, int turn) {
             return DemoFrame(uint64_t{60} + arrival +
                              static_cast<uint64_t>(turn) * kFramesPerTurn);
         },
         false},
        {"noisy still room",
         [](int arrival, int turn) { return StillRoomFrame(arrival + turn, true); }, true},
    };
    const std::vector<Settings> settings = {
        {"before", [] { return std::make_unique<EncoderBefore>(); }},
        {"now", [] { return std::make_unique<EncoderNow>(); }},
    };

    std::printf(
        "A new viewer's stream: %d pictures, one every %d frames; PSNR in dB against the "
        "encoder's input.\n"
        "first: the first picture (bytes, chunks, PSNR luma / all planes); %d arrivals: the "
        "first picture of viewers arriving at %d moments (mean bytes, largest, its chunks);\n"
        "later: the pictures after it (mean bytes, PSNR luma / all planes, against the room "
        "without noise, seconds a turn takes), encode: microseconds a picture.\n\n",
        kTurns, kFramesPerTurn, kArrivals, kArrivals);
    std::printf("%-7s %-22s %-20s | %-14s | %-29s | %s\n", "", "", "first", "arrivals", "later",
                "encode");
    std::printf("%-7s %-22s %5s %2s %5s %5s | %5s %5s %2s | %5s %5s %5s %5s %4s | %5s\n", "",
                "scene", "bytes", "ch", "Y", "all", "mean", "max", "ch", "bytes", "Y", "all",
                "clean", "s", "us");
    for (const Scene& scene : scenes) {
        for (const Settings& s : settings) {
            PrintRow(s, scene);
        }
    }
    return 0;
}
