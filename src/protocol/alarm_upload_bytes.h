// The byte sequence of one alarm upload: an AlarmUpload record, the AlarmAddress and, when
// pictures travel, two picture blocks (a 32-bit length, then the file's bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct AlarmUpload {
    std::string mailbox;  // at most 31 bytes travel
    bool hasPictures = false;
    std::vector<uint8_t> firstPicture;   // the picture from before the change
    std::vector<uint8_t> secondPicture;  // the picture that raised the alarm
};

std::vector<uint8_t> PackAlarmUpload(const AlarmUpload& upload);

enum class UnpackStatus {
    Complete,  // one whole upload was read
    NeedMore,  // the bytes so far are a valid beginning
    Invalid,   // not an upload, or a picture block longer than kMaxPictureBytes
};

// Reads one upload from the front of bytes; on Complete, consumed is its length.
UnpackStatus UnpackAlarmUpload(std::span<const uint8_t> bytes, AlarmUpload& upload,
                               size_t& consumed);
