#include "platform/read_file.h"

#include "platform/file_handle.h"

bool ReadFileAtMost(const std::string& path, size_t limit, std::vector<uint8_t>& bytes) {
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return false;
    }
    // One byte more than allowed tells an oversized file from one of exactly the limit.
    bytes.resize(limit + 1);
    const size_t length = std::fread(bytes.data(), 1, bytes.size(), file.get());
    if (std::ferror(file.get()) || length > limit) {
        return false;
    }
    bytes.resize(length);
    return true;
}
