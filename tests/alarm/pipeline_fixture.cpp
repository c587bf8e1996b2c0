#include "pipeline_fixture.h"

#include <cstdio>
#include <cstdlib>

#include "media/jpeg_file.h"

void PipelineTest::SetUp() {
    ASSERT_FALSE(temp.Path().empty());
    programDirectory = temp.WithSlash();
    clock.now = kStart;
    ASSERT_TRUE(pipeline.AllocateBuffers());
    pipeline.SetProgramDirectory(programDirectory);
}

void PipelineTest::Start(bool snapshotOn) {
    clock.now = kStart;
    pipeline.ResetForCapture(snapshotOn);
}

void PipelineTest::Feed(const std::vector<uint8_t>& frame, int64_t second) {
    Feed(frame.data(), static_cast<uint32_t>(frame.size()), second);
}

void PipelineTest::Feed(const uint8_t* data, uint32_t length, int64_t second) {
    clock.now = kStart + second;
    pipeline.OnFrame(data, length);
    // The pictures are written on the writer's thread; the checks look at them after each
    // frame, as if they were written in the frame's time.
    pipeline.FinishPictures();
}

std::vector<uint8_t> PipelineTest::Flat(uint8_t value, size_t length) {
    return std::vector<uint8_t>(length, value);
}

std::vector<uint8_t> PipelineTest::Marked(uint8_t value, uint8_t marker) {
    std::vector<uint8_t> frame(kFrameBgrBytes, value);
    frame[0] = marker;
    return frame;
}

bool PipelineTest::PictureExists(const std::string& folder, int number) const {
    return std::filesystem::exists(PicturePath(number, folder));
}
