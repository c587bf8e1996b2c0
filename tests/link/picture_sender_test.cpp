// The sender's picture work on its own: encoders per viewer, skipped pictures, the chunks.
#include "link/picture_sender.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "relay_test_fixture.h"

namespace {

// One chunk as the sender offered it, split back into its record and the bytes behind it.
struct Chunk {
    RelayMessage record;
    std::vector<uint8_t> payload;
};

// Records the chunks; can refuse a pause or a chunk from a given one on.
class RecordingLink : public PictureSender::ChunkLink {
  public:
    // Counts before it compares, so failPause 2 refuses the second call; the default -1 matches no
    // call.
    bool PauseBeforeChunk() override {
        ++pauses;
        return pauses != failPause;
    }
    bool SendChunk(const uint8_t* bytes, size_t length) override {
        // The size plus one is the number of the chunk now offered. A refused chunk is not
        // recorded, so a further offer would have the same number and be refused too.
        if (static_cast<int>(chunks.size()) + 1 == refuseChunk) {
            return false;
        }
        // Record and payload arrive in one buffer and length covers both: an empty picture is
        // kRecordBytes long and leaves an empty payload.
        chunks.push_back({UnpackRelayMessage(bytes),
                          std::vector<uint8_t>(bytes + kRecordBytes, bytes + length)});
        return true;
    }

    std::vector<Chunk> chunks;
    int pauses = 0;
    int failPause = -1;    // the pause (1-based) that says stop
    int refuseChunk = -1;  // the chunk (1-based) that may not go out
};

bool Watched() {
    return true;
}

class PictureSenderTest : public ::testing::Test {
  protected:
    // Takes a frame of frameBytes from the slot and encodes it.
    int EncodeFrame(size_t frameBytes, bool watched = true) {
        const std::vector<uint8_t> frame(frameBytes, 0x40);
        slot.Store(frame.data(), frame.size());
        const size_t taken = sender.TakeFrame(slot);
        EXPECT_EQ(taken, frameBytes);
        // Encode asks the callback whether the viewer is still there; false plays one who left
        // after the frame was taken. The result is the picture's length, or -1 when no picture is
        // to go out.
        return sender.Encode(taken, [watched] { return watched; });
    }

    // Declared before the sender, so the log is still there when the sender and its encoders are
    // destroyed.
    EncoderLog log;
    FrameSlot slot;
    PictureSender sender{FakeEncoderFactory(log)};
};

TEST_F(PictureSenderTest, APictureGoesOutInChunksOfAtMost1024Bytes) {
    struct Case {
        int length;
        std::vector<int> sizes;
    };
    // The lengths lie around multiples of 1024: 1025 leaves a last chunk of 1 byte, 2100 one of
    // 52, and the largest picture fills 32 chunks exactly. Length 0 still gives one chunk, which
    // tells the viewer that the picture is over.
    const Case cases[] = {
        {0, {0}},
        {1, {1}},
        {1024, {1024}},
        {1025, {1024, 1}},
        {2100, {1024, 1024, 52}},
        {kMaxPictureBytes, std::vector<int>(32, 1024)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        log.length = c.length;
        ASSERT_EQ(EncodeFrame(kFrameBgrBytes), c.length);
        RecordingLink link;
        EXPECT_TRUE(sender.Send(c.length, 31, link));
        ASSERT_EQ(link.chunks.size(), c.sizes.size());
        EXPECT_EQ(link.pauses, static_cast<int>(c.sizes.size()) - 1) << "a pause between two";
        int offset = 0;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            const Chunk& chunk = link.chunks[i];
            EXPECT_TRUE(chunk.record.Is(RelayMessageType::VidPacket));
            EXPECT_EQ(chunk.record.value, c.sizes[i]);
            EXPECT_EQ(chunk.record.socketID, 31);
            EXPECT_EQ(chunk.record.lastPacket, i + 1 == c.sizes.size() ? 1 : 0);
            ASSERT_EQ(chunk.payload.size(), static_cast<size_t>(c.sizes[i]));
            // The offset runs on across chunks: the third chunk of the 2100-byte picture must
            // start at pattern byte 2048, so a lost or repeated byte is noticed.
            for (int b = 0; b < c.sizes[i]; ++b) {
                ASSERT_EQ(chunk.payload[b], PatternByte(offset + b)) << "chunk " << i;
            }
            offset += c.sizes[i];
        }
    }
}

TEST_F(PictureSenderTest, APictureCutOffSaysSoAndOffersNoMore) {
    log.length = 3000;  // three chunks
    ASSERT_EQ(EncodeFrame(kFrameBgrBytes), 3000);
    RecordingLink stopped;
    // Pauses lie between chunks, so the second one comes after two chunks of 1024 have gone, and
    // the last 952 bytes stay back.
    stopped.failPause = 2;
    EXPECT_FALSE(sender.Send(3000, 1, stopped));
    EXPECT_EQ(stopped.chunks.size(), 2u);
    RecordingLink refused;
    refused.refuseChunk = 1;
    EXPECT_FALSE(sender.Send(3000, 1, refused));
    EXPECT_TRUE(refused.chunks.empty());
    // No pause comes before the first chunk, so refusing that chunk leaves the count at 0.
    EXPECT_EQ(refused.pauses, 0);
}

TEST_F(PictureSenderTest, EachViewerGetsAnEncoderOfHisOwnForTheFramesForm) {
    ASSERT_EQ(EncodeFrame(kFrameBgrBytes), 100);
    ASSERT_EQ(EncodeFrame(kFrameBgrBytes), 100);
    EXPECT_EQ(log.created, 1);
    EXPECT_EQ(log.lastInput, static_cast<int>(EncoderInput::Bgr24));
    sender.ReleaseEncoder();
    EXPECT_EQ(log.destroyed, 1);
    ASSERT_EQ(EncodeFrame(kFrameYuy2Bytes), 100);
    EXPECT_EQ(log.created, 2);
    EXPECT_EQ(log.lastInput, static_cast<int>(EncoderInput::Yuy2));
    // The viewer went while the turn ran: his encoder goes, and no new one is made for him.
    EXPECT_EQ(EncodeFrame(kFrameYuy2Bytes, false), -1);
    EXPECT_EQ(log.destroyed, 2);
    EXPECT_EQ(EncodeFrame(kFrameYuy2Bytes, false), -1);
    EXPECT_EQ(log.created, 2);
    // Two pictures from the first encoder and one from the second; the two calls without a viewer
    // reached no encoder.
    EXPECT_EQ(log.encodes, 3);
}

TEST_F(PictureSenderTest, PicturesTheViewerCannotUseAreSkipped) {
    struct Case {
        const char* name;
        int length;
        bool nullOutput;
        int sent;  // -1: none goes out
    };
    // The limit itself goes out and one byte more does not. A missing output is an error only if
    // bytes were announced: length 10 gives -1, length 0 gives an empty picture.
    const Case cases[] = {
        {"an encoder error", -1, false, -1},
        {"beyond the largest picture", kMaxPictureBytes + 1, false, -1},
        {"bytes promised, none given", 10, true, -1},
        {"nothing came out", 0, true, 0},
        {"the largest picture", kMaxPictureBytes, false, kMaxPictureBytes},
    };
    for (const Case& c : cases) {
        log.length = c.length;
        log.nullOutput = c.nullOutput;
        EXPECT_EQ(EncodeFrame(kFrameBgrBytes), c.sent) << c.name;
    }
    // Before the viewer's encoder exists, a frame of neither form makes none.
    sender.ReleaseEncoder();
    const int createdBefore = log.created;
    // 1000 bytes match neither frame form, so there is no input to choose an encoder for.
    EXPECT_EQ(EncodeFrame(1000), -1);
    EXPECT_EQ(log.created, createdBefore);
}

TEST(PictureSender, WithoutAnEncoderTheViewerGetsEmptyPictures) {
    PictureSender sender([](EncoderInput) { return std::unique_ptr<VideoEncoder>(); });
    FrameSlot slot;  // before the first frame: a black one of the 24-bit size
    // A missing encoder gives 0 and not -1: the viewer still gets a picture, only without bytes,
    // which Send turns into a single last chunk.
    EXPECT_EQ(sender.Encode(sender.TakeFrame(slot), Watched), 0);
    RecordingLink link;
    EXPECT_TRUE(sender.Send(0, 5, link));
    ASSERT_EQ(link.chunks.size(), 1u);
    EXPECT_EQ(link.chunks[0].record.value, 0);
    EXPECT_EQ(link.chunks[0].record.lastPacket, 1);
}

}  // namespace
