// The HD live path's records on bytes alone: the type numbers, every field at its offset, the
// ticket, and the HD connection's stream cut into records with its payload bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/hd_records.h"

namespace {

// Twenty characters, which fill a record's text area from offset 16 to 35 and leave no room for a
// closing zero.
constexpr char kTicket[] = "Ab3dEf6hIj9lMn2pQr5t";

std::vector<uint8_t> Bytes(const RecordBytes& record) {
    return std::vector<uint8_t>(record.begin(), record.end());
}

// The numbers are written out because both ends of the connection must agree on them; renumbering
// the enum would fail here even though packing and unpacking still matched each other.
TEST(HdRecords, TypeNumbersAreTheContractsAndFollowTheSlowOnes) {
    const std::vector<std::pair<RelayMessageType, int32_t>> numbers = {
        {RelayMessageType::HdOffer, 200},    {RelayMessageType::HdHello, 201},
        {RelayMessageType::HdStart, 210},    {RelayMessageType::HdStop, 211},
        {RelayMessageType::HdKeyframe, 212}, {RelayMessageType::HdKeepAlive, 213},
        {RelayMessageType::HdVideo, 220},    {RelayMessageType::HdAlarmPicture, 221},
    };
    for (const auto& [type, number] : numbers) {
        EXPECT_EQ(TypeNumber(type), number);
        EXPECT_GT(number, TypeNumber(RelayMessageType::VidPacket));
    }
}

TEST(HdRecords, OfferAndHelloCarryTheTicketInTheTextArea) {
    const RecordBytes offer = PackHdOffer(HdOffer{1, kTicket});
    EXPECT_EQ(GetInt32(offer.data()), 200);
    EXPECT_EQ(GetInt32(offer.data() + 4), 1);
    EXPECT_EQ(GetInt32(offer.data() + 8), 0);
    EXPECT_EQ(GetInt32(offer.data() + 12), 0);
    // The length of 20 is given explicitly because the ticket runs to the end of the record with
    // no zero behind it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(offer.data()) + 16, 20), kTicket);
    EXPECT_EQ(UnpackHdOffer(offer.data()).ticket, kTicket);

    const RecordBytes hello = PackHdHello(HdHello{1, 640, 480, kTicket});
    EXPECT_EQ(GetInt32(hello.data()), 201);
    EXPECT_EQ(GetInt32(hello.data() + 8), 640);
    EXPECT_EQ(GetInt32(hello.data() + 12), 480);
    const HdHello back = UnpackHdHello(hello.data());
    EXPECT_EQ(back.version, 1);
    EXPECT_EQ(back.width, 640);
    EXPECT_EQ(back.height, 480);
    EXPECT_EQ(back.ticket, kTicket);

    // A short text ends at its zero; a camera cannot make the relay read past the record.
    HdHello shortTicket{1, 640, 480, "abc"};
    // Three letters leave zeros behind them in the text area, and reading back must stop at the
    // first one.
    EXPECT_EQ(UnpackHdHello(PackHdHello(shortTicket).data()).ticket, "abc");

    // HdStart carries its number in the value field at offset 4, the place where the offer and the
    // hello keep their version.
    const RecordBytes start = PackRelayMessage(MakeHdStart(600));
    EXPECT_EQ(GetInt32(start.data()), 210);
    EXPECT_EQ(GetInt32(start.data() + 4), 600);
}

TEST(HdRecords, TicketsAreTwentyLettersOrDigits) {
    EXPECT_TRUE(IsHdTicket(kTicket));
    EXPECT_TRUE(IsHdTicket("00000000000000000000"));
    // The near misses are 19 and 21 characters, then 20 with a hyphen, a zero byte or a byte
    // outside ASCII at the end. The zero case passes its length to the constructor, as the string
    // would otherwise stop at 19 and only repeat the short case.
    for (const std::string& bad : std::vector<std::string>{
             "", "abc", "Ab3dEf6hIj9lMn2pQr5", "Ab3dEf6hIj9lMn2pQr5tu", "Ab3dEf6hIj9lMn2pQr5-",
             std::string("Ab3dEf6hIj9lMn2pQr5\0", 20), "Ab3dEf6hIj9lMn2pQr5\xe4"}) {
        EXPECT_FALSE(IsHdTicket(bad)) << bad;
    }
}

TEST(HdRecords, VideoAndAlarmPictureHeadersLieAtTheirOffsets) {
    HdVideoHeader video;
    video.keyframe = true;
    // Chosen with the top bit set, so that a sequence read back through a signed or narrower type
    // would show.
    video.sequence = 0xFFFFFFFEu;
    video.captureUs = 0x0102030405060708;
    video.width = 1920;
    video.height = 1080;
    const std::vector<uint8_t> unit = {0, 0, 0, 1, 0x65, 7};
    // The header's payloadBytes was left unset: the packer takes it from the unit, which is why 6
    // appears at offset 4.
    const std::vector<uint8_t> wire = PackHdVideo(video, unit);
    ASSERT_EQ(wire.size(), kRecordBytes + unit.size());
    // Numbers go low byte first: type 220 at 0, length 6 at 4, flags at 8, sequence at 12, the
    // eight-byte capture time at 16, then two 16-bit sizes. Width 1920 is 0x0780 and gives 0x80, 7
    // at 24; height 1080 is 0x0438 and gives 0x38, 4 at 26.
    const uint8_t expected[28] = {220,  0,    0, 0, 6, 0, 0, 0, 1, 0, 0,    0, 0xFE, 0xFF,
                                  0xFF, 0xFF, 8, 7, 6, 5, 4, 3, 2, 1, 0x80, 7, 0x38, 4};
    EXPECT_EQ(0, std::memcmp(wire.data(), expected, sizeof expected));
    // The eight bytes between the sizes and the end of the header must go out as zeros, not as
    // leftover memory.
    EXPECT_TRUE(
        std::all_of(wire.begin() + 28, wire.begin() + 36, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 36, wire.end()), unit);
    const HdVideoHeader back = UnpackHdVideoHeader(wire.data());
    EXPECT_EQ(back.payloadBytes, 6);
    EXPECT_TRUE(back.keyframe);
    EXPECT_EQ(back.sequence, 0xFFFFFFFEu);
    EXPECT_EQ(back.captureUs, video.captureUs);
    EXPECT_EQ(back.width, 1920);
    EXPECT_EQ(back.height, 1080);
    // Flag bits a later version may add do not make a keyframe.
    std::vector<uint8_t> otherFlags = wire;
    // The value 2 clears the lowest bit and sets the next one, so a reader that tested the flags
    // for nonzero would fail here.
    otherFlags[8] = 2;
    EXPECT_FALSE(UnpackHdVideoHeader(otherFlags.data()).keyframe);

    HdAlarmPictureHeader picture;
    picture.moment = static_cast<int32_t>(HdAlarmMoment::After);
    picture.alarmNumber = 17;
    picture.alarmUs = -5;  // before 1970: still read back as written
    const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
    const std::vector<uint8_t> pictureWire = PackHdAlarmPicture(picture, jpeg);
    EXPECT_EQ(GetInt32(pictureWire.data()), 221);
    EXPECT_EQ(GetInt32(pictureWire.data() + 4), 4);
    // The moment After travels as 2, in the four bytes that hold the flags in a video header.
    EXPECT_EQ(GetInt32(pictureWire.data() + 8), 2);
    EXPECT_EQ(GetInt32(pictureWire.data() + 12), 17);
    const HdAlarmPictureHeader pictureBack = UnpackHdAlarmPictureHeader(pictureWire.data());
    EXPECT_EQ(pictureBack.moment, 2);
    EXPECT_EQ(pictureBack.alarmNumber, 17);
    EXPECT_EQ(pictureBack.alarmUs, -5);
}

// The stream is a bare hello, a video unit of 3000 bytes, a bare keep-alive and a small picture,
// 36 + 3036 + 36 + 42 = 3150 bytes. The same four records must come out however it is split.
TEST(HdStreamParser, CutsTheStreamIntoRecordsWhateverTheReadsAre) {
    std::vector<uint8_t> stream = Bytes(PackHdHello(HdHello{1, 640, 480, kTicket}));
    const std::vector<uint8_t> unit(3000, 0x42);
    HdVideoHeader video;
    video.sequence = 9;
    const std::vector<uint8_t> videoWire = PackHdVideo(video, unit);
    stream.insert(stream.end(), videoWire.begin(), videoWire.end());
    const std::vector<uint8_t> keepAlive =
        Bytes(PackRelayMessage(MakeMessage(RelayMessageType::HdKeepAlive)));
    stream.insert(stream.end(), keepAlive.begin(), keepAlive.end());
    const std::vector<uint8_t> jpeg = {0xFF, 0xD8, 1, 2, 0xFF, 0xD9};
    const std::vector<uint8_t> pictureWire = PackHdAlarmPicture(HdAlarmPictureHeader{}, jpeg);
    stream.insert(stream.end(), pictureWire.begin(), pictureWire.end());

    // Pieces of 1 and 7 split every header, 36 ends the first read exactly on a record, 1000 lets
    // one read span several records, and the full size delivers everything in a single call.
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{36}, size_t{1000}, stream.size()}) {
        SCOPED_TRACE(piece);
        HdStreamParser parser;
        std::vector<HdRecord> records;
        for (size_t at = 0; at < stream.size(); at += piece) {
            ASSERT_TRUE(parser.Feed(stream.data() + at, std::min(piece, stream.size() - at)));
            // Records are taken after each feed and gathered outside the parser, so one handed out
            // twice or lost between two calls would change the count of four.
            for (HdRecord& record : parser.TakeNew()) {
                records.push_back(std::move(record));
            }
        }
        // The stream ends on a record boundary, so nothing may be left half read.
        EXPECT_FALSE(parser.InsideRecord());
        ASSERT_EQ(records.size(), 4u);
        EXPECT_TRUE(records[0].Is(RelayMessageType::HdHello));
        EXPECT_EQ(UnpackHdHello(records[0].header.data()).width, 640);
        EXPECT_TRUE(records[1].Is(RelayMessageType::HdVideo));
        EXPECT_EQ(UnpackHdVideoHeader(records[1].header.data()).sequence, 9u);
        EXPECT_EQ(records[1].payload, unit);
        EXPECT_TRUE(records[2].Is(RelayMessageType::HdKeepAlive));
        EXPECT_TRUE(records[2].payload.empty());
        EXPECT_TRUE(records[3].Is(RelayMessageType::HdAlarmPicture));
        EXPECT_EQ(records[3].payload, jpeg);
        EXPECT_TRUE(parser.TakeNew().empty());
    }
}

TEST(HdStreamParser, AHeaderOutOfBoundsBreaksTheFramingForGood) {
    struct Case {
        RelayMessageType type;
        int32_t value;
        bool sound;
    };
    // Both bounds are tried from either side: 1 and the limit pass, 0 and the limit plus one do
    // not. The picture type has a limit of its own.
    const std::vector<Case> cases = {
        {RelayMessageType::HdVideo, 1, true},
        {RelayMessageType::HdVideo, kMaxHdVideoBytes, true},
        {RelayMessageType::HdVideo, 0, false},
        {RelayMessageType::HdVideo, -1, false},
        {RelayMessageType::HdVideo, kMaxHdVideoBytes + 1, false},
        {RelayMessageType::HdAlarmPicture, kMaxHdAlarmPictureBytes, true},
        {RelayMessageType::HdAlarmPicture, kMaxHdAlarmPictureBytes + 1, false},
        {RelayMessageType::HdAlarmPicture, 0, false},
        // A bare record's value announces nothing.
        {RelayMessageType::HdKeepAlive, 5000000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(TypeNumber(c.type)) + " " + std::to_string(c.value));
        RelayMessage header = MakeMessage(c.type);
        header.value = c.value;
        const RecordBytes bytes = PackRelayMessage(header);
        HdStreamParser parser;
        // Feeding the header alone is enough for the verdict: a bad length is refused before a
        // payload byte arrives, and a good one is accepted while its payload is still to come.
        EXPECT_EQ(parser.Feed(bytes.data(), bytes.size()), c.sound);
        EXPECT_EQ(parser.Broken(), !c.sound);
        if (!c.sound) {
            const RecordBytes keepAlive =
                PackRelayMessage(MakeMessage(RelayMessageType::HdKeepAlive));
            // This record is sound by itself, yet it must be refused: after a bad length there is
            // no telling where the next record starts, so the parser does not try to find its
            // place again.
            EXPECT_FALSE(parser.Feed(keepAlive.data(), keepAlive.size()));
            EXPECT_TRUE(parser.TakeNew().empty());
        }
    }
}

TEST(HdStreamParser, AnAnnouncedPayloadTakesMemoryOnlyAsItsBytesArrive) {
    HdVideoHeader video;
    // Announces the largest video payload allowed, of which 100 bytes are then sent.
    video.payloadBytes = kMaxHdVideoBytes;
    const RecordBytes header = PackHdVideoHeader(video);
    HdStreamParser parser;
    ASSERT_TRUE(parser.Feed(header.data(), header.size()));
    const std::vector<uint8_t> some(100, 1);
    ASSERT_TRUE(parser.Feed(some.data(), some.size()));
    EXPECT_TRUE(parser.InsideRecord());
    // Held bytes are the header plus what has come, 36 + 100, however much was announced.
    // Reserving the announced size up front would let a bare header claim the maximum.
    EXPECT_EQ(parser.HeldBytes(), kRecordBytes + 100);
    EXPECT_TRUE(parser.TakeNew().empty());
}

}  // namespace
