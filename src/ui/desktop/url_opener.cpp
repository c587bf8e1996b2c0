#include "ui/desktop/url_opener.h"

#include <unistd.h>

#include <QDesktopServices>

namespace {
UrlOpener& Opener() {
    static UrlOpener opener;
    return opener;
}
}  // namespace

void SetUrlOpener(UrlOpener opener) {
    Opener() = std::move(opener);
}

UrlOpening OpenUrl(const QUrl& url) {
    if (Opener()) {
        return Opener()(url);
    }
    // The opener would start the browser as root, where Chromium refuses to run and others
    // should not: the user is told instead of nothing happening.
    if (::geteuid() == 0) {
        return UrlOpening::RefusedAsRoot;
    }
    return QDesktopServices::openUrl(url) ? UrlOpening::Opened : UrlOpening::Failed;
}
