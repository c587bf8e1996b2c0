#pragma once

#include <QUrl>
#include <functional>

enum class UrlOpening {
    Opened,  // handed to the desktop's opener (whether the browser then shows it is not known)
    RefusedAsRoot,  // not tried: browsers refuse to run as root (Chromium does not start)
    Failed,         // no opener was found, or it could not be started
};

// Opens a web page in the user's browser. Tests replace the opener to record the address
// instead.
UrlOpening OpenUrl(const QUrl& url);

using UrlOpener = std::function<UrlOpening(const QUrl& url)>;
// Installs a replacement; an empty function restores the desktop's opener.
void SetUrlOpener(UrlOpener opener);
