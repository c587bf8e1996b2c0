// Shows the settings dialog on its own and saves a picture of it:
//   settings_screenshot OUT.png
#include <QApplication>
#include <QPixmap>
#include <QTimer>
#include <cstdio>

#include "config/app_config.h"
#include "still_settings_host.h"
#include "ui/dialogs/settings_dialog.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        (void)std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    appConfig = DefaultConfig();
    appConfig.alarmMailbox = "13800000000@139.com";
    StillSettingsHost host;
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
