/*
 * Turns the embedded file table into a list of WebAsset views and finds entries by exact path. The
 * list is built at the first lookup and not changed afterwards, so the pointers handed out stay
 * valid. The views point at the data of kWebAssetFiles instead of copying it.
 */
#include "web/web_assets.h"

#include <vector>

namespace {

// Goes by the ending alone, in lower case; an unlisted ending gets the general binary type.
std::string_view ContentTypeOf(std::string_view path) {
    struct Kind {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Kind kKinds[] = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".webmanifest", "application/manifest+json"},
    };
    for (const Kind& kind : kKinds) {
        if (path.size() > kind.extension.size() &&
            path.substr(path.size() - kind.extension.size()) == kind.extension) {
            return kind.type;
        }
    }
    return "application/octet-stream";
}

const std::vector<WebAsset>& Assets() {
    // A local static is initialised once even when several threads ask first.
    static const std::vector<WebAsset> assets = [] {
        std::vector<WebAsset> all;
        for (size_t i = 0; i < kWebAssetFileCount; ++i) {
            const WebAssetBytes& file = kWebAssetFiles[i];
            all.push_back({file.path,
                           file.etag,
                           ContentTypeOf(file.path),
                           {reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()}});
        }
        return all;
    }();
    return assets;
}

}  // namespace

const WebAsset* FindWebAsset(std::string_view path) {
    // The short names are rewritten before the search, so they need no entries of their own.
    if (path == "/") {
        path = "/index.html";
    } else if (path == "/help") {
        path = "/help.html";
    }
    for (const WebAsset& asset : Assets()) {
        if (asset.path == path) {
            return &asset;
        }
    }
    return nullptr;
}
