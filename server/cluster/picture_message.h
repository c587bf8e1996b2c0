// A live picture between relay nodes (subject ostavel.cam.<cid>.picture): a 24-byte prefix,
// then the whole H.264 access unit (Annex B) as the camera sent it.
//
//   bytes 0-3    "OSP1"
//   byte 4       flags: 1 keyframe (an IDR a decoder can start from), 2 replay (a picture
//                sent again for a node that has just begun to watch)
//   bytes 5-7    0
//   bytes 8-15   the stream: a random number of the sending node's stream, big-endian
//   bytes 16-23  the picture's number in that stream, from 1, big-endian
//
// An HD frame (ostavel.hd.<cid>.picture) has "OSH1" instead and its capture time after the
// prefix: bytes 24-31, microseconds since 1970, big-endian; the access unit from byte 32.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

inline constexpr size_t kPictureMessagePrefixBytes = 24;
inline constexpr size_t kHdFrameMessagePrefixBytes = 32;

struct PictureMessage {
    bool keyframe = false;
    bool replay = false;
    uint64_t stream = 0;
    uint64_t sequence = 0;
    std::shared_ptr<const std::vector<uint8_t>> accessUnit;
    // HD frames only (0: a picture of the slow sequence, which travels as "OSP1").
    int64_t captureUs = 0;
};

std::vector<uint8_t> PackPictureMessage(const PictureMessage& message);
// Nothing when the bytes are no picture message (or carry no picture).
std::optional<PictureMessage> UnpackPictureMessage(std::span<const uint8_t> bytes);
