// What relay nodes send each other about pictures, on bytes alone: the slow sequence's pictures
// and HD frames (with their capture time), and stored alarms with and without full-size pictures.
#include <gtest/gtest.h>

#include <cstring>

#include "cluster/cluster_alarms.h"
#include "cluster/picture_message.h"

namespace {

std::shared_ptr<const std::vector<uint8_t>> Unit(std::vector<uint8_t> bytes) {
    return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

TEST(PictureMessages, SlowPicturesKeepTheirFormAndHdFramesCarryTheCaptureTime) {
    PictureMessage slow;
    slow.keyframe = true;
    slow.stream = 7;
    slow.sequence = 3;
    slow.accessUnit = Unit({0, 0, 1, 0x65, 9});
    const std::vector<uint8_t> slowBytes = PackPictureMessage(slow);
    ASSERT_EQ(slowBytes.size(), 24u + 5);
    EXPECT_EQ(0, std::memcmp(slowBytes.data(), "OSP1", 4));
    EXPECT_EQ(slowBytes[4], 1);
    EXPECT_EQ(slowBytes[15], 7);
    EXPECT_EQ(slowBytes[23], 3);

    PictureMessage hd = slow;
    hd.captureUs = 0x0102030405060708;
    const std::vector<uint8_t> hdBytes = PackPictureMessage(hd);
    ASSERT_EQ(hdBytes.size(), 32u + 5);
    EXPECT_EQ(0, std::memcmp(hdBytes.data(), "OSH1", 4));
    EXPECT_EQ(hdBytes[24], 1);
    EXPECT_EQ(hdBytes[31], 8);

    for (const PictureMessage& sent : {slow, hd}) {
        const auto back = UnpackPictureMessage(PackPictureMessage(sent));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->captureUs, sent.captureUs);
        EXPECT_EQ(back->sequence, 3u);
        EXPECT_TRUE(back->keyframe);
        EXPECT_EQ(*back->accessUnit, *sent.accessUnit);
    }
    // Cut before its frame, or of no kind known: nothing.
    EXPECT_FALSE(UnpackPictureMessage(std::vector<uint8_t>(hdBytes.begin(), hdBytes.begin() + 32)));
    std::vector<uint8_t> foreign = hdBytes;
    foreign[2] = 'X';
    EXPECT_FALSE(UnpackPictureMessage(foreign));
}

TEST(AlarmMessages, AFullSizePairTravelsBesideTheSmallOnes) {
    AlarmPictures small{{1, 2, 3}, {4, 5}, {}};
    const std::vector<uint8_t> smallBytes = PackAlarmMessage(42, small);
    EXPECT_EQ(0, std::memcmp(smallBytes.data(), "OSA1", 4));
    EXPECT_EQ(smallBytes.size(), 16u + 5);

    AlarmPictures full = small;
    full.full.before.assign(40000, 6);  // beyond a small picture's 32768 bytes
    full.full.after = {7, 8, 9, 10};
    const std::vector<uint8_t> fullBytes = PackAlarmMessage(42, full);
    EXPECT_EQ(0, std::memcmp(fullBytes.data(), "OSA2", 4));

    for (const AlarmPictures& sent : {small, full}) {
        const auto back = UnpackAlarmMessage(PackAlarmMessage(42, sent));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->first, 42);
        EXPECT_EQ(back->second.before, sent.before);
        EXPECT_EQ(back->second.after, sent.after);
        EXPECT_EQ(back->second.full.before, sent.full.before);
        EXPECT_EQ(back->second.full.after, sent.full.after);
    }
    // A length beyond what is there, or a small picture beyond its bound: nothing.
    std::vector<uint8_t> cut = fullBytes;
    cut.resize(30);
    EXPECT_FALSE(UnpackAlarmMessage(cut));
    AlarmPictures tooLarge{std::vector<uint8_t>(40000, 1), {2}, {}};
    EXPECT_FALSE(UnpackAlarmMessage(PackAlarmMessage(1, tooLarge)));
}

}  // namespace
