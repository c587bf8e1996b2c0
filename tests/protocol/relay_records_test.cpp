// The record codec on bytes alone: field offsets, text fields, login results, chunking.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/relay_records.h"

namespace {

// Takes the width explicitly, so zero bytes inside a field are kept and the fill can be compared
// too.
std::string FieldBytes(const RecordBytes& bytes, size_t offset, size_t width) {
    return std::string(reinterpret_cast<const char*>(bytes.data()) + offset, width);
}

TEST(RelayWire, NumbersAreLittleEndianAtTheirOffsets) {
    RelayMessage message;
    message.type = 0x01020304;
    message.value = -2;
    message.socketID = 77;
    message.lastPacket = 1;
    RecordBytes bytes = PackRelayMessage(message);
    // The low byte comes first: 0x01020304 becomes 4, 3, 2, 1, and -2 becomes 0xFE, 0xFF, 0xFF,
    // 0xFF. The four numbers lie at 0, 4, 8 and 12.
    const uint8_t expected[16] = {4, 3, 2, 1, 0xFE, 0xFF, 0xFF, 0xFF, 77, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(bytes.data(), expected, sizeof expected));
    RelayMessage back = UnpackRelayMessage(bytes.data());
    EXPECT_EQ(back.type, message.type);
    EXPECT_EQ(back.value, -2);
    EXPECT_EQ(back.socketID, 77);
    EXPECT_EQ(back.lastPacket, 1);
}

TEST(RelayWire, TextFieldsAreCutAndZeroFilled) {
    struct Case {
        std::string cid, password, cidField, passwordField;
    };
    // Both fields are ten bytes wide. "1234567890" fills its field with no closing zero, an
    // eleventh character is dropped, and "secret123456" is cut to "secret1234"; a cut CID must not
    // spill into the password at 26.
    const std::vector<Case> cases = {
        {"1234567890", "", "1234567890", std::string(10, '\0')},
        {"52", "secret123456", std::string("52") + std::string(8, '\0'), "secret1234"},
        {"", "pw", std::string(10, '\0'), std::string("pw") + std::string(8, '\0')},
        {"12345678901", "", "1234567890", std::string(10, '\0')},
    };
    for (const Case& c : cases) {
        RecordBytes bytes = PackRelayMessage(MakeLoginMessage(c.cid, c.password));
        EXPECT_EQ(GetInt32(bytes.data()), 1);
        EXPECT_EQ(GetInt32(bytes.data() + 4), 11);
        EXPECT_EQ(FieldBytes(bytes, 16, 10), c.cidField) << c.cid;
        EXPECT_EQ(FieldBytes(bytes, 26, 10), c.passwordField) << c.password;
        EXPECT_EQ(UnpackRelayMessage(bytes.data()).CidEmpty(), c.cid.empty());
    }
}

TEST(RelayWire, FromTextUsesAllTwentyBytes) {
    RecordBytes bytes{};
    PutInt32(bytes.data(), 6);
    // Fills offsets 16 to 35, the last byte of the record, so From() has to stop at the field's
    // width when it meets no zero.
    std::memcpy(bytes.data() + 16, "abcdefghijklmnopqrst", 20);
    EXPECT_EQ(UnpackRelayMessage(bytes.data()).From(), "abcdefghijklmnopqrst");
    // A zero over the "f" at index 5 ends the text there, although other letters follow it.
    bytes[16 + 5] = 0;
    EXPECT_EQ(UnpackRelayMessage(bytes.data()).From(), "abcde");
}

TEST(RelayWire, MailboxTravelsAsAtMost31BytesAndAZero) {
    const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789@x.c";
    ASSERT_EQ(forty.size(), 40u);
    for (const std::string& mailbox : {forty, std::string("me@example.org"), std::string()}) {
        AlarmAddress address;
        address.hasPictures = 1;
        address.SetMailbox(mailbox);
        RecordBytes bytes = PackAlarmAddress(address);
        EXPECT_EQ(GetInt32(bytes.data()), 1);
        std::string expected = mailbox.substr(0, 31);
        // Builds the whole 32-byte field: at most 31 characters, then zeros. Comparing it in full
        // shows that the last byte stays zero even for the mailbox of 40 characters.
        expected.resize(32, '\0');
        EXPECT_EQ(FieldBytes(bytes, 4, 32), expected);
        EXPECT_EQ(UnpackAlarmAddress(bytes.data()).Mailbox(), mailbox.substr(0, 31));
    }
}

TEST(RelayWire, CidTextReadsLikeADecimalNumber) {
    // Leading blanks and a sign are accepted and reading stops at the first character that is no
    // digit, so "+7x" gives 7. Text without a number gives 0, and so does one too large for 32
    // bits, rather than a clamped or wrapped value.
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"4711", 4711},
        {"  -5", -5},
        {"+7x", 7},
        {"abc", 0},
        {"", 0},
        {"0052", 52},
        {"2147483647", 2147483647},
        {"99999999999", 0},
        {"1234567890", 1234567890},
    };
    for (const auto& [text, cid] : cases) {
        EXPECT_EQ(ParseCidText(text), cid) << text;
    }
}

TEST(RelayWire, LoginResultRefusesNewerVersionsWhateverTheCid) {
    // The version is judged before the CID: above 11 the login is refused even with CID 0, while
    // the older 10 is accepted. Otherwise the CID passes through, zero and negative values
    // included, except for the one that would look like a refusal.
    const std::vector<std::tuple<int32_t, int32_t, int>> cases = {
        {11, 4711, 4711},
        {12, 4711, kLoginVersionRefused},
        {10, 52, 52},
        {11, 0, 0},
        {11, -3, -3},
        {99, 0, kLoginVersionRefused},
        // A CID that reads as the refusal code is a failed login, not a refusal.
        {11, -101, 0},
    };
    for (const auto& [version, cid, result] : cases) {
        EXPECT_EQ(LoginResult(version, cid), result) << version << " " << cid;
    }
}

TEST(RelayWire, PicturesAreCutInto1024ByteChunks) {
    using Chunks = std::vector<std::tuple<int, int, int>>;
    // Each tuple is offset, size and last flag. An empty picture still gives one chunk, so that
    // its end is announced; 1025 bytes leave a second chunk of 1 byte, and 2048 end on a full
    // chunk with no empty one after it.
    const std::vector<std::pair<int, Chunks>> cases = {
        {0, {{0, 0, 1}}},
        {1, {{0, 1, 1}}},
        {1024, {{0, 1024, 1}}},
        {1025, {{0, 1024, 0}, {1024, 1, 1}}},
        {2048, {{0, 1024, 0}, {1024, 1024, 1}}},
        {32768, {}},
    };
    for (const auto& [length, expected] : cases) {
        Chunks chunks;
        ForEachVidPacketChunk(length, [&](int offset, int size, int last) {
            chunks.emplace_back(offset, size, last);
            return true;
        });
        // 32768 / 1024 gives 32 chunks, too many to list, so the count and the flags of the last
        // two are checked instead.
        if (length == 32768) {
            ASSERT_EQ(chunks.size(), 32u);
            EXPECT_EQ(std::get<2>(chunks.back()), 1);
            EXPECT_EQ(std::get<2>(chunks[30]), 0);
        } else {
            EXPECT_EQ(chunks, expected) << length;
        }
    }
}

}  // namespace
