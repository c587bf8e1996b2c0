/*
 * Makes the inputs of an end-to-end run and reads back its results. Synthetic frames and
 * configuration files go to disk as raw bytes through WriteFile; ProgramRun then starts a copy of
 * the program on them, with the environment adjusted so that a run needs no screen by default and
 * cannot power the machine off. Afterwards ReadConfigFile parses what the program saved, and
 * DecodeH264 turns encoded units into brightness planes whose regions LumaPicture::Mean averages.
 */
#include "e2e_support.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/ffmpeg_handles.h"

namespace e2e {

namespace fs = std::filesystem;

// Calls pixel with y counted from the top and flips the row on storing: y = 0 lands at byte 143 *
// 176 * 3 = 75504, y = 143 at byte 0.
std::vector<uint8_t> BottomUpBgrFrame(const PixelFunction& pixel) {
    std::vector<uint8_t> frame(kBgrFrameBytes);
    for (int y = 0; y < kHeight; ++y) {
        // The first stored row is the bottom of the picture.
        uint8_t* row = frame.data() + static_cast<size_t>(kHeight - 1 - y) * kWidth * 3;
        for (int x = 0; x < kWidth; ++x) {
            const Rgb c = pixel(x, y);
            row[x * 3 + 0] = c.b;
            row[x * 3 + 1] = c.g;
            row[x * 3 + 2] = c.r;
        }
    }
    return frame;
}

std::vector<uint8_t> Yuy2Frame(const std::function<uint8_t(int x, int y)>& luma) {
    std::vector<uint8_t> frame(kYuy2FrameBytes);
    for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = frame.data() + static_cast<size_t>(y) * kWidth * 2;
        // Two neighbouring pixels share four bytes, Y U Y V, hence the step of two: the pair at x
        // = 2 starts at byte 4. x + 1 stays inside the row because kWidth is even.
        for (int x = 0; x < kWidth; x += 2) {
            row[x * 2 + 0] = luma(x, y);
            row[x * 2 + 1] = 128;
            row[x * 2 + 2] = luma(x + 1, y);
            row[x * 2 + 3] = 128;
        }
    }
    return frame;
}

std::string WriteSceneChangeCamera(const std::filesystem::path& path) {
    const auto before = Yuy2Frame([](int, int y) -> uint8_t { return y < kHeight / 2 ? 200 : 20; });
    const auto after = Yuy2Frame([](int, int y) -> uint8_t { return y < kHeight / 2 ? 20 : 200; });
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 50; ++i) {
        const auto& frame = i < 40 ? before : after;
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    WriteFile(path, bytes);
    return "file:" + path.string();
}

void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, the same as an empty file; callers that must
// tell them apart check for existence first.
std::vector<uint8_t> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

void WriteConfigFile(const fs::path& path, const std::map<int, std::string>& items) {
    std::vector<uint8_t> bytes;
    for (int number = 1; number <= 18; ++number) {
        const auto found = items.find(number);
        const std::string text = found == items.end() ? std::string() : found->second;
        // The length goes low byte first: 300 (0x012C) is stored as 2C 01. ReadConfigFile takes it
        // as signed, so a text over 32767 bytes does not read back.
        bytes.push_back(static_cast<uint8_t>(text.size() & 0xFF));
        bytes.push_back(static_cast<uint8_t>((text.size() >> 8) & 0xFF));
        bytes.insert(bytes.end(), text.begin(), text.end());
    }
    WriteFile(path, bytes);
}

std::optional<std::vector<std::string>> ReadConfigFile(const fs::path& path) {
    std::error_code error;
    // The error_code overload keeps a missing file from throwing, so a test can poll until the
    // program has written it.
    if (!fs::is_regular_file(path, error)) {
        return std::nullopt;
    }
    const std::vector<uint8_t> bytes = ReadFile(path);
    std::vector<std::string> items;
    size_t at = 0;
    for (int number = 1; number <= 18; ++number) {
        // The subtraction cannot wrap below zero: at moves forward only after a check that the
        // bytes are there. A file cut short ends here or at the length check.
        if (bytes.size() - at < 2) {
            return std::nullopt;
        }
        // The cast makes the length signed: FF FF becomes -1 and is refused below.
        const int16_t length = static_cast<int16_t>(bytes[at] | (bytes[at + 1] << 8));
        at += 2;
        if (length < 0 || bytes.size() - at < static_cast<size_t>(length)) {
            return std::nullopt;
        }
        items.emplace_back(reinterpret_cast<const char*>(bytes.data() + at),
                           static_cast<size_t>(length));
        at += static_cast<size_t>(length);
    }
    if (at != bytes.size()) {
        return std::nullopt;
    }
    return items;
}

namespace {

// Several runs may share a working folder: each writes its output to files of its own.
fs::path NextOutputBase(const fs::path& workDir) {
    static int number = 0;
    return workDir / ("program-" + std::to_string(++number));
}

std::map<std::string, std::string> ProgramEnvironment(std::map<std::string, std::string> env,
                                                      const std::vector<std::string>& unset) {
    // emplace leaves a platform the caller chose untouched. A name listed in unset gets no
    // default, since adding one would contradict the request to remove it.
    if (std::find(unset.begin(), unset.end(), "QT_QPA_PLATFORM") == unset.end()) {
        env.emplace("QT_QPA_PLATFORM", "offscreen");
    }
    // Refused or dry, a shutdown order never powers the machine off.
    if (env["OSTAVEL_SHUTDOWN"] != "refuse") {
        env["OSTAVEL_SHUTDOWN"] = "dry-run";
    }
    return env;
}

}  // namespace

ProgramRun::ProgramRun(const fs::path& program, const fs::path& workDir,
                       const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& arguments,
                       const std::vector<std::string>& unset)
    : ChildProcess(program, arguments, NextOutputBase(workDir), ProgramEnvironment(env, unset),
                   unset, workDir) {}

ProgramRun::~ProgramRun() {
    Kill();
}

// No result from Terminate counts as failure, and so does death by a signal, where WIFEXITED is
// false and there is no exit code to compare.
bool ProgramRun::TerminateCleanly(int timeoutMs) {
    const std::optional<int> result = Terminate(timeoutMs);
    return result && WIFEXITED(*result) && WEXITSTATUS(*result) == 0;
}

fs::path CopyProgram(const fs::path& dir) {
    fs::path copy = dir / "ostavel";
    fs::copy_file(OSTAVEL_PROGRAM, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all);
    return copy;
}

// x1 and y1 are excluded: Mean(0, 0, 176, 72) averages the 12672 pixels of the upper half of a 176
// by 144 picture. The region must be non-empty and inside the picture, as nothing checks it here.
double LumaPicture::Mean(int x0, int y0, int x1, int y1) const {
    double sum = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            sum += luma[static_cast<size_t>(y) * width + x];
        }
    }
    return sum / ((x1 - x0) * (y1 - y0));
}

namespace {

// Takes pictures until the decoder has none ready, which may be none at all for a given packet.
void Collect(AVCodecContext* context, AVFrame* frame, std::vector<LumaPicture>& pictures) {
    while (avcodec_receive_frame(context, frame) == 0) {
        LumaPicture picture;
        picture.width = frame->width;
        picture.height = frame->height;
        picture.luma.resize(static_cast<size_t>(frame->width) * frame->height);
        // Rows are copied one by one because linesize can exceed the width through padding; the
        // copy is packed, as Mean indexes by width.
        for (int y = 0; y < frame->height; ++y) {
            std::memcpy(picture.luma.data() + static_cast<size_t>(y) * frame->width,
                        frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0],
                        static_cast<size_t>(frame->width));
        }
        pictures.push_back(std::move(picture));
        av_frame_unref(frame);
    }
}

}  // namespace

std::optional<std::vector<LumaPicture>> DecodeH264(const std::vector<std::vector<uint8_t>>& units) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        return std::nullopt;
    }
    AvCodecContextHandle context(avcodec_alloc_context3(codec));
    AvPacketHandle packet(av_packet_alloc());
    AvFrameHandle frame(av_frame_alloc());
    if (!context || !packet || !frame || avcodec_open2(context.get(), codec, nullptr) < 0) {
        return std::nullopt;
    }
    std::vector<LumaPicture> pictures;
    for (const std::vector<uint8_t>& unit : units) {
        // An empty unit holds nothing to decode and is passed over without ending the run.
        if (unit.empty()) {
            continue;
        }
        if (av_new_packet(packet.get(), static_cast<int>(unit.size())) < 0) {
            return std::nullopt;
        }
        std::memcpy(packet->data, unit.data(), unit.size());
        const int sent = avcodec_send_packet(context.get(), packet.get());
        // The decoder keeps its own reference to data it still needs, so the packet can be
        // released before the result is examined and reused for the next unit.
        av_packet_unref(packet.get());
        if (sent < 0) {
            return std::nullopt;
        }
        // Emptying the decoder after each packet keeps it ready for the next; a full one would
        // refuse it, and that would be taken for bad data.
        Collect(context.get(), frame.get(), pictures);
    }
    // A null packet marks the end of the stream and releases pictures the decoder held back for
    // reordering; without it the last ones would be lost.
    avcodec_send_packet(context.get(), nullptr);
    Collect(context.get(), frame.get(), pictures);
    return pictures;
}

}  // namespace e2e
