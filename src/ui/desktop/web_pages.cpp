/*
 * Builds the address of the relay's viewer page and chooses which help page to open. The viewer
 * address is the base from which the relay's help address is derived, so a custom viewerUrl moves
 * both.
 */
#include "ui/desktop/web_pages.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrlQuery>

namespace {

constexpr char kHelpFile[] = "ostavel/help/help.html";

}  // namespace

QString ViewerPageUrl(const RunOptions& options) {
    if (!options.viewerUrl.empty()) {
        return QString::fromStdString(options.viewerUrl);
    }
    QString host = QString::fromStdString(options.relayHost);
    // An IPv6 address is written in brackets in an address.
    if (host.contains(QLatin1Char(':'))) {
        host = QLatin1Char('[') + host + QLatin1Char(']');
    }
    return QStringLiteral("http://%1:%2/").arg(host).arg(kDefaultViewerPort);
}

QUrl RelayHelpPageUrl(const QString& viewerPage, UiLanguage language) {
    QUrl base(viewerPage);
    // "https://host/camera" names the folder the viewer is in, as "https://host/camera/" does.
    if (!base.path().endsWith(QLatin1Char('/'))) {
        base.setPath(base.path() + QLatin1Char('/'));
    }
    // Resolving replaces what follows the last slash, hence the slash added above: "/camera/"
    // gives "/camera/help", while "/camera" would give "/help".
    QUrl help = base.resolved(QUrl(QStringLiteral("help")));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("lang"), language == UiLanguage::English
                                                   ? QStringLiteral("en")
                                                   : QStringLiteral("zh"));
    help.setQuery(query);
    return help;
}

QString InstalledHelpPage(const std::string& programDirectory) {
    if (!programDirectory.empty()) {
        const QString besideProgram =
            QDir(QString::fromLocal8Bit(programDirectory.c_str()))
                .absoluteFilePath(QStringLiteral("../share/") + QLatin1String(kHelpFile));
        if (QFileInfo(besideProgram).isFile()) {
            // For /usr/bin the path tested is /usr/bin/../share/ostavel/help/help.html; cleanPath
            // turns it into /usr/share/ostavel/help/help.html.
            return QDir::cleanPath(besideProgram);
        }
    }
    return QStandardPaths::locate(QStandardPaths::GenericDataLocation, QLatin1String(kHelpFile));
}

QUrl HelpPageUrl(const QString& viewerPage, bool relayLoggedIn, const QString& installedPage,
                 UiLanguage language) {
    // An empty installedPage means none was found, so the relay's address is returned even without
    // a login.
    if (!relayLoggedIn && !installedPage.isEmpty()) {
        return QUrl::fromLocalFile(installedPage);
    }
    return RelayHelpPageUrl(viewerPage, language);
}
