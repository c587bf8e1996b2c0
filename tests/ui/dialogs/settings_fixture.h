// A host that records what the settings dialog asks of the main window, message boxes that
// record their texts, and a clean configuration in a temporary working directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QString>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "support/temp_folder.h"
#include "ui/desktop/message_box.h"
#include "ui/dialogs/settings_dialog.h"

// Types text as key presses, one character (code point) at a time, so that the widget's
// validator sees every step; works for characters that have no key of their own.
inline void TypeText(QWidget* widget, const QString& text) {
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype length = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QString character = text.mid(i, length);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, character);
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, character);
        QApplication::sendEvent(widget, &release);
        i += length;
    }
}

struct RecordingHost : SettingsHost {
    std::vector<int> snapshotCalls;
    bool autoStart = false;
    // What enabling and disabling do to autoStart; a refused change leaves it.
    bool changeAllowed = true;
    int enableCalls = 0;
    int disableCalls = 0;
    int refreshCalls = 0;
    int passwordChanges = 0;  // ViewPasswordChanged calls
    std::vector<std::string> uploads;
    bool uploadResult = true;

    void SetSnapshotEnabled(bool enabled) override { snapshotCalls.push_back(enabled); }
    bool IsAutoStartEnabled() override { return autoStart; }
    void EnableAutoStart() override {
        ++enableCalls;
        if (changeAllowed) {
            autoStart = true;
        }
    }
    void DisableAutoStart() override {
        ++disableCalls;
        if (changeAllowed) {
            autoStart = false;
        }
    }
    void RefreshStatusPanel() override { ++refreshCalls; }
    // What the password is when the host hears of the change: already the new one, and saved.
    void ViewPasswordChanged() override {
        ++passwordChanges;
        passwordAtChange = appConfig.viewPassword;
    }
    std::string passwordAtChange;
    bool SendAlarmUpload(const std::string& gbkMailbox) override {
        uploads.push_back(gbkMailbox);
        return uploadResult;
    }
};

class SettingsTest : public testing::Test {
  protected:
    void SetUp() override {
        char buffer[PATH_MAX];
        ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
        oldDirectory = buffer;
        directory = temp.Path().string();
        ASSERT_FALSE(directory.empty());
        ASSERT_EQ(chdir(directory.c_str()), 0);
        appConfig = DefaultConfig();
        SetMessagePresenter(
            [this](QWidget*, const QString& text) { messages.push_back(text.toStdString()); });
    }
    void TearDown() override {
        SetMessagePresenter({});
        appConfig = AppConfig{};
        EXPECT_EQ(chdir(oldDirectory.c_str()), 0);
    }

    bool ConfigFileExists() const {
        return std::filesystem::exists(std::filesystem::path(directory) / kConfigFileName);
    }

    TempFolder temp;
    std::string oldDirectory;
    std::string directory;
    std::vector<std::string> messages;
    RecordingHost host;
};
