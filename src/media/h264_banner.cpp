#include "media/h264_banner.h"

#include <cstring>

namespace {

constexpr uint8_t kNalTypeMask = 0x1f;
constexpr uint8_t kNalTypeSei = 6;
constexpr int kSeiUserDataUnregistered = 5;
// The identifier x264 gives its banner message.
constexpr uint8_t kX264BannerUuid[16] = {0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7,
                                         0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xef};

// Index of the next 00 00 01 at or after from, or size when there is none.
int FindStartCode(const uint8_t* data, int size, int from) {
    for (int i = from; i + 2 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            return i;
        }
    }
    return size;
}

// Where the unit of the start code at `code` begins: a four-byte start code takes the zero
// before it along.
int UnitBegin(const uint8_t* data, int code, int lowest) {
    return code > lowest && data[code - 1] == 0 ? code - 1 : code;
}

// A value coded as 0xff bytes plus a last byte below 0xff (payload type and size of an SEI
// message). Returns false when the unit ends first.
bool ReadSeiNumber(const uint8_t* unit, int length, int& at, int& value) {
    value = 0;
    while (at < length && unit[at] == 0xff) {
        value += 0xff;
        ++at;
    }
    if (at >= length) {
        return false;
    }
    value += unit[at++];
    return true;
}

// unit: the NAL unit from its header byte on.
bool IsEncoderBanner(const uint8_t* unit, int length) {
    if (length < 1 || (unit[0] & kNalTypeMask) != kNalTypeSei) {
        return false;
    }
    int at = 1;
    int type = 0;
    int payloadSize = 0;
    if (!ReadSeiNumber(unit, length, at, type) || type != kSeiUserDataUnregistered ||
        !ReadSeiNumber(unit, length, at, payloadSize)) {
        return false;
    }
    return payloadSize >= int(sizeof kX264BannerUuid) &&
           length - at >= int(sizeof kX264BannerUuid) &&
           std::memcmp(unit + at, kX264BannerUuid, sizeof kX264BannerUuid) == 0;
}

}  // namespace

int CopyWithoutEncoderBanner(const uint8_t* from, int size, uint8_t* to, int capacity) {
    if (size <= 0) {
        return 0;
    }
    int written = 0;
    auto copy = [&](int begin, int end) {
        const int count = end - begin;
        if (count > capacity - written) {
            return false;
        }
        if (count == 0) {
            return true;
        }
        std::memcpy(to + written, from + begin, count);
        written += count;
        return true;
    };

    int code = FindStartCode(from, size, 0);
    int begin = UnitBegin(from, code, 0);
    // Whatever stands before the first start code is not a unit of its own; it stays.
    if (!copy(0, begin)) {
        return -1;
    }
    while (begin < size) {
        const int header = code + 3;
        const int nextCode = FindStartCode(from, size, header);
        const int end = nextCode < size ? UnitBegin(from, nextCode, header) : size;
        if (!IsEncoderBanner(from + header, end - header) && !copy(begin, end)) {
            return -1;
        }
        code = nextCode;
        begin = end;
    }
    return written;
}
