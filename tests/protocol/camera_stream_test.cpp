// The camera side's byte stream cut into records, as the relay server reads it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "protocol/camera_stream.h"
#include "protocol/relay_records.h"

namespace {

// What follows a record depends on its kind: a VidPacket's value gives its payload length, an
// AlarmUpload record has nothing after it, and an address record with hasPictures set is followed
// by two pictures with their lengths.
TEST(CameraStreamParser, HandsOutWholeRecordsAndRejectsBrokenFraming) {
    std::vector<uint8_t> stream;
    auto add = [&](const RecordBytes& bytes) {
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    };
    RelayMessage packet = MakeMessage(RelayMessageType::VidPacket);
    packet.value = 3;
    packet.lastPacket = 1;
    add(PackRelayMessage(packet));
    stream.insert(stream.end(), {9, 8, 7});
    add(PackRelayMessage(MakeMessage(RelayMessageType::AlarmUpload)));
    AlarmAddress address;
    address.hasPictures = 1;
    address.SetMailbox("a@b.c");
    add(PackAlarmAddress(address));
    // Two picture blocks: length 2 with the bytes 1 and 2, then length 0 with no bytes. The second
    // length is still part of the record and yields an empty picture.
    stream.insert(stream.end(), {2, 0, 0, 0, 1, 2, 0, 0, 0, 0});

    CameraStreamParser parser;
    for (uint8_t byte : stream) {  // byte by byte: no record is handed out early
        ASSERT_TRUE(parser.Feed(&byte, 1));
    }
    ASSERT_EQ(parser.Records().size(), 3u);
    EXPECT_EQ(parser.Records()[0].payload, (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_TRUE(parser.Records()[2].isAlarmAddress);
    ASSERT_EQ(parser.Records()[2].pictures.size(), 2u);
    EXPECT_EQ(parser.Records()[2].pictures[0], (std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(parser.Records()[2].pictures[1].empty());

    // A header announcing 1025 bytes is refused at once, before any payload has come, and the
    // parser stays marked as broken.
    packet.value = 1025;
    RecordBytes bad = PackRelayMessage(packet);
    EXPECT_FALSE(parser.Feed(bad.data(), bad.size()));
    EXPECT_TRUE(parser.Broken());
}

TEST(CameraStreamParser, TakingModeForgetsWhatWasHandedOut) {
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        CameraStreamParser parser(keep);
        // One buffer serves all rounds: the header is packed into its front and the rest is the
        // largest payload a chunk may have.
        std::vector<uint8_t> chunk(kRecordBytes + kMaxChunkBytes);
        RelayMessage packet = MakeMessage(RelayMessageType::VidPacket);
        packet.value = kMaxChunkBytes;
        size_t taken = 0;
        for (int i = 0; i < 300; ++i) {
            packet.socketID = i;
            PackRelayMessage(packet, chunk.data());
            // The fill byte wraps at 256, so round 256 carries 0 again; the socketID holds the
            // full round number and tells such rounds apart.
            std::fill(chunk.begin() + kRecordBytes, chunk.end(), static_cast<uint8_t>(i));
            // Split across two feeds, so that a record is whole only after the second.
            ASSERT_TRUE(parser.Feed(chunk.data(), 100));
            ASSERT_TRUE(parser.Feed(chunk.data() + 100, chunk.size() - 100));
            for (const CameraRecord& record : parser.TakeNew()) {
                ASSERT_EQ(record.message.socketID, static_cast<int>(taken));
                // Compares the payload with copies of its own first byte, which proves it uniform;
                // the next check ties that byte to the round.
                ASSERT_EQ(record.payload, std::vector<uint8_t>(kMaxChunkBytes, record.payload[0]));
                ASSERT_EQ(record.payload[0], static_cast<uint8_t>(taken));
                ++taken;
            }
        }
        EXPECT_EQ(taken, 300u);
        // TakeNew hands out the same records in both modes; the flag decides whether Records()
        // still holds them afterwards.
        EXPECT_EQ(parser.Records().size(), keep ? 300u : 0u);
        EXPECT_TRUE(parser.TakeNew().empty());
    }
}

}  // namespace
