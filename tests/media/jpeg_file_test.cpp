#include "media/jpeg_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/jpeg_probe.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

struct Bgr {
    int blue;
    int green;
    int red;
};

TEST(SwapRedBlueTest, ExchangesFirstAndThirdByteOfEveryPixel) {
    std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(SwapRedBlue(pixels.data(), 2, 2), 1);
    EXPECT_EQ(pixels, (std::vector<uint8_t>{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}));
    EXPECT_EQ(SwapRedBlue(nullptr, 2, 2), 0);
}

TEST(PicturePathTest, FormatsTheNumberWithAtLeastTwoDigits) {
    EXPECT_EQ(PicturePath(0, "/r/"), "/r/00.jpg");
    EXPECT_EQ(PicturePath(7, "/r/"), "/r/07.jpg");
    EXPECT_EQ(PicturePath(19, "/r/"), "/r/19.jpg");
    EXPECT_EQ(PicturePath(101, "/r/"), "/r/101.jpg");
}

TEST(PicturePathTest, RefusesAPathThatWouldNotFitRatherThanCuttingIt) {
    const std::string fits(1023 - 6, 'a');  // + "07.jpg" = 1023 bytes and the zero
    EXPECT_EQ(PicturePath(7, fits).size(), 1023u);
    EXPECT_EQ(PicturePath(7, fits + "a"), "");
}

class PictureFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(temp.Path().empty());
        folder = temp.WithSlash();
    }

    // A 24-bit picture in memory order blue, green, red; the top half (first rows in memory)
    // in one colour, the bottom half in another.
    static std::vector<uint8_t> TwoHalves(Bgr top, Bgr bottom) {
        std::vector<uint8_t> pixels(kFrameBgrBytes);
        for (size_t i = 0; i < kFrameBgrBytes / 3; ++i) {
            const Bgr& c = (i / kFrameWidth) < kFrameHeight / 2 ? top : bottom;
            pixels[i * 3] = uint8_t(c.blue);
            pixels[i * 3 + 1] = uint8_t(c.green);
            pixels[i * 3 + 2] = uint8_t(c.red);
        }
        return pixels;
    }

    TempFolder temp;
    std::string folder;
};

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST_F(PictureFileTest, PureBlueBgrPixelsDecodeAsBlueInABaselinePicture) {
    const std::vector<uint8_t> blue = TwoHalves({255, 0, 0}, {255, 0, 0});
    ASSERT_EQ(SavePicture(7, folder, blue.data(), false), 1);
    EXPECT_EQ(blue, TwoHalves({255, 0, 0}, {255, 0, 0})) << "the caller's picture changed";

    JpegProbe probe = ProbeJpegFile(folder + "07.jpg");
    ASSERT_TRUE(probe.decoded);
    EXPECT_EQ(probe.width, 176);
    EXPECT_EQ(probe.height, 144);
    EXPECT_EQ(probe.components, 3);
    EXPECT_EQ(probe.frameMarker, 0xC0);
    EXPECT_LT(probe.MeanChannel(0), 10.0);
    EXPECT_LT(probe.MeanChannel(1), 10.0);
    EXPECT_GT(probe.MeanChannel(2), 245.0);
}

TEST_F(PictureFileTest, TurnsABottomUpPictureUpright) {
    // In memory: first rows red, last rows green. Bottom-up, the last rows are the top.
    const std::vector<uint8_t> pixels = TwoHalves({0, 0, 255}, {0, 255, 0});
    struct Case {
        bool bottomUp;
        int topChannel;  // the channel that dominates the upper half of the decoded picture
    };
    for (Case c : {Case{false, 0}, Case{true, 1}}) {
        SCOPED_TRACE(c.bottomUp ? "bottom-up" : "top-down");
        ASSERT_EQ(SavePicture(1, folder, pixels.data(), c.bottomUp), 1);
        JpegProbe probe = ProbeJpegFile(folder + "01.jpg");
        ASSERT_TRUE(probe.decoded);
        const int bottomChannel = 1 - c.topChannel;
        EXPECT_GT(probe.MeanChannel(c.topChannel, 0, 64), 200.0);
        EXPECT_LT(probe.MeanChannel(bottomChannel, 0, 64), 40.0);
        EXPECT_GT(probe.MeanChannel(bottomChannel, 80, 144), 200.0);
        EXPECT_LT(probe.MeanChannel(c.topChannel, 80, 144), 40.0);
    }
}

// The encoder reads the blue-green-red pixels as they lie (and bottom-up rows from the last
// one); the file is byte for byte the one made from the pixels turned to red-green-blue rows,
// top row first, as the pictures were written before.
TEST_F(PictureFileTest, BgrPixelsGiveTheSameFileAsTheirRgbCopy) {
    std::vector<uint8_t> pixels(kFrameBgrBytes);
    uint32_t seed = 5;
    for (size_t i = 0; i < pixels.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        // A picture with edges, gradients and noise, so that every block has detail.
        pixels[i] = uint8_t((i / 3 % kFrameWidth) * 255 / kFrameWidth / (i % 3 + 1) +
                            ((i / 3 / kFrameWidth) % 32 < 16 ? 40 : 0) + (seed >> 28));
    }
    for (bool bottomUp : {false, true}) {
        SCOPED_TRACE(bottomUp ? "bottom-up" : "top-down");
        std::vector<uint8_t> rgb(kFrameBgrBytes);
        const size_t rowBytes = size_t{kFrameWidth} * 3;
        for (int row = 0; row < kFrameHeight; ++row) {
            const int from = bottomUp ? kFrameHeight - 1 - row : row;
            std::copy_n(&pixels[from * rowBytes], rowBytes, &rgb[row * rowBytes]);
        }
        ASSERT_EQ(SwapRedBlue(rgb.data(), kFrameWidth, kFrameHeight), 1);
        const std::string before = folder + "from-rgb.jpg";
        ASSERT_EQ(
            WriteJpegFile(before.c_str(), rgb.data(), kFrameWidth, kFrameHeight, kPictureQuality),
            1);
        ASSERT_EQ(SavePicture(8, folder, pixels.data(), bottomUp), 1);
        const std::vector<uint8_t> expected = FileBytes(before);
        ASSERT_GT(expected.size(), 1000u);
        EXPECT_EQ(FileBytes(folder + "08.jpg"), expected);
    }
}

// The picture in memory (for the browsers of the relay) is byte for byte the file's.
TEST_F(PictureFileTest, ThePictureInMemoryIsTheFilesBytes) {
    std::vector<uint8_t> rgb(kFrameBgrBytes);
    for (size_t i = 0; i < rgb.size(); ++i) {
        rgb[i] = static_cast<uint8_t>((i * 13) ^ (i / 528));
    }
    const std::string path = folder + "memory.jpg";
    ASSERT_TRUE(WriteJpegFile(path.c_str(), rgb.data(), kFrameWidth, kFrameHeight, 60));
    std::vector<uint8_t> out = {1, 2, 3};
    ASSERT_TRUE(CompressJpeg(rgb.data(), kFrameWidth, kFrameHeight, 60, out));
    EXPECT_EQ(out, FileBytes(path));
    EXPECT_FALSE(CompressJpeg(nullptr, kFrameWidth, kFrameHeight, 60, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(CompressJpeg(rgb.data(), 0, kFrameHeight, 60, out));
}

TEST_F(PictureFileTest, SavingTheSameNumberTwiceOverwrites) {
    const std::vector<uint8_t> red = TwoHalves({0, 0, 255}, {0, 0, 255});
    const std::vector<uint8_t> green = TwoHalves({0, 255, 0}, {0, 255, 0});
    ASSERT_EQ(SavePicture(101, folder, red.data(), false), 1);
    ASSERT_EQ(SavePicture(101, folder, green.data(), false), 1);
    JpegProbe probe = ProbeJpegFile(folder + "101.jpg");
    ASSERT_TRUE(probe.decoded);
    EXPECT_GT(probe.MeanChannel(1), 200.0);
    EXPECT_LT(probe.MeanChannel(0), 40.0);
}

TEST_F(PictureFileTest, AMissingFolderWritesNothingAndTheNextPictureStillWorks) {
    const std::vector<uint8_t> grey(kFrameBgrBytes, 128);
    EXPECT_EQ(SavePicture(0, folder + "missing/", grey.data(), false), 0);
    EXPECT_FALSE(fs::exists(folder + "missing"));
    EXPECT_EQ(SavePicture(1, folder, grey.data(), false), 1);
    EXPECT_TRUE(ProbeJpegFile(folder + "01.jpg").decoded);
}

TEST_F(PictureFileTest, RejectsMissingPixelsAndEmptySizes) {
    const std::vector<uint8_t> rgb(kFrameBgrBytes, 10);
    const std::string path = folder + "x.jpg";
    EXPECT_EQ(WriteJpegFile(path.c_str(), nullptr, 176, 144, 36), 0);
    EXPECT_EQ(WriteJpegFile(path.c_str(), rgb.data(), 0, 144, 36), 0);
    EXPECT_EQ(WriteJpegFile(path.c_str(), rgb.data(), 176, 0, 36), 0);
    EXPECT_EQ(SavePicture(3, folder, nullptr, false), 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(folder + "03.jpg"));
}

TEST_F(PictureFileTest, AWriteErrorFailsAndLeavesNoPartFileBehind) {
    // A file size limit makes writes fail part-way, as on a full disk.
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit limited = before;
    limited.rlim_cur = 1000;
    void (*previousHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string path = folder + "full.jpg";
    const std::vector<uint8_t> rgb(kFrameBgrBytes, 77);
    const bool written = WriteJpegFile(path.c_str(), rgb.data(), 176, 144, 36);
    const bool saved = SavePicture(4, folder, rgb.data(), false);
    setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_NE(std::signal(SIGXFSZ, previousHandler), SIG_ERR);
    EXPECT_FALSE(written);
    EXPECT_FALSE(saved);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(folder + "04.jpg"));
}

// Whatever had the picture's name before (a file others may read, a link, a file with a second
// name) is replaced by a new file for the owner only; a link's target and the other name keep
// their bytes. An older picture of the owner's own is written over: nothing of a longer one
// is left behind the new picture.
TEST_F(PictureFileTest, APictureReplacesWhatHadItsNameByAFileForTheOwnerOnly) {
    const std::string target = folder + "target";
    std::ofstream(target) << "kept";
    const std::string linked = PicturePath(5, folder);
    ASSERT_EQ(symlink(target.c_str(), linked.c_str()), 0);
    const std::string open = PicturePath(6, folder);
    std::ofstream(open) << "old";
    fs::permissions(open, fs::perms(0644));
    ASSERT_EQ(link(target.c_str(), PicturePath(7, folder).c_str()), 0);
    const std::string longer = PicturePath(8, folder);
    std::ofstream(longer) << std::string(200000, 'x');
    fs::permissions(longer, fs::perms(0600));
    const std::vector<uint8_t> grey(kFrameBgrBytes, 128);
    for (int number : {5, 6, 7, 8}) {
        SCOPED_TRACE(number);
        ASSERT_EQ(SavePicture(number, folder, grey.data(), false), 1);
        const std::string path = PicturePath(number, folder);
        const fs::file_status status = fs::symlink_status(path);
        EXPECT_EQ(status.type(), fs::file_type::regular);
        EXPECT_EQ(status.permissions(), fs::perms(0600));
        EXPECT_EQ(fs::hard_link_count(path), 1u);
        EXPECT_TRUE(ProbeJpegFile(path).decoded);
        // The file ends where the picture does.
        const std::vector<uint8_t> bytes = FileBytes(path);
        ASSERT_GE(bytes.size(), 2u);
        EXPECT_EQ(bytes[bytes.size() - 2], 0xff);
        EXPECT_EQ(bytes.back(), 0xd9);
    }
    EXPECT_EQ(FileBytes(target), std::vector<uint8_t>({'k', 'e', 'p', 't'}));
    EXPECT_EQ(fs::hard_link_count(target), 1u);
}

TEST_F(PictureFileTest, WritesTheRowsGivenAsRgbWithTheFirstRowOnTop) {
    std::vector<uint8_t> rgb(static_cast<size_t>(32) * 16 * 3, 0);
    for (size_t i = 0; i < rgb.size() / 2; i += 3) {
        rgb[i] = 255;  // red in the first eight rows
    }
    const std::string path = folder + "rows.jpg";
    ASSERT_EQ(WriteJpegFile(path.c_str(), rgb.data(), 32, 16, 90), 1);
    JpegProbe probe = ProbeJpegFile(path);
    ASSERT_TRUE(probe.decoded);
    EXPECT_EQ(probe.width, 32);
    EXPECT_EQ(probe.height, 16);
    EXPECT_GT(probe.MeanChannel(0, 0, 6), 220.0);
    EXPECT_LT(probe.MeanChannel(0, 10, 16), 30.0);
}

}  // namespace
