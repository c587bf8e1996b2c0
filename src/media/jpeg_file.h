#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/frame_format.h"

// Picture files of the alarm recording: 176 x 144 camera pictures written as baseline JPEG, and
// beside them the same pictures at the capture size.

inline constexpr int kPictureQuality = 36;
// The same pictures at the capture size, where that is larger: a face can be told apart.
inline constexpr int kFullPictureQuality = 80;
// Room for the whole picture path, terminating zero included.
inline constexpr size_t kPicturePathCapacity = 1024;

// The path of picture `number` in `folder`: folder text, "%.2d", ".jpg". Empty when the result
// would not fit in kPicturePathCapacity (a cut path would name another file).
std::string PicturePath(int number, const std::string& folder);

// Writes the 24-bit blue-green-red picture `pixels` (kFrameBgrBytes) as picture `number` into
// `folder` (ending with '/'). The encoder reads the pixels as they are (no copy, no swap). A
// bottom-up picture (last row first in memory) is turned upright. True when the file was
// written; callers of the alarm recording ignore it.
bool SavePicture(int number, const std::string& folder, const uint8_t* pixels, bool bottomUp);

// The same for a 24-bit blue-green-red picture of width x height, at kFullPictureQuality.
bool SaveFullPicture(int number, const std::string& folder, const uint8_t* pixels, int width,
                     int height, bool bottomUp);

// Writes rows of width x 3 bytes in red-green-blue order as a baseline JPEG file, first row
// on top, readable and writable by its owner only. True when the whole file was written; on
// failure no file is left behind.
bool WriteJpegFile(const char* path, const uint8_t* pixels, int width, int height, int quality);

// The same rows as WriteJpegFile takes, compressed into out (the live picture a browser
// gets). False, and out empty, when libjpeg failed or memory ran out.
bool CompressJpeg(const uint8_t* pixels, int width, int height, int quality,
                  std::vector<uint8_t>& out);

// Exchanges the first and third byte of every 3-byte pixel in place. False for a null buffer.
bool SwapRedBlue(uint8_t* buffer, int width, int height);
