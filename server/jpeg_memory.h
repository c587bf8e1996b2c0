// A picture as a baseline JPEG in memory (the live picture the browser gets).
#pragma once

#include <cstdint>
#include <vector>

// Rows of width x 3 bytes in red-green-blue order, first row on top. False (and out empty)
// when libjpeg failed.
bool EncodeJpeg(const uint8_t* rgb, int width, int height, int quality, std::vector<uint8_t>& out);
