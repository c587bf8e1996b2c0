// Small JPEG pictures for the tests, made and read back with libjpeg.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

struct DecodedJpeg {
    int width = 0;
    int height = 0;
    int components = 0;
    std::vector<uint8_t> pixels;  // rows top first
};

// A 176 x 144 colour picture whose brightness rises with `level`.
std::vector<uint8_t> MakeJpeg(int level);
std::optional<DecodedJpeg> DecodeJpegBytes(const std::vector<uint8_t>& bytes);
