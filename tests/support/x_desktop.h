// The test's X server (DISPLAY) used as a person uses it, through xdotool: windows found by
// their title, clicks at screen positions, keys typed.
#pragma once

#include <optional>
#include <string>

struct ScreenPoint {
    int x = 0;
    int y = 0;
};

// Runs a shell command; its standard output, or nothing when it failed.
std::optional<std::string> RunCommand(const std::string& command);
// The top left corner of the first visible window with exactly this title, waiting for it.
std::optional<ScreenPoint> FindWindow(const std::string& title);
bool Click(ScreenPoint point);
bool Type(const std::string& text);
// Key names as xdotool knows them, e.g. "ctrl+a BackSpace".
bool PressKeys(const std::string& keys);
