#pragma once

#include <string_view>

// Icon 128: the window icon, also shown in the About box.
inline constexpr int kMainIconId = 128;

// String 101: the About item of the window's menu (translated as the templates' texts are).
inline constexpr int kAboutMenuStringId = 101;
std::string_view AboutMenuText();
