/*
 * Checks the byte form of an alarm upload in both directions: packed buffers are compared at fixed
 * offsets, then unpacked and compared with what went in. The layout under test is a 36-byte type
 * record, a 36-byte address record and, when pictures are present, two blocks made of a four-byte
 * length and the picture's bytes. The unpacker also gets cut-off, overlong and altered buffers,
 * and its status must tell incomplete input from broken input.
 */
#include "protocol/alarm_upload_bytes.h"

#include <gtest/gtest.h>

#include "protocol/relay_records.h"

namespace {

// Takes ints so that a list such as {0xFF, 0xD8, 1} needs no casts; a value above 255 would lose
// its high bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> bytes;
    for (int value : values) {
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

TEST(AlarmUploadBytes, UploadWithPicturesIsTypeAddressAndTwoBlocks) {
    AlarmUpload upload;
    upload.mailbox = "me@example.org";
    upload.hasPictures = true;
    upload.firstPicture = Bytes({0xFF, 0xD8, 1});
    upload.secondPicture = Bytes({0xFF, 0xD8, 2, 3});
    const std::vector<uint8_t> bytes = PackAlarmUpload(upload);

    // The first length lies at 72 with its bytes at 76 to 78, the second at 79 with its bytes at
    // 83 to 86, so indexes 78 and 86 are the last byte of either picture.
    ASSERT_EQ(bytes.size(), 36u + 36u + 4u + 3u + 4u + 4u);
    EXPECT_EQ(GetInt32(bytes.data()), 11);
    for (size_t i = 4; i < 36; ++i) {
        EXPECT_EQ(bytes[i], 0) << i;
    }
    EXPECT_EQ(GetInt32(bytes.data() + 36), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 40)), "me@example.org");
    EXPECT_EQ(GetInt32(bytes.data() + 72), 3);
    EXPECT_EQ(bytes[78], 1);
    EXPECT_EQ(GetInt32(bytes.data() + 79), 4);
    EXPECT_EQ(bytes[86], 3);

    AlarmUpload read;
    size_t consumed = 0;
    ASSERT_EQ(UnpackAlarmUpload(bytes, read, consumed), UnpackStatus::Complete);
    EXPECT_EQ(consumed, bytes.size());
    EXPECT_EQ(read.mailbox, upload.mailbox);
    EXPECT_TRUE(read.hasPictures);
    EXPECT_EQ(read.firstPicture, upload.firstPicture);
    EXPECT_EQ(read.secondPicture, upload.secondPicture);
}

TEST(AlarmUploadBytes, TestSendIsTwoRecordsAndALongMailboxIsCut) {
    AlarmUpload upload;
    upload.mailbox = std::string(40, 'm');
    upload.firstPicture = Bytes({1, 2});  // ignored without hasPictures
    const std::vector<uint8_t> bytes = PackAlarmUpload(upload);
    ASSERT_EQ(bytes.size(), 72u);
    EXPECT_EQ(GetInt32(bytes.data() + 36), 0);
    // Of the 40 characters 31 are kept: the last one lands at 70, and 71, the record's final byte,
    // stays zero to end the text.
    EXPECT_EQ(bytes[40 + 30], 'm');
    EXPECT_EQ(bytes[40 + 31], 0);

    AlarmUpload read;
    size_t consumed = 0;
    ASSERT_EQ(UnpackAlarmUpload(bytes, read, consumed), UnpackStatus::Complete);
    EXPECT_EQ(consumed, 72u);
    EXPECT_EQ(read.mailbox, std::string(31, 'm'));
    EXPECT_FALSE(read.hasPictures);
    EXPECT_TRUE(read.firstPicture.empty());
}

TEST(AlarmUploadBytes, EveryShorterPrefixNeedsMoreAndTrailingBytesAreLeft) {
    AlarmUpload upload;
    upload.mailbox = "a@b.c";
    upload.hasPictures = true;
    upload.firstPicture = Bytes({9, 8, 7});
    upload.secondPicture = Bytes({6});
    std::vector<uint8_t> bytes = PackAlarmUpload(upload);
    const size_t whole = bytes.size();
    // The whole upload is 72 + 4 + 3 + 4 + 1 = 84 bytes, so the cuts at 0 to 83 also fall inside
    // both length fields. Even an empty buffer counts as incomplete, not as invalid.
    for (size_t length = 0; length < whole; ++length) {
        AlarmUpload read;
        size_t consumed = 0;
        EXPECT_EQ(UnpackAlarmUpload(std::span(bytes.data(), length), read, consumed),
                  UnpackStatus::NeedMore)
            << length;
    }
    bytes.push_back(0x42);  // the next record begins
    AlarmUpload read;
    size_t consumed = 0;
    ASSERT_EQ(UnpackAlarmUpload(bytes, read, consumed), UnpackStatus::Complete);
    EXPECT_EQ(consumed, whole);
}

TEST(AlarmUploadBytes, HostileBytesAreInvalid) {
    struct Case {
        const char* what;
        size_t offset;
        int32_t value;
    };
    const Case cases[] = {
        {"another record type", 0, 13},
        {"hasPictures neither 0 nor 1", 36, 2},
        {"a negative picture length", 72, -1},
        {"a picture longer than the limit", 72, kMaxPictureBytes + 1},
    };
    AlarmUpload upload;
    upload.hasPictures = true;
    upload.firstPicture = Bytes({1});
    upload.secondPicture = Bytes({2});
    for (const Case& c : cases) {
        // Packed anew for each case, so that exactly one field is wrong at a time.
        std::vector<uint8_t> bytes = PackAlarmUpload(upload);
        PutInt32(bytes.data() + c.offset, c.value);
        AlarmUpload read;
        size_t consumed = 0;
        EXPECT_EQ(UnpackAlarmUpload(bytes, read, consumed), UnpackStatus::Invalid) << c.what;
    }
}

}  // namespace
