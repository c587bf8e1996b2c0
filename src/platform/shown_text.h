// Texts the window shows that are written below the UI (an alarm's status texts, the camera's
// message). The core keeps them as they are, in Chinese; the UI translates them at its edge
// with the context kShownTextContext. The marker is the text itself: it only lets Qt's lupdate
// find the text (the build names it to lupdate as an alias of QT_TRANSLATE_NOOP).
#pragma once

#define OSTAVEL_SHOWN_TEXT(context, text) text

inline constexpr char kShownTextContext[] = "ShownText";
