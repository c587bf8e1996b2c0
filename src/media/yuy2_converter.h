#pragma once

#include <cstdint>

// The one YUY2 conversion of the program, for the alarm pictures and the preview alike, so
// both show the same colours. BT.601 studio-range factors, each channel computed in double
// precision, truncated toward zero and then limited to 0..255. Where the processor has AVX2,
// eight pairs at a time in whole numbers (millionths), which give the doubles' value for every
// input; elsewhere four pixels at a time with the same additions of the same doubles as the
// formulas.
//
// width must be even and positive, height positive; otherwise nothing is written. Rows follow
// each other without gaps in source and destination.

// 3-byte blue-green-red pixels.
void Yuy2ToBgr(uint8_t* destination, const uint8_t* source, int width, int height);

// 32-bit pixels 0xffRRGGBB (blue first in memory), the layout of QImage::Format_RGB32.
void Yuy2ToXrgb32(uint32_t* destination, const uint8_t* source, int width, int height);
