// Shows the settings dialog on its own and saves a picture of it:
//   settings_screenshot OUT.png
#include <QApplication>
#include <QPixmap>
#include <QTimer>
#include <cstdio>

#include "config/app_config.h"
#include "ui/dialogs/settings_dialog.h"

namespace {

struct StillHost : SettingsHost {
    void SetSnapshotEnabled(bool) override {}
    bool IsAutoStartEnabled() override { return false; }
    void EnableAutoStart() override {}
    void DisableAutoStart() override {}
    void RefreshStatusPanel() override {}
    bool SendAlarmUpload(const std::string&) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    appConfig = DefaultConfig();
    appConfig.alarmMailbox = "13800000000@139.com";
    StillHost host;
    SettingsDialog dialog(host);
    dialog.show();
    int status = 1;
    QTimer::singleShot(800, [&] {
        status = dialog.grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
        dialog.reject();
    });
    dialog.exec();
    return status;
}
