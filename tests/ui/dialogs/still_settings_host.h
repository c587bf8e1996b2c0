// A settings dialog's host that does nothing and has nothing switched on: for showing the
// dialog on its own.
#pragma once

#include <string>

#include "ui/dialogs/settings_dialog.h"

struct StillSettingsHost : SettingsHost {
    void SetSnapshotEnabled(bool) override {}
    bool IsAutoStartEnabled() override { return false; }
    void EnableAutoStart() override {}
    void DisableAutoStart() override {}
    void RefreshStatusPanel() override {}
    bool SendAlarmUpload(const std::string&) override { return false; }
};
