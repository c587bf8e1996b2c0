#pragma once

#include <QUrl>
#include <functional>

// Opens a web page in the user's browser; the outcome is not reported.
// Tests replace the opener to record the address instead.
void OpenUrl(const QUrl& url);

using UrlOpener = std::function<void(const QUrl& url)>;
// Installs a replacement; an empty function restores the desktop's opener.
void SetUrlOpener(UrlOpener opener);
