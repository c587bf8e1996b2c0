/*
 * Loads Qt's Chinese texts once and installs them in the application.
 */
#include "ui/desktop/qt_translation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "platform/log.h"

bool InstallQtChineseTranslation() {
    // Lives as long as the application: Qt keeps only a pointer to it.
    static QTranslator translator;
    // Runs on the first call only, so a failed load is logged once and not tried again; every
    // later call returns false without installing anything.
    static const bool loaded = [] {
        const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        if (!translator.load(QStringLiteral("qtbase_zh_CN"), folder)) {
            Log(LogLevel::Info, "start", "Qt's Chinese texts are not in %s; Qt's own stay English",
                folder.toLocal8Bit().constData());
            return false;
        }
        return true;
    }();
    return loaded && QCoreApplication::installTranslator(&translator);
}
