/*
 * Drives windows by running xdotool in a shell and reading what it prints. Each function goes
 * through RunCommand, and FindWindow repeats its search through WaitUntil until the title turns
 * up. The corner it returns is in screen coordinates, as Click expects, so a test adds its offset
 * within the window.
 */
#include "support/x_desktop.h"

#include <array>
#include <cstdio>
#include <sstream>

#include "support/wait_until.h"

std::optional<std::string> RunCommand(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    std::array<char, 256> buffer{};
    size_t got = 0;
    // Reads to the end of the output before pclose, so the command is not cut off while still
    // writing.
    while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), got);
    }
    return pclose(pipe) == 0 ? std::optional<std::string>(output) : std::nullopt;
}

namespace {

// The first visible window whose title (_NET_WM_NAME, as xdotool reads it) is exactly title.
// Not by xdotool's --name: that matches WM_NAME, which Qt writes in Latin-1 where the
// program's locale is not UTF-8, so a Chinese title is not found there.
std::optional<std::string> VisibleWindowTitled(const std::string& title) {
    const auto ids = RunCommand("xdotool search --onlyvisible --name . 2>/dev/null");
    if (!ids) {
        return std::nullopt;
    }
    std::istringstream lines(*ids);
    for (std::string id; std::getline(lines, id);) {
        // xdotool ends the name with a newline, hence the one added to title. A window that has
        // gone since the search makes the command fail, and an empty optional never equals a
        // string.
        if (RunCommand("xdotool getwindowname " + id) == title + "\n") {
            return id;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<ScreenPoint> FindWindow(const std::string& title) {
    std::optional<std::string> id;
    // The lambda stores its result in id, so the window that ended the wait is the one measured
    // below.
    if (!WaitUntil([&] { return (id = VisibleWindowTitled(title)).has_value(); }, 15000)) {
        return std::nullopt;
    }
    const auto geometry = RunCommand("xdotool getwindowgeometry --shell " + *id);
    if (!geometry) {
        return std::nullopt;
    }
    ScreenPoint corner;
    std::istringstream lines(*geometry);
    for (std::string line; std::getline(lines, line);) {
        // Matches only at the start of the line: "X=120" gives 120, while "SCREEN=0" is passed
        // over.
        if (line.rfind("X=", 0) == 0) {
            corner.x = std::stoi(line.substr(2));
        } else if (line.rfind("Y=", 0) == 0) {
            corner.y = std::stoi(line.substr(2));
        }
    }
    return corner;
}

// True means that xdotool exited with 0, not that a window reacted.
bool Click(ScreenPoint point) {
    return RunCommand("xdotool mousemove --sync " + std::to_string(point.x) + " " +
                      std::to_string(point.y) + " click 1")
        .has_value();
}

bool Type(const std::string& text) {
    return RunCommand("xdotool type --delay 30 '" + text + "'").has_value();
}

bool PressKeys(const std::string& keys) {
    return RunCommand("xdotool key --delay 30 " + keys).has_value();
}
