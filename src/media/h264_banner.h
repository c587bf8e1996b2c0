// x264 writes its version and every option it was opened with as text into the first picture
// (an SEI message of user data, about 600 bytes). A viewer's decoder needs none of it, and on
// the relay link it costs a whole chunk: one second more before a new viewer sees anything.
#pragma once

#include <cstdint>

// Copies an H.264 byte stream (start codes, Annex B) from `from` to `to`, leaving out every
// SEI unit whose first message is x264's banner; everything else is copied unchanged, in
// order. Returns the bytes written, or -1 when they would not fit into `capacity` (then
// whatever was written is to be ignored).
int CopyWithoutEncoderBanner(const uint8_t* from, int size, uint8_t* to, int capacity);
