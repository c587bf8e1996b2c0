// Helpers for running the camera program against the fake relay server: camera frame files,
// the configuration file, the program as a child process (support/child_process.h), and the decoder
// of the H.264 pictures that come back. Temporary folders and JPEG files: tests/support.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/jpeg_probe.h"
#include "support/temp_folder.h"

namespace e2e {

inline constexpr int kWidth = 176;
inline constexpr int kHeight = 144;
inline constexpr size_t kBgrFrameBytes = size_t{kWidth} * kHeight * 3;
inline constexpr size_t kYuy2FrameBytes = size_t{kWidth} * kHeight * 2;

// A picture as the viewer sees it, top row first, in red, green, blue per pixel.
struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};
using PixelFunction = std::function<Rgb(int x, int y)>;

// One frame as the capture driver hands it over: BGR rows, the bottom row first.
std::vector<uint8_t> BottomUpBgrFrame(const PixelFunction& pixel);
// One YUY2 frame, top row first, from the brightness of each pixel (U = V = 128).
std::vector<uint8_t> Yuy2Frame(const std::function<uint8_t(int x, int y)>& luma);
void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
// A YUY2 camera file: 40 frames of one scene (the top bright), then 10 of another (the bottom
// bright), played in a loop at 5 a second: after the warm-up, an alarm at each change of scene.
// Returns the camera source for it ("file:PATH").
std::string WriteSceneChangeCamera(const std::filesystem::path& path);
std::vector<uint8_t> ReadFile(const std::filesystem::path& path);

// Writes the 18 length-prefixed items of a configuration file; items (numbered 1 to 18)
// that are not given are empty.
void WriteConfigFile(const std::filesystem::path& path, const std::map<int, std::string>& items);
// The 18 items, or nothing when the file is missing or not exactly 18 items long.
std::optional<std::vector<std::string>> ReadConfigFile(const std::filesystem::path& path);

// The program, started in a working folder with its output going to files there; killed at
// once when the object goes.
class ProgramRun : public ChildProcess {
  public:
    // env entries replace or add to the test's own environment; QT_QPA_PLATFORM is offscreen
    // unless env names another platform or unset names it, and OSTAVEL_SHUTDOWN is dry-run
    // unless env sets it to refuse. arguments follow the program's name.
    ProgramRun(const std::filesystem::path& program, const std::filesystem::path& workDir,
               const std::map<std::string, std::string>& env,
               const std::vector<std::string>& arguments = {},
               const std::vector<std::string>& unset = {});
    ~ProgramRun();
    // SIGTERM, then the wait; true when the program ended by itself with exit code 0.
    bool TerminateCleanly(int timeoutMs = 10000);
};

// Copies the built program into dir (it writes record/ beside itself) and returns the copy.
std::filesystem::path CopyProgram(const std::filesystem::path& dir);

// A decoded picture: the brightness plane only.
struct LumaPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> luma;
    double Mean(int x0, int y0, int x1, int y1) const;
};
// Decodes H.264 access units one after the other; the pictures in display order, or nothing
// when the decoder rejected the data.
std::optional<std::vector<LumaPicture>> DecodeH264(const std::vector<std::vector<uint8_t>>& units);

}  // namespace e2e
