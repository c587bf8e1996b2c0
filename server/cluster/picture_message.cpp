/*
 * Converts a picture to and from the bytes sent between nodes. Both formats hold a four-byte mark,
 * a flags byte at 4, zeros at 5 to 7, the stream at 8 and the sequence at 16; the HD format adds
 * the capture time at 24. The access unit follows the prefix. Pack and Unpack must change
 * together, as nodes read each other's messages.
 */
#include "cluster/picture_message.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kMagic[4] = {'O', 'S', 'P', '1'};
constexpr uint8_t kHdMagic[4] = {'O', 'S', 'H', '1'};
constexpr uint8_t kKeyframe = 1;
constexpr uint8_t kReplay = 2;

// Most significant byte first, whatever the machine's own order: 258 ends in the bytes 1 and 2.
void PutBig(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    }
}

uint64_t GetBig(const uint8_t* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | in[i];
    }
    return value;
}

}  // namespace

std::vector<uint8_t> PackPictureMessage(const PictureMessage& message) {
    const size_t unitBytes = message.accessUnit ? message.accessUnit->size() : 0;
    // The capture time chooses the format, so an HD frame whose time is 0 goes out as a plain
    // picture, without it.
    const bool hd = message.captureUs != 0;
    const size_t prefix = hd ? kHdFrameMessagePrefixBytes : kPictureMessagePrefixBytes;
    std::vector<uint8_t> bytes(prefix + unitBytes, 0);
    std::memcpy(bytes.data(), hd ? kHdMagic : kMagic, sizeof kMagic);
    // A replayed keyframe gives 1 | 2 = 3.
    bytes[4] =
        static_cast<uint8_t>((message.keyframe ? kKeyframe : 0) | (message.replay ? kReplay : 0));
    PutBig(bytes.data() + 8, message.stream);
    PutBig(bytes.data() + 16, message.sequence);
    if (hd) {
        PutBig(bytes.data() + 24, static_cast<uint64_t>(message.captureUs));
    }
    if (unitBytes > 0) {
        std::copy(message.accessUnit->begin(), message.accessUnit->end(),
                  bytes.begin() + static_cast<std::ptrdiff_t>(prefix));
    }
    return bytes;
}

std::optional<PictureMessage> UnpackPictureMessage(std::span<const uint8_t> bytes) {
    const bool hd = bytes.size() >= sizeof kHdMagic &&
                    std::memcmp(bytes.data(), kHdMagic, sizeof kHdMagic) == 0;
    const size_t prefix = hd ? kHdFrameMessagePrefixBytes : kPictureMessagePrefixBytes;
    // The length is tested first, so the mark and the fixed offsets below are read only within the
    // buffer. A message with nothing after its prefix is refused too.
    if (bytes.size() <= prefix || (!hd && std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)) {
        return std::nullopt;
    }
    PictureMessage message;
    message.keyframe = (bytes[4] & kKeyframe) != 0;
    message.replay = (bytes[4] & kReplay) != 0;
    message.stream = GetBig(bytes.data() + 8);
    message.sequence = GetBig(bytes.data() + 16);
    if (message.sequence == 0) {
        return std::nullopt;
    }
    if (hd) {
        message.captureUs = static_cast<int64_t>(GetBig(bytes.data() + 24));
    }
    // Copied, so the picture can outlive the received buffer.
    message.accessUnit = std::make_shared<const std::vector<uint8_t>>(
        bytes.begin() + static_cast<std::ptrdiff_t>(prefix), bytes.end());
    return message;
}
