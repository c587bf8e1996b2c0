/*
 * Encodes made-up camera frames of 176 x 144 with H264Encoder and decodes the result with
 * libavcodec, to judge what a viewer would see. A frame builder gives the bytes, EncodeOnce copies
 * out what the encoder returns, and Decoder turns that into Picture objects whose planes and
 * colours the tests compare with the frame. Other tests use the encoder's hooks to stop its
 * preparation at a chosen step or to shrink its output buffer. The last ones check that a setting
 * and the standard error stream are left out of it.
 */
#include "media/h264_encoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/demo_source.h"
#include "config/app_config.h"
#include "media/ffmpeg_handles.h"
#include "support/still_room.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kWidth = 176;
constexpr int kHeight = 144;
// Rows follow one another without padding: 528 bytes for three-byte pixels, 352 for YUY2, where
// four bytes hold two pixels.
constexpr int kBgrStride = kWidth * 3;
constexpr int kYuy2Stride = kWidth * 2;
constexpr size_t kBgrFrameSize = size_t{kBgrStride} * kHeight;    // 76032
constexpr size_t kYuy2FrameSize = size_t{kYuy2Stride} * kHeight;  // 50688

using Bytes = std::vector<uint8_t>;

// Plain ints, so that sums and differences of colours do not wrap as bytes would.
struct Rgb {
    int r, g, b;
};

// A decoded picture, kept as its three planes and as 24-bit red-green-blue rows.
struct Picture {
    // A picture that could not be decoded stays 0 x 0 with empty planes. The accessors check no
    // bounds, so a test has to check the size or the count first.
    int width = 0;
    int height = 0;
    Bytes y, u, v;
    Bytes rgb;

    int Luma(int x, int row) const { return y[row * width + x]; }
    double RowLumaMean(int row) const {
        double sum = 0;
        for (int x = 0; x < width; ++x) {
            sum += Luma(x, row);
        }
        return sum / width;
    }
    // Mean colour of a block, away from the edges where chroma bleeds.
    Rgb BlockColour(int x0, int y0, int x1, int y1) const {
        // The block runs from x0, y0 up to but not including x1, y1 and must hold at least one
        // pixel, or the division below is by zero.
        long r = 0, g = 0, b = 0, n = 0;
        for (int row = y0; row < y1; ++row) {
            for (int x = x0; x < x1; ++x) {
                const uint8_t* p = &rgb[size_t(row * width + x) * 3];
                r += p[0];
                g += p[1];
                b += p[2];
                ++n;
            }
        }
        return {int(r / n), int(g / n), int(b / n)};
    }
    // One chroma sample serves 2 x 2 pixels, so both coordinates are halved: pixel 88 of row 10 is
    // sample 5 * 88 + 44 = 484 of the plane.
    int ChromaU(int x, int row) const { return u[(row / 2) * (width / 2) + x / 2]; }
    int ChromaV(int x, int row) const { return v[(row / 2) * (width / 2) + x / 2]; }
};

struct ParserClose {
    void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};

// libavcodec's H.264 decoder, fed either whole pictures as they came out of one Encode, or
// a byte stream that its parser splits.
class Decoder {
  public:
    // Any of the four parts may fail to be made, and a codec that does not open drops its context,
    // so Ok() has to be asked before anything is sent.
    Decoder()
        : context_(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264))),
          parser_(av_parser_init(AV_CODEC_ID_H264)),
          frame_(av_frame_alloc()),
          packet_(av_packet_alloc()) {
        if (context_ && avcodec_open2(context_.get(), context_->codec, nullptr) < 0) {
            context_.reset();
        }
    }

    bool Ok() const { return context_ && parser_ && frame_ && packet_; }
    // Counts failed calls as well as pictures that the decoder marks as damaged; those are still
    // added to pictures.
    int errors = 0;
    std::vector<Picture> pictures;

    // One Encode's bytes as one packet; returns how many pictures came out right away.
    size_t SendPicture(const uint8_t* data, int size) {
        // The packet only borrows the caller's bytes. libavcodec copies such data while it is
        // being sent, so the pointer is needed for this call alone and is cleared after it.
        const size_t before = pictures.size();
        packet_->data = const_cast<uint8_t*>(data);
        packet_->size = size;
        Send(packet_.get());
        packet_->data = nullptr;
        packet_->size = 0;
        return pictures.size() - before;
    }

    void SendStream(const Bytes& stream) {
        const uint8_t* data = stream.data();
        int left = int(stream.size());
        while (left > 0) {
            uint8_t* out = nullptr;
            int outSize = 0;
            // The parser says how many bytes it used and gives out a picture only once it has seen
            // where the next one begins, so many rounds may pass with outSize 0.
            const int used = av_parser_parse2(parser_.get(), context_.get(), &out, &outSize, data,
                                              left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            if (used < 0) {
                ++errors;
                return;
            }
            data += used;
            left -= used;
            if (outSize > 0) {
                SendPicture(out, outSize);
            }
        }
        // No next picture follows the last one, so the parser still holds it. Empty input tells it
        // that the stream has ended; of thirty pictures, the thirtieth comes out here.
        uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser_.get(), context_.get(), &out, &outSize, nullptr, 0, AV_NOPTS_VALUE,
                         AV_NOPTS_VALUE, 0);
        if (outSize > 0) {
            SendPicture(out, outSize);
        }
    }

    // A null packet makes the decoder give out what it still holds. It takes no more packets after
    // that, so this comes last.
    void Flush() { Send(nullptr); }

  private:
    void Send(const AVPacket* p) {
        if (avcodec_send_packet(context_.get(), p) < 0) {
            ++errors;
            return;
        }
        // One packet may give no picture, one or several, so frames are taken until the decoder
        // asks for more input or has nothing left.
        for (;;) {
            const int r = avcodec_receive_frame(context_.get(), frame_.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) {
                return;
            }
            if (r < 0) {
                ++errors;
                return;
            }
            if (frame_->decode_error_flags != 0) {
                ++errors;
            }
            pictures.push_back(Convert(frame_.get()));
            av_frame_unref(frame_.get());
        }
    }

    static Picture Convert(const AVFrame* f) {
        Picture p;
        p.width = f->width;
        p.height = f->height;
        // Halving both sides fits 4:2:0 pictures of even size: 176 x 144 has chroma planes of 88 x
        // 72.
        const int cw = f->width / 2, ch = f->height / 2;
        p.y.resize(size_t(f->width) * f->height);
        p.u.resize(size_t(cw) * ch);
        p.v.resize(size_t(cw) * ch);
        // Copied row by row because the decoder's rows may be longer in memory than the picture is
        // wide, while the planes here have no gaps.
        for (int row = 0; row < f->height; ++row) {
            std::memcpy(&p.y[size_t(row) * f->width], f->data[0] + ptrdiff_t{row} * f->linesize[0],
                        f->width);
        }
        for (int row = 0; row < ch; ++row) {
            std::memcpy(&p.u[size_t(row) * cw], f->data[1] + ptrdiff_t{row} * f->linesize[1], cw);
            std::memcpy(&p.v[size_t(row) * cw], f->data[2] + ptrdiff_t{row} * f->linesize[2], cw);
        }
        p.rgb.resize(size_t(f->width) * f->height * 3);
        SwsContextHandle toRgb(sws_getContext(f->width, f->height, AVPixelFormat(f->format),
                                              f->width, f->height, AV_PIX_FMT_RGB24, SWS_BICUBIC,
                                              nullptr, nullptr, nullptr));
        uint8_t* dst[4] = {p.rgb.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {f->width * 3, 0, 0, 0};
        // Without a converter the colours stay black, so a colour test fails on its values and not
        // by reading out of range.
        if (toRgb) {
            sws_scale(toRgb.get(), f->data, f->linesize, 0, f->height, dst, dstStride);
        }
        return p;
    }

    AvCodecContextHandle context_;
    std::unique_ptr<AVCodecParserContext, ParserClose> parser_;
    AvFrameHandle frame_;
    AvPacketHandle packet_;
};

// A 24-bit frame given row by row in display order (row 0 = top of the picture), laid out
// in memory bottom-up or top-down as the camera would deliver it.
template <typename ColourAt>
Bytes BgrFrame(bool bottomUp, ColourAt colourAt) {
    Bytes frame(kBgrFrameSize);
    for (int row = 0; row < kHeight; ++row) {
        // Bottom-up, display row 0 goes to memory row 143 and row 143 to memory row 0.
        const int memoryRow = bottomUp ? kHeight - 1 - row : row;
        for (int x = 0; x < kWidth; ++x) {
            const Rgb c = colourAt(x, row);
            uint8_t* p = &frame[memoryRow * kBgrStride + x * 3];
            p[0] = uint8_t(c.b);
            p[1] = uint8_t(c.g);
            p[2] = uint8_t(c.r);
        }
    }
    return frame;
}

Bytes FlatBgrFrame(Rgb c) {
    // Bottom-up is how an H264Encoder made without the second argument reads its frames.
    return BgrFrame(true, [c](int, int) { return c; });
}

// Texture plus a bright bar whose position moves with the picture number.
Bytes MovingBgrFrame(int number) {
    return BgrFrame(true, [number](int x, int row) {
        // The remainder of 136 keeps all eight rows of the bar inside the picture. Pictures 0 to
        // 29 put it at rows 0 to 116, so no two of them share a place.
        const int bar = (number * 4) % (kHeight - 8);
        if (row >= bar && row < bar + 8) {
            return Rgb{250, 250, 250};
        }
        // t runs from 20 to 83, which gives at most 83 red, 126 green and 80 blue; the texture
        // thus stays far darker than the bar, and the bar can be found by brightness.
        const int t = ((x * 7 + row * 3) & 63) + 20;
        return Rgb{t, (t * 2) & 127, 90 - t / 2};
    });
}

// length is kept as Encode set it, also when it is zero or negative; bytes is then empty.
struct Encoded {
    int length = 0;
    Bytes bytes;
};

Encoded EncodeOnce(VideoEncoder& encoder, const Bytes& frame) {
    Encoded out;
    // The result lies in memory that is not ours, so it is copied before the next Encode or the
    // encoder's end.
    const uint8_t* data = encoder.Encode(frame.data(), out.length);
    if (out.length > 0) {
        out.bytes.assign(data, data + out.length);
    }
    return out;
}

// Types of the NAL units in an Annex B byte sequence.
std::vector<int> NalTypes(const Bytes& bytes) {
    std::vector<int> types;
    // Looking for 00 00 01 finds the long start code too, one byte later. The bound leaves room
    // for the byte behind it, which holds the type.
    for (size_t i = 0; i + 3 < bytes.size(); ++i) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            types.push_back(bytes[i + 3] & 0x1f);
            i += 2;
        }
    }
    return types;
}

bool Contains(const std::vector<int>& v, int value) {
    for (int x : v) {
        if (x == value) {
            return true;
        }
    }
    return false;
}

Picture DecodeSingle(const Encoded& encoded) {
    // A new decoder knows no earlier picture or header, so only a picture that stands on its own
    // comes out of it.
    Decoder decoder;
    EXPECT_TRUE(decoder.Ok());
    decoder.SendPicture(encoded.bytes.data(), int(encoded.bytes.size()));
    decoder.Flush();
    EXPECT_EQ(decoder.errors, 0);
    EXPECT_EQ(decoder.pictures.size(), 1u);
    return decoder.pictures.empty() ? Picture{} : decoder.pictures.front();
}

Picture EncodeAndDecode(VideoEncoder& encoder, const Bytes& frame) {
    const Encoded encoded = EncodeOnce(encoder, frame);
    EXPECT_GT(encoded.length, 0);
    // A function that returns a value cannot use ASSERT, so a failed encode is noted above and
    // leaves here with an empty picture.
    if (encoded.length <= 0) {
        return {};
    }
    return DecodeSingle(encoded);
}

// ---------------------------------------------------------------------------------------

TEST(H264Encoder, FirstEncodeReturnsItsOwnDecodablePictureWithHeaders) {
    H264Encoder encoder(EncoderInput::Bgr24);
    ASSERT_TRUE(encoder.IsReady());
    const Encoded first = EncodeOnce(encoder, MovingBgrFrame(0));
    ASSERT_GT(first.length, 0) << "the encoder held the first picture back";
    // Types 7 and 8 are the two parameter sets and 5 is a slice of an IDR picture; a viewer who
    // joins needs all three to begin.
    const std::vector<int> types = NalTypes(first.bytes);
    EXPECT_TRUE(Contains(types, 7)) << "no SPS in band";
    EXPECT_TRUE(Contains(types, 8)) << "no PPS in band";
    EXPECT_TRUE(Contains(types, 5)) << "first picture is not an IDR picture";

    // The encoder's banner (its version and options as text) is left out.
    const std::string text(first.bytes.begin(), first.bytes.end());
    EXPECT_EQ(text.find("x264"), std::string::npos);
    EXPECT_EQ(text.find("options:"), std::string::npos);

    const Picture picture = DecodeSingle(first);
    EXPECT_EQ(picture.width, kWidth);
    EXPECT_EQ(picture.height, kHeight);
}

TEST(H264Encoder, EveryEncodeGivesOnePictureAndThirtyDecodeAsOneStream) {
    H264Encoder encoder(EncoderInput::Bgr24);
    ASSERT_TRUE(encoder.IsReady());
    // This decoder gets each picture by itself, as it is made; the one further down has to find
    // the borders in the joined stream.
    Decoder live;
    ASSERT_TRUE(live.Ok());
    Bytes stream;
    constexpr int kPictures = 30;
    for (int i = 0; i < kPictures; ++i) {
        const Encoded e = EncodeOnce(encoder, MovingBgrFrame(i));
        ASSERT_GT(e.length, 0) << "picture " << i << " was held back";
        ASSERT_LE(e.length, H264Encoder::kOutputBufferSize);
        // A viewer's decoder shows each picture as soon as its bytes arrive.
        EXPECT_EQ(live.SendPicture(e.bytes.data(), e.length), 1u) << "picture " << i;
        stream.insert(stream.end(), e.bytes.begin(), e.bytes.end());
    }

    Decoder decoder;
    ASSERT_TRUE(decoder.Ok());
    decoder.SendStream(stream);
    decoder.Flush();
    EXPECT_EQ(decoder.errors, 0);
    ASSERT_EQ(decoder.pictures.size(), size_t(kPictures));
    // Pictures come out in the order they went in: the bar sits where picture i put it.
    for (int i = 0; i < kPictures; ++i) {
        // The same sum as in MovingBgrFrame. Row bar + 4 is inside the bar: for picture 29 the bar
        // covers rows 116 to 123 and row 120 is measured.
        const int bar = (i * 4) % (kHeight - 8);
        EXPECT_GT(decoder.pictures[i].RowLumaMean(bar + 4), 200) << "picture " << i;
    }
}

// In a bottom-up frame the last row in memory is the top of the picture, row 0; in a top-down one
// it is row 143.
struct RowCase {
    const char* name;
    bool useFactory;
    bool bottomUp;
    int whiteDisplayRow;  // where the white memory row must appear
};

class OrientationTest : public ::testing::TestWithParam<RowCase> {};

// The last row in memory is white, all others black.
TEST_P(OrientationTest, LastMemoryRowLandsWhereTheFrameSays) {
    const RowCase c = GetParam();
    Bytes frame(kBgrFrameSize, 0);
    std::memset(&frame[size_t{kHeight - 1} * kBgrStride], 255, kBgrStride);

    std::unique_ptr<VideoEncoder> encoder;
    // The direction can be given to the factory or to the encoder itself, and both ways must have
    // the same effect.
    if (c.useFactory) {
        encoder = MakeH264EncoderFactory(c.bottomUp)(EncoderInput::Bgr24);
    } else {
        encoder = std::make_unique<H264Encoder>(EncoderInput::Bgr24, c.bottomUp);
    }
    ASSERT_TRUE(encoder);
    const Picture p = EncodeAndDecode(*encoder, frame);
    ASSERT_EQ(p.height, kHeight);
    // The opposite edge: 143 for white row 0, and 0 for white row 143. A picture the wrong way up
    // fails at both edges.
    const int blackRow = kHeight - 1 - c.whiteDisplayRow;
    EXPECT_GT(p.RowLumaMean(c.whiteDisplayRow), 200);
    EXPECT_LT(p.RowLumaMean(blackRow), 40);
    EXPECT_LT(p.RowLumaMean(kHeight / 2), 40);
}

INSTANTIATE_TEST_SUITE_P(Bgr24, OrientationTest,
                         ::testing::Values(RowCase{"BottomUp", false, true, 0},
                                           RowCase{"TopDown", false, false, kHeight - 1},
                                           RowCase{"FactoryBottomUp", true, true, 0},
                                           RowCase{"FactoryTopDown", true, false, kHeight - 1}),
                         [](const auto& test) { return std::string(test.param.name); });

struct ColourCase {
    const char* name;
    Rgb colour;
};

class ColourTest : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourTest, FlatFrameDecodesToItsColour) {
    const ColourCase c = GetParam();
    H264Encoder encoder(EncoderInput::Bgr24);
    const Picture p = EncodeAndDecode(encoder, FlatBgrFrame(c.colour));
    ASSERT_EQ(p.width, kWidth);
    // The frame has one colour all over, so the mean is compared with that colour; pure red and
    // pure blue would show swapped channels.
    const Rgb got = p.BlockColour(16, 16, kWidth - 16, kHeight - 16);
    constexpr int kTolerance = 20;
    EXPECT_NEAR(got.r, c.colour.r, kTolerance);
    EXPECT_NEAR(got.g, c.colour.g, kTolerance);
    EXPECT_NEAR(got.b, c.colour.b, kTolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Bgr24, ColourTest,
    ::testing::Values(ColourCase{"Red", {255, 0, 0}}, ColourCase{"Green", {0, 255, 0}},
                      ColourCase{"Blue", {0, 0, 255}}, ColourCase{"Orange", {230, 130, 30}},
                      ColourCase{"Teal", {20, 140, 160}}, ColourCase{"Grey", {128, 128, 128}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(H264Encoder, RedAndBlueStayApartAndUpright) {
    // Top half red, bottom half blue on screen; the frame lies bottom-up in memory, so the
    // chroma must turn over with the luma.
    const Bytes frame = BgrFrame(true, [](int, int row) {
        return row < kHeight / 2 ? Rgb{255, 0, 0} : Rgb{0, 0, 255};
    });
    H264Encoder encoder(EncoderInput::Bgr24);
    const Picture p = EncodeAndDecode(encoder, frame);
    ASSERT_EQ(p.height, kHeight);
    // Both blocks keep eight rows away from the border at row 72: rows 8 to 63 above it and 80 to
    // 135 below.
    const Rgb top = p.BlockColour(8, 8, kWidth - 8, kHeight / 2 - 8);
    const Rgb bottom = p.BlockColour(8, kHeight / 2 + 8, kWidth - 8, kHeight - 8);
    EXPECT_GT(top.r, 200);
    EXPECT_LT(top.g, 60);
    EXPECT_LT(top.b, 60);
    EXPECT_GT(bottom.b, 200);
    EXPECT_LT(bottom.r, 60);
    EXPECT_LT(bottom.g, 60);
}

TEST(H264Encoder, Yuy2IsEncodedAsStored) {
    // Top half bright with one chroma, bottom half dark with another, top-down in memory.
    Bytes frame(kYuy2FrameSize);
    for (int row = 0; row < kHeight; ++row) {
        const bool top = row < kHeight / 2;
        for (int pair = 0; pair < kWidth / 2; ++pair) {
            uint8_t* p = &frame[row * kYuy2Stride + pair * 4];
            // Four bytes hold two pixels: brightness, U, brightness, V, with the colour shared by
            // both.
            p[0] = p[2] = top ? 190 : 50;
            p[1] = top ? 90 : 160;   // U
            p[3] = top ? 200 : 100;  // V
        }
    }
    // The factory is told that frames are bottom-up, yet the top half is expected on top: the flag
    // must not turn YUY2 frames over.
    std::unique_ptr<VideoEncoder> encoder = MakeH264EncoderFactory(true)(EncoderInput::Yuy2);
    ASSERT_TRUE(encoder);
    const Picture p = EncodeAndDecode(*encoder, frame);
    ASSERT_EQ(p.height, kHeight);
    // Tighter than for the BGR colours, as the samples are already brightness and chroma and need
    // no colour conversion.
    constexpr int kTolerance = 6;
    const int x = kWidth / 2;
    EXPECT_NEAR(p.Luma(x, 10), 190, kTolerance);
    EXPECT_NEAR(p.Luma(x, kHeight - 10), 50, kTolerance);
    EXPECT_NEAR(p.ChromaU(x, 10), 90, kTolerance);
    EXPECT_NEAR(p.ChromaV(x, 10), 200, kTolerance);
    EXPECT_NEAR(p.ChromaU(x, kHeight - 10), 160, kTolerance);
    EXPECT_NEAR(p.ChromaV(x, kHeight - 10), 100, kTolerance);
}

// ---------------------------------------------------------------------------------------
// A new viewer's first picture crosses the relay link in chunks of 1024 bytes, one second
// apart; two chunks at most, and still a faithful picture, as are the ones after it.

constexpr int kTwoChunks = 2048;
constexpr int kFramesPerTurn = 15;  // a picture every three seconds of frames at 5 a second
constexpr int kTurns = 10;

Bytes DemoFrame(uint64_t index) {
    Bytes frame(kYuy2FrameSize);
    // Built at the first call and then shared by all the demo frames; the index alone picks the
    // moment.
    static const DemoScene scene;
    scene.Render(index, frame.data());
    return frame;
}

// The frame as the encoder takes it in: planar 4:2:0, converted as the encoder converts it.
Picture EncoderInputOf(const Bytes& yuy2) {
    Picture p;
    p.width = kWidth;
    p.height = kHeight;
    p.y.resize(size_t{kWidth} * kHeight);
    p.u.resize(kWidth * kHeight / 4);
    p.v.resize(kWidth * kHeight / 4);
    SwsContextHandle convert(sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUYV422, kWidth, kHeight,
                                            AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr,
                                            nullptr));
    const uint8_t* src[4] = {yuy2.data(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {kYuy2Stride, 0, 0, 0};
    uint8_t* dst[4] = {p.y.data(), p.u.data(), p.v.data(), nullptr};
    const int dstStride[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
    EXPECT_TRUE(convert);
    if (convert) {
        sws_scale(convert.get(), src, srcStride, 0, kHeight, dst, dstStride);
    }
    return p;
}

// Mean squared error over every sample of the three planes.
double MeanSquaredError(const Picture& a, const Picture& b) {
    double sum = 0;
    size_t count = 0;
    for (auto plane : {&Picture::y, &Picture::u, &Picture::v}) {
        const Bytes& pa = a.*plane;
        const Bytes& pb = b.*plane;
        // The large error turns into about -42 dB, so the caller's limit fails too and no sample
        // is read past a plane's end.
        if (pa.size() != pb.size()) {
            ADD_FAILURE() << "planes of different sizes";
            return 1e9;
        }
        for (size_t i = 0; i < pa.size(); ++i) {
            const double d = double(pa[i]) - double(pb[i]);
            sum += d * d;
        }
        // 25344 brightness and twice 6336 chroma samples make 38016, so brightness has two thirds
        // of the weight.
        count += pa.size();
    }
    return sum / double(count);
}

double Psnr(double meanSquaredError) {
    // The floor keeps equal pictures from dividing by zero; they come out at about 138 dB.
    return 10.0 * std::log10(255.0 * 255.0 / std::max(meanSquaredError, 1e-9));
}

struct SceneCase {
    const char* name;
    std::function<Bytes(int turn)> frameAt;
};

// GoogleTest finds this by its name and shows the case by its own name in messages, not as raw
// bytes.
void PrintTo(const SceneCase& c, std::ostream* out) {
    *out << c.name;
}

class FirstPictureTest : public ::testing::TestWithParam<SceneCase> {};

TEST_P(FirstPictureTest, FitsTwoChunksAndThePicturesStayFaithful) {
    const SceneCase& scene = GetParam();
    H264Encoder encoder(EncoderInput::Yuy2);
    ASSERT_TRUE(encoder.IsReady());
    Decoder viewer;
    ASSERT_TRUE(viewer.Ok());
    double laterError = 0;
    // One encoder and one decoder serve all the turns, so the later pictures may build on the
    // earlier ones, as they do for a viewer who stays.
    for (int turn = 0; turn < kTurns; ++turn) {
        const Bytes frame = scene.frameAt(turn);
        const Encoded e = EncodeOnce(encoder, frame);
        ASSERT_GT(e.length, 0) << "turn " << turn;
        ASSERT_EQ(viewer.SendPicture(e.bytes.data(), e.length), 1u) << "turn " << turn;
        const double error = MeanSquaredError(EncoderInputOf(frame), viewer.pictures.back());
        if (turn == 0) {
            EXPECT_LE(e.length, kTwoChunks);
            // 43 dB allows a mean squared error of about 3.3, and the 45.5 dB below about 1.8.
            EXPECT_GE(Psnr(error), 43.0) << "the first picture lost too much";
        } else {
            // The errors are averaged before they become decibels, so one bad picture weighs more
            // than it would in a mean of decibels.
            laterError += error;
        }
    }
    EXPECT_EQ(viewer.errors, 0);
    EXPECT_GE(Psnr(laterError / (kTurns - 1)), 45.5) << "the later pictures lost too much";
}

// Ten turns of 15 frames cover demo frames 0 to 135 in the first scene and 60 to 195 in the
// second.
INSTANTIATE_TEST_SUITE_P(
    Scenes, FirstPictureTest,
    ::testing::Values(
        SceneCase{"DemoRoomEmpty",
                  [](int turn) { return DemoFrame(uint64_t(turn) * kFramesPerTurn); }},
        SceneCase{"DemoPersonInTheRoom",
                  [](int turn) { return DemoFrame(60 + uint64_t(turn) * kFramesPerTurn); }},
        SceneCase{"NoisyStillRoom", [](int turn) { return StillRoomFrame(turn, true); }}),
    [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------------------

using Step = H264Encoder::PreparationStep;

class PreparationFailureTest : public ::testing::TestWithParam<Step> {};

// Run under LeakSanitizer, this also shows that each partial preparation is released whole.
TEST_P(PreparationFailureTest, StoppedPreparationYieldsAnIdleEncoder) {
    for (EncoderInput format : {EncoderInput::Bgr24, EncoderInput::Yuy2}) {
        H264Encoder::TestHooks hooks;
        hooks.failAt = GetParam();
        auto encoder = std::make_unique<H264Encoder>(format, true, hooks);
        EXPECT_FALSE(encoder->IsReady());
        // Large enough for both forms, as a BGR frame takes 76032 bytes and a YUY2 frame 50688.
        const Bytes frame(kBgrFrameSize, 77);
        for (int i = 0; i < 2; ++i) {
            // A value that Encode must replace, so a length left untouched does not pass for an
            // answer. The second round shows that a repeated call gives the same answer.
            int length = 12345;
            encoder->Encode(frame.data(), length);
            EXPECT_EQ(length, 0);
        }
        encoder.reset();
    }
}

std::string StepName(const ::testing::TestParamInfo<Step>& info) {
    // Indexed by the step's number, so the names must stand in the order of the enumeration, and a
    // new step needs its name here.
    static const char* const names[] = {"None",          "OutputBuffer", "FindEncoder",
                                        "CodecContext",  "Scaler",       "OpenCodec",
                                        "OutputPicture", "InputPicture", "Packet"};
    return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(EachStep, PreparationFailureTest,
                         ::testing::Values(Step::OutputBuffer, Step::FindEncoder,
                                           Step::CodecContext, Step::Scaler, Step::OpenCodec,
                                           Step::OutputPicture, Step::InputPicture, Step::Packet),
                         StepName);

TEST(H264Encoder, NoH264EncoderInTheLibrary) {
    int lookups = 0;
    H264Encoder::TestHooks hooks;
    hooks.findEncoder = [&lookups]() -> const AVCodec* {
        ++lookups;
        return nullptr;
    };
    H264Encoder encoder(EncoderInput::Bgr24, true, hooks);
    // The lookup happens once, while the encoder is made; finding nothing leaves it idle and is no
    // error for the caller.
    EXPECT_EQ(lookups, 1);
    EXPECT_FALSE(encoder.IsReady());
    int length = -1;
    encoder.Encode(MovingBgrFrame(0).data(), length);
    EXPECT_EQ(length, 0);
}

TEST(H264Encoder, InjectedLookupIsTheEncoderUsed) {
    H264Encoder::TestHooks hooks;
    // The counterpart of the test above: the same hook with a real encoder behind it must lead to
    // a picture.
    hooks.findEncoder = [] { return avcodec_find_encoder(AV_CODEC_ID_H264); };
    H264Encoder encoder(EncoderInput::Bgr24, true, hooks);
    ASSERT_TRUE(encoder.IsReady());
    EXPECT_GT(EncodeOnce(encoder, MovingBgrFrame(0)).length, 0);
}

TEST(H264Encoder, OtherInputFormatsAndNullFramesAreRefused) {
    // An encoder that never became ready answers with length 0, while a ready one that is given no
    // frame answers with a negative length; callers can tell the two apart.
    H264Encoder rgb(static_cast<EncoderInput>(2));  // neither of the two forms
    EXPECT_FALSE(rgb.IsReady());
    int length = -1;
    rgb.Encode(MovingBgrFrame(0).data(), length);
    EXPECT_EQ(length, 0);

    H264Encoder encoder(EncoderInput::Bgr24);
    ASSERT_TRUE(encoder.IsReady());
    encoder.Encode(nullptr, length);
    EXPECT_LT(length, 0);
    // The encoder stays usable after a refused call.
    EXPECT_GT(EncodeOnce(encoder, MovingBgrFrame(0)).length, 0);
}

TEST(H264Encoder, PictureLargerThanTheBufferIsAnErrorAndTheNextOneIsWhole) {
    // What an encoder without a limit gives for the same three frames. Comparing with it byte by
    // byte relies on equal input giving equal output.
    std::vector<Encoded> reference;
    {
        H264Encoder encoder(EncoderInput::Bgr24);
        for (int i = 0; i < 3; ++i) {
            reference.push_back(EncodeOnce(encoder, MovingBgrFrame(i)));
            ASSERT_GT(reference.back().length, 0);
        }
    }
    // The first picture carries the headers, so it is the largest.
    ASSERT_GT(reference[0].length, reference[1].length);

    // One byte too few and exactly enough: a picture that fills the limit to its last byte must
    // still be accepted.
    for (int limit : {reference[0].length - 1, reference[0].length}) {
        H264Encoder::TestHooks hooks;
        hooks.outputLimit = limit;
        H264Encoder encoder(EncoderInput::Bgr24, true, hooks);
        const Encoded first = EncodeOnce(encoder, MovingBgrFrame(0));
        // Only the bytes of a picture that is too large are lost. The encoder has still moved on
        // by one picture, which is why the next one is compared with reference[1].
        if (limit < reference[0].length) {
            EXPECT_LT(first.length, 0) << "limit " << limit;
        } else {
            EXPECT_EQ(first.bytes, reference[0].bytes) << "limit " << limit;
        }
        // The codec was emptied: the next picture is exactly what it would have been.
        EXPECT_EQ(EncodeOnce(encoder, MovingBgrFrame(1)).bytes, reference[1].bytes);
    }
}

// Noise that changes completely from picture to picture is the worst a camera can give.
TEST(H264Encoder, NoiseNeverOverrunsTheBuffer) {
    H264Encoder encoder(EncoderInput::Bgr24);
    // A fixed start value gives the same noise in every run.
    uint32_t seed = 12345;
    Bytes frame(kBgrFrameSize);
    for (int i = 0; i < 6; ++i) {
        for (auto& b : frame) {
            // The product wraps at 32 bits, which is defined for unsigned numbers. The top byte is
            // taken because the low bits of such a generator repeat after short periods.
            seed = seed * 1664525u + 1013904223u;
            b = uint8_t(seed >> 24);
        }
        int length = 0;
        encoder.Encode(frame.data(), length);
        // A negative length is allowed here, as such a picture may be too large for the buffer,
        // but a picture held back is not.
        EXPECT_NE(length, 0) << "picture " << i;
        EXPECT_LE(length, H264Encoder::kOutputBufferSize) << "picture " << i;
    }
}

TEST(H264Encoder, QualityModeDoesNotReachTheStream) {
    // Each call makes a new encoder, so a setting read while an encoder is being made would show
    // as well as one read for every picture.
    auto encodeSequence = [] {
        H264Encoder encoder(EncoderInput::Bgr24);
        Bytes stream;
        for (int i = 0; i < 8; ++i) {
            const Encoded e = EncodeOnce(encoder, MovingBgrFrame(i));
            EXPECT_GT(e.length, 0);
            stream.insert(stream.end(), e.bytes.begin(), e.bytes.end());
        }
        return stream;
    };
    // The setting outlives this test, so its old value is kept and written back before the ASSERT
    // below, which could leave the function early.
    const std::string saved = ReadConfigValue(&AppConfig::qualityMode);
    WriteConfigValue(&AppConfig::qualityMode, "0");
    const Bytes low = encodeSequence();
    WriteConfigValue(&AppConfig::qualityMode, "high");
    const Bytes high = encodeSequence();
    WriteConfigValue(&AppConfig::qualityMode, saved);
    // Two empty streams would be equal as well and prove nothing.
    ASSERT_FALSE(low.empty());
    EXPECT_EQ(low, high);
}

// The encoder's banner and closing statistics, and any warning about the timestamps, would
// land on the standard error stream.
TEST(H264Encoder, WritesNothingToStandardError) {
    char path[] = "/tmp/ostavel-encoder-stderr-XXXXXX";
    const int capture = mkstemp(path);
    ASSERT_GE(capture, 0);
    // Text still waiting in the buffer goes to the old stream first and cannot be taken for the
    // encoder's.
    ASSERT_EQ(std::fflush(stderr), 0);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    // Redirecting the descriptor and not just the C++ stream also catches what the libraries
    // write.
    dup2(capture, STDERR_FILENO);
    {
        // The encoders live in a block of their own so that they are destroyed, and could print
        // their closing statistics, while the capture is still on.
        H264Encoder bgr(EncoderInput::Bgr24);
        H264Encoder yuy2(EncoderInput::Yuy2);
        const Bytes yuyvFrame(kYuy2FrameSize, 128);
        for (int i = 0; i < 5; ++i) {
            EncodeOnce(bgr, MovingBgrFrame(i));
            EncodeOnce(yuy2, yuyvFrame);
        }
    }
    // Flushed before the old stream comes back, or late text would miss the file.
    EXPECT_EQ(std::fflush(stderr), 0);
    dup2(saved, STDERR_FILENO);
    close(saved);
    // The offset at the end is the size of the file; pread() then reads from offset 0 wherever the
    // position stands.
    const off_t size = lseek(capture, 0, SEEK_END);
    std::string text(size > 0 ? size_t(size) : 0, '\0');
    if (size > 0) {
        EXPECT_EQ(pread(capture, text.data(), text.size(), 0), size);
    }
    close(capture);
    unlink(path);
    EXPECT_EQ(text, "");
}

}  // namespace
