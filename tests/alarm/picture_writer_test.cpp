// The alarm's pictures are written beside the frames: the capture thread hands them over and
// handles the next frames at once, while the writer may still be busy with the disk.
#include "alarm/picture_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "media/jpeg_file.h"
#include "media/yuy2_converter.h"
#include "pipeline_fixture.h"

namespace {

namespace fs = std::filesystem;

// Holds every picture write until opened.
class Gate {
  public:
    void Pass() {
        std::unique_lock<std::mutex> guard(lock_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(guard, [this] { return open_; });
    }
    void Open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    // Until a writer stands at the gate.
    void WaitForSomeone() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return waiting_ > 0; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

std::vector<uint8_t> FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A YUY2 frame of one brightness with a number in its first pixels (far too few bytes to
// count as motion).
std::vector<uint8_t> Yuy2Frame(uint8_t luma, int number) {
    std::vector<uint8_t> frame(kFrameYuy2Bytes);
    for (size_t i = 0; i < frame.size(); i += 2) {
        frame[i] = luma;
        frame[i + 1] = 128;
    }
    frame[0] = static_cast<uint8_t>(number);
    frame[2] = static_cast<uint8_t>(number >> 8);
    return frame;
}

// The file SavePicture writes for this YUY2 frame, made apart from the pipeline.
std::vector<uint8_t> ExpectedPicture(const std::vector<uint8_t>& yuy2, const std::string& folder) {
    std::vector<uint8_t> bgr(kFrameBgrBytes);
    Yuy2ToBgr(bgr.data(), yuy2.data(), kFrameWidth, kFrameHeight);
    EXPECT_EQ(SavePicture(99, folder, bgr.data(), false), 1);
    return FileBytes(folder + "99.jpg");
}

// While the writer is held at its first picture, every frame is still handled as it comes:
// each reaches the frame slot, the pre-alarm ring fills on, and a second
// alarm starts and hands over its mailed pictures. Once the writer may go on, every file is
// byte for byte the one SavePicture makes of the frame it shows.
TEST_F(PipelineTest, TheWriteOutRunsBesideTheFramesAndLosesNone) {
    Gate gate;
    FramePipeline held(
        host, clock, slot,
        [&gate](int number, const std::string& folder, const uint8_t* pixels, bool bottomUp) {
            gate.Pass();
            return SavePicture(number, folder, pixels, bottomUp);
        });
    ASSERT_TRUE(held.AllocateBuffers(kFrameYuy2Bytes));
    held.SetProgramDirectory(programDirectory);
    clock.now = kStart;
    held.ResetForCapture(true);
    std::map<int, std::vector<uint8_t>> firstAlarm;  // picture number -> frame
    int sequence = 0;
    std::vector<uint8_t> out(kFrameBgrBytes);
    // Five frames a second, each checked at once; the first of each second is the one a ring
    // keeps.
    auto second = [&](int64_t at, uint8_t luma) {
        clock.now = kStart + at;
        std::vector<uint8_t> first;
        for (int k = 0; k < 5; ++k) {
            const std::vector<uint8_t> frame = Yuy2Frame(luma, ++sequence);
            held.OnFrame(frame.data(), static_cast<uint32_t>(frame.size()));
            EXPECT_EQ(slot.Take(out.data()), kFrameYuy2Bytes);
            EXPECT_EQ(std::memcmp(out.data(), frame.data(), kFrameYuy2Bytes), 0)
                << "frame " << sequence << " did not reach the frame slot";
            if (k == 0) {
                first = frame;
            }
        }
        return first;
    };
    for (int64_t s = 1; s <= 6; ++s) {
        firstAlarm[static_cast<int>(s - 1)] = second(s, 60);
    }
    firstAlarm[6] = second(7, 200);  // kept as the seventh, then the change is seen
    ASSERT_TRUE(held.AlarmActive());
    const std::string firstFolder = held.RecordFolder();
    for (int64_t s = 8; s <= 17; ++s) {
        firstAlarm[static_cast<int>(10 + s - 8)] = second(s, 200);
    }
    second(18, 200);  // the write-out is handed over
    EXPECT_FALSE(held.AlarmActive());
    gate.WaitForSomeone();

    // The writer is held: frames go on as ever.
    for (int64_t s = 19; s <= 24; ++s) {
        second(s, 200);
        EXPECT_EQ(held.PreAlarmCount(), static_cast<int>(s - 18)) << "second " << s;
    }
    // A second alarm, into a folder of its own, with its mailed pictures.
    host.mailboxConfigured = true;
    clock.local.second = 30;
    const std::vector<uint8_t> beforeChange = Yuy2Frame(200, sequence);
    clock.now = kStart + 25;
    const std::vector<uint8_t> change = Yuy2Frame(60, ++sequence);
    held.OnFrame(change.data(), static_cast<uint32_t>(change.size()));
    ASSERT_TRUE(held.AlarmActive());
    const std::string secondFolder = held.RecordFolder();
    ASSERT_NE(secondFolder, firstFolder);
    for (int64_t s = 26; s <= 28; ++s) {
        second(s, 60);
    }
    EXPECT_FALSE(fs::exists(firstFolder + "10.jpg")) << "the writer was held all along";

    gate.Open();
    held.FinishPictures();
    const std::string reference = programDirectory + "reference/";
    fs::create_directories(reference);
    for (int number = 0; number <= 19; ++number) {
        SCOPED_TRACE(number);
        const auto frame = firstAlarm.find(number);
        ASSERT_EQ(fs::exists(PicturePath(number, firstFolder)), frame != firstAlarm.end());
        if (frame != firstAlarm.end()) {
            EXPECT_EQ(FileBytes(PicturePath(number, firstFolder)),
                      ExpectedPicture(frame->second, reference));
        }
    }
    EXPECT_EQ(FileBytes(PicturePath(101, secondFolder)), ExpectedPicture(beforeChange, reference));
    EXPECT_EQ(FileBytes(PicturePath(102, secondFolder)), ExpectedPicture(change, reference));
    EXPECT_EQ(host.uploads, std::vector<std::string>{secondFolder})
        << "the upload starts once its pictures are written";
}

// A batch whose check before answers no writes nothing; short frames are black where nothing
// arrived; Stop writes what was handed over before it ends.
TEST(PictureWriterTest, WritesEachBatchInTurnAndStopLosesNothing) {
    struct Written {
        int number;
        std::string folder;
        std::vector<uint8_t> pixels;
    };
    std::vector<Written> written;  // writer thread, read after Stop
    PictureWriter writer([&](int number, const std::string& folder, const uint8_t* pixels, bool) {
        written.push_back({number, folder, std::vector<uint8_t>(pixels, pixels + kFrameBgrBytes)});
        return true;
    });
    ASSERT_TRUE(writer.Start(kFrameBgrBytes));
    std::vector<bool> told;
    const std::vector<uint8_t> grey(kFrameBgrBytes, 90);
    const std::vector<uint8_t> part(1056, 200);  // two rows

    PictureWriter::Batch refused;
    refused.folder = "/refused/";
    refused.before = [] { return false; };
    refused.after = [&told](bool done) { told.push_back(done); };
    const PictureWriter::Picture one[] = {{1, grey.data(), kFrameBgrBytes}};
    writer.Submit(std::move(refused), one);

    PictureWriter::Batch kept;
    kept.folder = "/kept/";
    kept.after = [&told](bool done) { told.push_back(done); };
    const PictureWriter::Picture three[] = {
        {10, grey.data(), kFrameBgrBytes}, {11, part.data(), 1056}, {12, nullptr, 0}};
    writer.Submit(std::move(kept), three);
    writer.Stop();
    writer.Stop();

    EXPECT_EQ(told, (std::vector<bool>{false, true}));
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0].number, 10);
    EXPECT_EQ(written[0].folder, "/kept/");
    EXPECT_EQ(written[0].pixels, grey);
    EXPECT_EQ(written[1].number, 11);
    EXPECT_EQ(written[1].pixels[1055], 200);
    EXPECT_EQ(written[1].pixels[1056], 0) << "black below what arrived";
    EXPECT_EQ(written[1].pixels.back(), 0);
    EXPECT_EQ(written[2].pixels, std::vector<uint8_t>(kFrameBgrBytes, 0));

    // Stopped, it takes nothing more.
    writer.Submit(PictureWriter::Batch{}, one);
    EXPECT_EQ(written.size(), 3u);
}

// When an earlier hand-over still holds every buffer, the next waits for the writer to free
// one, and its pictures come after the earlier ones.
TEST(PictureWriterTest, AHandOverWaitsForBuffersTheWriterStillHolds) {
    Gate gate;
    std::atomic<int> saved{0};
    std::vector<int> order;
    PictureWriter writer([&](int number, const std::string&, const uint8_t*, bool) {
        gate.Pass();
        order.push_back(number);
        saved.fetch_add(1);
        return true;
    });
    ASSERT_TRUE(writer.Start(kFrameYuy2Bytes));
    const std::vector<uint8_t> frame(kFrameYuy2Bytes, 100);
    std::vector<PictureWriter::Picture> all;
    all.reserve(PictureWriter::kMostPictures);
    for (int i = 0; i < PictureWriter::kMostPictures; ++i) {
        all.push_back({i, frame.data(), kFrameYuy2Bytes});
    }
    PictureWriter::Batch first;
    first.yuy2 = true;
    writer.Submit(std::move(first), all);
    gate.WaitForSomeone();

    int savedWhenHandedOver = -1;
    std::thread late([&] {
        PictureWriter::Batch second;
        second.yuy2 = true;
        const PictureWriter::Picture one[] = {{500, frame.data(), kFrameYuy2Bytes}};
        writer.Submit(std::move(second), one);
        savedWhenHandedOver = saved.load();
    });
    gate.Open();
    late.join();
    writer.Finish();
    EXPECT_GE(savedWhenHandedOver, 1) << "handed over before any buffer was free";
    ASSERT_EQ(order.size(), size_t(PictureWriter::kMostPictures + 1));
    EXPECT_EQ(order.back(), 500);
    writer.Stop();
}

}  // namespace
