#pragma once

#include <cstdio>
#include <memory>

// An owned stdio file, closed once. Where the result of fclose counts (a file that was
// written), release it and close it by hand.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;
