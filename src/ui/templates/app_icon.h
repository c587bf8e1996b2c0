#pragma once

#include <QIcon>

// Icon 128 in all its sizes (window, taskbar, About box).
QIcon MainIcon();
