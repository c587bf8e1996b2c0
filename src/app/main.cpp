#include <QApplication>
#include <QFileInfo>

#include "config/app_config.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    LoadConfig();
    SaveConfig();
    return 0;
}
