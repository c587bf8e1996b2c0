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

// A colour picture (176 x 144 unless told otherwise) whose brightness rises with `level`.
std::vector<uint8_t> MakeJpeg(int level, int width = 176, int height = 144);
std::optional<DecodedJpeg> DecodeJpegBytes(const std::vector<uint8_t>& bytes);
