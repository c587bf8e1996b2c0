#pragma once

#include <cstdint>

// Converts height rows of width/2 YUY2 pairs (Y0 U Y1 V) into 3-byte blue-green-red pixels
// with the BT.601 studio-range factors. width must be even and positive; otherwise nothing is
// written.
void Yuy2ToBgr(uint8_t* destination, const uint8_t* source, int width, int height);
