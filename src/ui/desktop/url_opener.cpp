#include "ui/desktop/url_opener.h"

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

void OpenUrl(const QUrl& url) {
    if (Opener()) {
        Opener()(url);
        return;
    }
    QDesktopServices::openUrl(url);
}
