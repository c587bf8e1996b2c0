#pragma once

#include <QtGlobal>

// The program's name as users meet it: the caption of its message boxes (translated in the
// context "MessageBox") and the Chinese name of its menu entry. The main window's caption adds
// "电脑端" (the computer's side) to it.
inline constexpr char kApplicationDisplayName[] =
    QT_TRANSLATE_NOOP("MessageBox", "Ostavel移动看家");
