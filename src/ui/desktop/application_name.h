#pragma once

// The program's name as users meet it: the caption of its message boxes and the Chinese name
// of its menu entry. The main window's caption adds "电脑端" (the computer's side) to it.
inline constexpr char kApplicationDisplayName[] = "Ostavel移动看家";
