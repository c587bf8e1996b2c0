#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "alarm/frame_pipeline.h"
#include "frames/frame_slot.h"
#include "platform/clock.h"
#include "support/temp_folder.h"

class FakeClock : public Clock {
  public:
    int64_t NowSeconds() const override { return now; }
    LocalDateTime LocalNow() const override { return local; }

    int64_t now = 1000;
    LocalDateTime local{2012, 10, 28, 12, 46, 5};
};

// Records what the pipeline asked of the main window.
class FakeHost : public FramePipelineHost {
  public:
    void ShowStatusText(const std::string& text) override { texts.push_back(text); }
    void ShowStatusLine() override { ++statusLineShown; }
    void StartAlarmUpload(const std::string& recordFolder) override {
        uploads.push_back(recordFolder);
    }
    // An earlier upload ends by deleting its two pictures, as the real one does.
    void EndAlarmUpload() override {
        for (const std::string& folder : uploads) {
            std::filesystem::remove(folder + "101.jpg");
            std::filesystem::remove(folder + "102.jpg");
        }
        ++uploadsEnded;
    }
    bool IsRelayLoggedIn() const override { return loggedIn; }
    bool AlarmMailboxConfigured() const override { return mailboxConfigured; }

    std::vector<std::string> texts;
    std::vector<std::string> uploads;
    int uploadsEnded = 0;
    int statusLineShown = 0;
    bool loggedIn = false;
    bool mailboxConfigured = false;
};

// A pipeline over a fresh temporary program folder, a fake clock and its own frame slot. The
// clock starts at second 1000; Feed takes seconds since capture start.
class PipelineTest : public ::testing::Test {
  protected:
    static constexpr int64_t kStart = 1000;

    void SetUp() override;

    void Start(bool snapshotOn);
    // One frame at `second` seconds after capture start.
    void Feed(const std::vector<uint8_t>& frame, int64_t second);
    void Feed(const uint8_t* data, uint32_t length, int64_t second);

    // A 24-bit frame of one value, byte 0 optionally a marker that the difference hardly sees.
    static std::vector<uint8_t> Flat(uint8_t value, size_t length = kFrameBgrBytes);
    static std::vector<uint8_t> Marked(uint8_t value, uint8_t marker);

    bool PictureExists(const std::string& folder, int number) const;
    std::string RecordRoot() const { return programDirectory + "record/"; }

    TempFolder temp;
    FakeClock clock;
    FakeHost host;
    FrameSlot slot;
    FramePipeline pipeline{host, clock, slot};
    std::string programDirectory;
};
