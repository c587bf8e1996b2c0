/*
 * Feeds hand-built H.264 byte streams to CopyWithoutEncoderBanner and checks that x264's text
 * message is dropped with its start code while all other bytes pass unchanged. The streams are
 * joined from ready-made units and start codes, and each goes through Copy, which also watches the
 * bytes behind the output's capacity. The listed cases give the output as much room as the input
 * has; the last test narrows it to find where the copy is refused with -1.
 */
#include "media/h264_banner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The long start code is the short one with a zero in front; that zero must go too when the unit
// behind it is dropped.
const Bytes kLongStart = {0, 0, 0, 1};
const Bytes kShortStart = {0, 0, 1};
// The low five bits of a unit's first byte are its type: 0x67 gives 7, a sequence parameter set,
// and 0x68 below gives 8, a picture parameter set.
const Bytes kSps = {0x67, 0x42, 0xc0, 0x0b, 0xda, 0x0b, 0x13, 0xa1};
const Bytes kPps = {0x68, 0xce, 0x0f, 0xc8};
// An IDR slice with a zero pair inside, as emulation prevention leaves it (00 00 03).
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x00, 0x03, 0x01, 0x2f, 0xf1, 0x00};
// The cases below expect a message to be dropped only if it has both this identifier and payload
// type 5.
const Bytes kX264Uuid = {0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7,
                         0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xef};

// An SEI unit with one user-data message: the identifier, then text; `payloadType` 5 is
// user data. Long texts take the 0xff continuation bytes of the size.
Bytes SeiUnit(int payloadType, const Bytes& uuid, const std::string& text) {
    Bytes unit = {0x06, uint8_t(payloadType)};
    int size = int(uuid.size() + text.size());
    // The banner below has 16 + 660 = 676 bytes, written as 0xff, 0xff and 676 - 510 = 166. A size
    // of exactly 255 becomes 0xff and 0, since a byte below 0xff has to end it.
    while (size >= 0xff) {
        unit.push_back(0xff);
        size -= 0xff;
    }
    unit.push_back(uint8_t(size));
    unit.insert(unit.end(), uuid.begin(), uuid.end());
    unit.insert(unit.end(), text.begin(), text.end());
    unit.push_back(0x80);  // stop bit
    return unit;
}

// Constants at this level are built in the order they are defined, so this one must stay below
// kX264Uuid, which it reads.
const Bytes kBanner =
    SeiUnit(5, kX264Uuid,
            "x264 - core 164 - H.264/MPEG-4 AVC codec - options: cabac=1 " + std::string(600, 'o'));

// Puts nothing between the parts, so every case has to name its start codes.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Copies into a buffer with a guard zone after `capacity`, which must stay untouched.
Bytes Copy(const Bytes& from, int capacity, int& result) {
    constexpr uint8_t kGuard = 0xaa;
    // The eight extra bytes also keep the buffer from being empty when the capacity is 0.
    Bytes to(size_t(capacity) + 8, kGuard);
    result = CopyWithoutEncoderBanner(from.data(), int(from.size()), to.data(), capacity);
    for (size_t i = size_t(capacity); i < to.size(); ++i) {
        EXPECT_EQ(to[i], kGuard) << "written past the capacity at " << i;
    }
    // A refusal and an empty output both give no bytes; only result tells them apart.
    to.resize(result > 0 ? size_t(result) : 0);
    return to;
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct StreamCase {
    const char* name;
    Bytes in;
    Bytes out;
};

class BannerCopyTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(BannerCopyTest, CopiesEverythingButTheBanner) {
    const StreamCase& c = GetParam();
    int result = 0;
    // The input's length is always room enough, as the copy only leaves bytes out.
    const Bytes out = Copy(c.in, int(c.in.size()), result);
    EXPECT_EQ(result, int(c.out.size()));
    EXPECT_EQ(out, c.out);
}

const Bytes kOtherUuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Payload type 6, size 1, one byte of payload and the stop bit: a message that is not user data.
const Bytes kRecoveryPoint = {0x06, 0x06, 0x01, 0x84, 0x80};

// In BannerLast, kIdr ends in a zero, so four zeros stand before the 1: three belong to the start
// code and go, the first belongs to the slice and stays.
INSTANTIATE_TEST_SUITE_P(
    Streams, BannerCopyTest,
    ::testing::Values(
        // What the encoder gives for a first picture.
        StreamCase{
            "FirstPictureLongStartCodes",
            Join({kLongStart, kSps, kLongStart, kPps, kShortStart, kBanner, kShortStart, kIdr}),
            Join({kLongStart, kSps, kLongStart, kPps, kShortStart, kIdr})},
        StreamCase{"BannerWithLongStartCode",
                   Join({kLongStart, kSps, kLongStart, kBanner, kLongStart, kIdr}),
                   Join({kLongStart, kSps, kLongStart, kIdr})},
        StreamCase{"BannerFirst", Join({kLongStart, kBanner, kLongStart, kIdr}),
                   Join({kLongStart, kIdr})},
        StreamCase{"BannerLast", Join({kShortStart, kIdr, kLongStart, kBanner}),
                   Join({kShortStart, kIdr})},
        StreamCase{"OnlyTheBanner", Join({kLongStart, kBanner}), {}},
        StreamCase{"LaterPictureUnchanged", Join({kLongStart, kIdr}), Join({kLongStart, kIdr})},
        // Messages that are not the encoder's banner stay.
        StreamCase{"OtherUserDataStays",
                   Join({kLongStart, SeiUnit(5, kOtherUuid, "hi"), kShortStart, kIdr}),
                   Join({kLongStart, SeiUnit(5, kOtherUuid, "hi"), kShortStart, kIdr})},
        StreamCase{"RecoveryPointStays", Join({kLongStart, kRecoveryPoint, kLongStart, kIdr}),
                   Join({kLongStart, kRecoveryPoint, kLongStart, kIdr})},
        StreamCase{"BannerIdentifierInAnotherMessageTypeStays",
                   Join({kLongStart, SeiUnit(4, kX264Uuid, "x"), kLongStart, kIdr}),
                   Join({kLongStart, SeiUnit(4, kX264Uuid, "x"), kLongStart, kIdr})},
        StreamCase{"CutOffSeiStays", Join({kLongStart, Bytes{0x06, 0x05}, kLongStart, kIdr}),
                   Join({kLongStart, Bytes{0x06, 0x05}, kLongStart, kIdr})},
        // Bytes without a start code, and a start code at the very end, are kept as they are.
        StreamCase{"NoStartCode", Bytes{1, 2, 3, 0, 0}, Bytes{1, 2, 3, 0, 0}},
        StreamCase{"TrailingStartCode", Join({kIdr, kShortStart}), Join({kIdr, kShortStart})},
        StreamCase{"Empty", {}, {}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(BannerCopy, RefusesWhatDoesNotFit) {
    const Bytes in = Join({kLongStart, kSps, kShortStart, kBanner, kShortStart, kIdr});
    // 4 + 8 + 3 + 10 = 25 bytes; the input's second short start code is not counted because it
    // goes with the banner.
    const int needed = int(kLongStart.size() + kSps.size() + kShortStart.size() + kIdr.size());
    int result = 0;
    // The banner's bytes need no room.
    EXPECT_EQ(Copy(in, needed, result), Join({kLongStart, kSps, kShortStart, kIdr}));
    EXPECT_EQ(result, needed);
    // One byte too few, less than the first start code, and no room at all; Copy checks each time
    // that nothing was written past the end.
    for (int capacity : {needed - 1, 3, 0}) {
        Copy(in, capacity, result);
        EXPECT_EQ(result, -1) << "capacity " << capacity;
    }
}

}  // namespace
