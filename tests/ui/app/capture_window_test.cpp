#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <vector>

#include "alarm/status_line.h"
#include "config/app_config.h"
#include "relay/relay_session.h"
#include "support/pump_events.h"
#include "support/temp_folder.h"
#include "ui/app/main_window.h"
#include "ui/app/preview_widget.h"
#include "ui/desktop/message_box.h"
#include "ui/desktop/power_off.h"
#include "ui/templates/dialog_static.h"

namespace {

// A window with a camera (a raw YUY2 file) and a relay address where nobody listens.
class CaptureWindowTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        previousFolder = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(folder.path().string())));
        QFile file(QString::fromStdString((folder / "frames.yuy2").string()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray frames(static_cast<qsizetype>(kFrameYuy2Bytes) * 3, char(0x80));
        for (qsizetype i = 0; i < frames.size(); i += 2) {
            frames[i] = char(200);  // bright luma
        }
        file.write(frames);
        file.close();
        setenv("OSTAVEL_CAMERA", ("file:" + file.fileName().toStdString()).c_str(), 1);
        setenv("OSTAVEL_RELAY_HOST", "127.0.0.1", 1);
        setenv("OSTAVEL_RELAY_PORT", "1", 1);
        SetMessagePresenter([this](QWidget*, const QString& text) { messages.append(text); });
        SetPowerOffFunction([] { return false; });
        appConfig = AppConfig{};
        statusLine.Set("");
    }
    void TearDown() override {
        SetMessagePresenter({});
        SetPowerOffFunction({});
        QDir::setCurrent(previousFolder);
        setenv("OSTAVEL_CAMERA", "none", 1);
    }
    QString ConfigPath() const {
        return QString::fromStdString((folder / kConfigFileName).string());
    }

    TempFolder folder;
    QString previousFolder;
    QStringList messages;
};

TEST_F(CaptureWindowTest, StartsCaptureAndRelayAndCleansUpTwice) {
    MainWindow window(ReadRunOptions());
    ASSERT_TRUE(window.Initialize());
    window.show();
    EXPECT_TRUE(messages.isEmpty()) << messages.join(QStringLiteral("|")).toStdString();
    EXPECT_EQ(window.deviceOpen(), 1);
    EXPECT_EQ(window.captureRunning(), 1);
    EXPECT_TRUE(window.BuffersAllocated());
    EXPECT_TRUE(window.RelayRunning());
    EXPECT_FALSE(window.controls().Control(MainWindowControl::StatusLine)->isHidden());
    // Smart snapshot of the default configuration is on at capture start.
    EXPECT_TRUE(window.SnapshotEnabled());
    const QString relayLine = window.controls().Static(MainWindowControl::RelayLine)->text();
    EXPECT_TRUE(relayLine == QStringLiteral("正在连接服务器...") ||
                relayLine == QStringLiteral("登陆服务器失败，请检查网络"))
        << relayLine.toStdString();
    // Frames reach the preview through the queued repaint.
    ASSERT_TRUE(ProcessEventsUntil(
        [&] { return qRed(window.preview()->CurrentImage().pixel(10, 10)) > 100; }));
    // Nobody listens: the refused login shows, and the status line follows the rule.
    ASSERT_TRUE(ProcessEventsUntil([&] {
        return window.controls().Static(MainWindowControl::RelayLine)->text() ==
               QStringLiteral("登陆服务器失败，请检查网络");
    }));
    EXPECT_EQ(window.controls().Static(MainWindowControl::StatusLine)->text(),
              QStringLiteral("采集中, 目前没有连接服务器，无法远程观看"));

    window.CleanUp();
    EXPECT_FALSE(window.BuffersAllocated());
    EXPECT_FALSE(window.RelayRunning());
    EXPECT_TRUE(window.preview()->released());
    ASSERT_TRUE(QFile::exists(ConfigPath()));
    QFile::remove(ConfigPath());
    window.CleanUp();  // only writes the configuration again
    EXPECT_TRUE(QFile::exists(ConfigPath()));
    EXPECT_EQ(window.SendAlarmUpload("a@b.c"), 0);
    window.close();
    EXPECT_TRUE(window.closed());
}

TEST_F(CaptureWindowTest, RemoteShutdownRefusedLeavesTheWindowOpenAndStopped) {
    MainWindow window(ReadRunOptions());
    ASSERT_TRUE(window.Initialize());
    window.show();
    const RelayEvent event{ShutdownOrdered, 0};
    EXPECT_FALSE(window.HandleRelayEvent(event));
    EXPECT_FALSE(window.closed());
    EXPECT_FALSE(window.RelayRunning());
    EXPECT_FALSE(window.BuffersAllocated());
    QFile::remove(ConfigPath());
    window.close();
    EXPECT_TRUE(QFile::exists(ConfigPath()));
}

}  // namespace
