// The web viewer's page files (HTML, CSS, JavaScript, icons), built into the program from
// server/web/.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

struct WebAssetBytes {
    const char* path;  // "/app.js"
    const char* etag;  // quoted, as the header carries it
    std::span<const unsigned char> bytes;
};

// Written by the build (embed_web_files.cmake).
extern const WebAssetBytes kWebAssetFiles[];
extern const size_t kWebAssetFileCount;

struct WebAsset {
    std::string_view path;
    std::string_view etag;
    std::string_view contentType;
    std::string_view bytes;
};

// The file for exactly this path ("/" is the page itself, "/help" its help page); nothing for
// any other path.
const WebAsset* FindWebAsset(std::string_view path);
