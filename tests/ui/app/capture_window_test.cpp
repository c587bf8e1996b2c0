#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <vector>

#include "alarm/status_line.h"
#include "config/app_config.h"
#include "link/relay_session.h"
#include "support/pump_events.h"
#include "support/temp_folder.h"
#include "ui/app/main_window.h"
#include "ui/app/preview_widget.h"
#include "ui/desktop/message_box.h"
#include "ui/desktop/power_off.h"
#include "ui/templates/dialog_static.h"
#include "window_folder_test.h"

namespace {

// A window with a camera (a raw YUY2 file) and a relay address where nobody listens.
class CaptureWindowTest : public WindowFolderTest {
  protected:
    void SetUp() override {
        WindowFolderTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        QFile file(QString::fromStdString((folder / "frames.yuy2").string()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray frames(static_cast<qsizetype>(kFrameYuy2Bytes) * 3, char(0x80));
        for (qsizetype i = 0; i < frames.size(); i += 2) {
            frames[i] = char(200);  // bright luma
        }
        file.write(frames);
        file.close();
        environment.Set("OSTAVEL_CAMERA", "file:" + file.fileName().toStdString());
        SetMessagePresenter([this](QWidget*, const QString& text) { messages.append(text); });
        SetPowerOffFunction([] { return PowerOffResult{false, "refused by the test"}; });
        appConfig = AppConfig{};
        statusLine.Set("");
    }
    void TearDown() override {
        SetMessagePresenter({});
        SetPowerOffFunction({});
        WindowFolderTest::TearDown();
    }
    QString ConfigPath() const {
        return QString::fromStdString((folder / kConfigFileName).string());
    }

    QStringList messages;
};

TEST_F(CaptureWindowTest, StartsCaptureAndRelayAndCleansUpTwice) {
    MainWindow window(ReadRunOptions());
    ASSERT_TRUE(window.Initialize());
    window.show();
    EXPECT_TRUE(messages.isEmpty()) << messages.join(QStringLiteral("|")).toStdString();
    EXPECT_EQ(window.DeviceOpen(), 1);
    EXPECT_EQ(window.CaptureRunning(), 1);
    EXPECT_TRUE(window.BuffersAllocated());
    EXPECT_TRUE(window.RelayRunning());
    EXPECT_FALSE(window.Controls().Control(MainWindowControl::StatusLine)->isHidden());
    // Smart snapshot of the default configuration is on at capture start.
    EXPECT_TRUE(window.SnapshotEnabled());
    const QString relayLine = window.Controls().Static(MainWindowControl::RelayLine)->Text();
    EXPECT_TRUE(relayLine == QStringLiteral("正在连接服务器...") ||
                relayLine == QStringLiteral("登陆服务器失败，请检查网络"))
        << relayLine.toStdString();
    // Frames reach the preview through the queued repaint.
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return qRed(window.Preview()->CurrentImage().pixel(10, 10)) > 100; }));
    // Nobody listens: the refused login shows, and the status line follows the rule.
    ASSERT_TRUE(ProcessEventsUntil([&] {
        return window.Controls().Static(MainWindowControl::RelayLine)->Text() ==
               QStringLiteral("登陆服务器失败，请检查网络");
    }));
    EXPECT_EQ(window.Controls().Static(MainWindowControl::StatusLine)->Text(),
              QStringLiteral("采集中, 目前没有连接服务器，无法远程观看"));

    window.CleanUp();
    EXPECT_FALSE(window.BuffersAllocated());
    EXPECT_FALSE(window.RelayRunning());
    EXPECT_TRUE(window.Preview()->Released());
    ASSERT_TRUE(QFile::exists(ConfigPath()));
    QFile::remove(ConfigPath());
    window.CleanUp();  // only writes the configuration again
    EXPECT_TRUE(QFile::exists(ConfigPath()));
    EXPECT_EQ(window.SendAlarmUpload("a@b.c"), 0);
    window.close();
    EXPECT_TRUE(window.Closed());
}

// A clock that lets a minute of frames pass in a moment: each frame's wait takes a real
// millisecond, and the clock moves on to its deadline.
class QuickCaptureClock : public CaptureClock {
  public:
    int64_t NowUs() override { return now_.load(); }
    bool SleepUntil(int64_t deadlineUs, std::stop_token stop) override {
        std::mutex mutex;
        std::condition_variable_any wakeUp;
        std::unique_lock lock(mutex);
        wakeUp.wait_for(lock, stop, std::chrono::milliseconds(1), [] { return false; });
        int64_t current = now_.load();
        while (current < deadlineUs && !now_.compare_exchange_weak(current, deadlineUs)) {
        }
        return !stop.stop_requested();
    }

  private:
    std::atomic<int64_t> now_{1000000};
};

// The camera's report goes over the status line and leaves it again: a file camera whose two
// frames are the same is a frozen picture after a minute; once they differ the line shows
// again what the relay events made of it.
TEST_F(CaptureWindowTest, AFrozenPictureIsReportedOnTheStatusLineUntilItMovesAgain) {
    const std::string path = (folder / "frames.yuy2").string();
    std::vector<char> frames(static_cast<size_t>(kFrameYuy2Bytes) * 2, char(0x80));
    for (size_t i = 0; i < frames.size(); i += 2) {
        frames[i] = char(120);
    }
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(frames.data(), static_cast<std::streamsize>(frames.size()));
    }
    MainWindow window(ReadRunOptions());
    window.UseCaptureClock(std::make_shared<QuickCaptureClock>());
    ASSERT_TRUE(window.Initialize());
    window.show();
    DialogStatic* line = window.Controls().Static(MainWindowControl::StatusLine);
    const QString noServer = QStringLiteral("采集中, 目前没有连接服务器，无法远程观看");
    ASSERT_TRUE(ProcessEventsUntil([&] {
        return line->Text() == QStringLiteral("摄像头画面静止不动，请检查摄像头");
    })) << line->Text().toStdString();
    // Relay events meanwhile change the text under the report, not the report.
    ASSERT_TRUE(ProcessEventsUntil([&] {
        return window.Controls().Static(MainWindowControl::RelayLine)->Text() ==
               QStringLiteral("登陆服务器失败，请检查网络");
    }));
    EXPECT_EQ(line->Text(), QStringLiteral("摄像头画面静止不动，请检查摄像头"));

    // The second frame becomes a little brighter, in place: the picture moves again.
    {
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(kFrameYuy2Bytes));
        for (size_t i = 0; i < kFrameYuy2Bytes; i += 2) {
            file.put(char(122));
            file.put(char(0x80));
        }
    }
    ASSERT_TRUE(ProcessEventsUntil([&] { return line->Text() == noServer; }))
        << line->Text().toStdString();
    window.close();
}

// A power-off that logind refuses leaves no dead camera: after the clean-up for it, capture,
// its buffers, the preview and the relay link come back, and the status line says why.
TEST_F(CaptureWindowTest, RemoteShutdownRefusedSaysSoAndEverythingResumes) {
    MainWindow window(ReadRunOptions());
    ASSERT_TRUE(window.Initialize());
    window.show();
    ASSERT_TRUE(ProcessEventsUntil([&] { return window.Preview()->FramesConverted() > 0; }));
    QFile::remove(ConfigPath());
    const RelayEvent event{RelayEventCode::ShutdownOrdered, 0};
    EXPECT_FALSE(window.HandleRelayEvent(event));
    EXPECT_TRUE(QFile::exists(ConfigPath())) << "the clean-up before the power-off saves";
    EXPECT_FALSE(window.Closed());
    EXPECT_TRUE(window.RelayRunning());
    EXPECT_TRUE(window.BuffersAllocated());
    EXPECT_TRUE(window.CaptureRunning());
    EXPECT_FALSE(window.Preview()->Released());
    EXPECT_EQ(window.Controls().Static(MainWindowControl::StatusLine)->Text(),
              QStringLiteral("关机失败：refused by the test"));
    const long framesBefore = window.Preview()->FramesConverted();
    ASSERT_TRUE(ProcessEventsUntil([&] {
        return window.Preview()->FramesConverted() > framesBefore;
    })) << "the preview stays frozen";
    // The new link reports again: nobody listens on its port.
    ASSERT_TRUE(ProcessEventsUntil([&] {
        return window.Controls().Static(MainWindowControl::RelayLine)->Text() ==
               QStringLiteral("登陆服务器失败，请检查网络");
    }));
    // And it can still be closed in order, and ordered down again.
    EXPECT_FALSE(window.HandleRelayEvent(event));
    EXPECT_TRUE(window.RelayRunning());
    QFile::remove(ConfigPath());
    window.close();
    EXPECT_TRUE(QFile::exists(ConfigPath()));
    EXPECT_FALSE(window.RelayRunning());
}

}  // namespace
