// The web pages the window names and opens: the phone page of the relay in use (the relay's web
// viewer) and the help page, which the relay serves at /help and the package installs.
#pragma once

#include <QString>
#include <QUrl>
#include <string>

#include "platform/run_options.h"
#include "ui/desktop/ui_language.h"

// Where the relay's web viewer listens unless told otherwise (ostavel-relay --http-port).
inline constexpr int kDefaultViewerPort = 8080;

// options.viewerUrl when it is set, else http://<relay host>:8080/.
QString ViewerPageUrl(const RunOptions& options);

// The relay's help page beside the phone page ("help" in its folder), in `language`.
QUrl RelayHelpPageUrl(const QString& viewerPage, UiLanguage language);

// The help page installed with the program: share/ostavel/help/help.html beside the folder the
// program is in (/usr/bin -> /usr/share/...), else under the data folders (XDG_DATA_HOME,
// XDG_DATA_DIRS). Empty when there is none.
QString InstalledHelpPage(const std::string& programDirectory);

// The help page to open: the relay's while the camera is logged in to it; otherwise the
// installed one, and the relay's where none is installed.
QUrl HelpPageUrl(const QString& viewerPage, bool relayLoggedIn, const QString& installedPage,
                 UiLanguage language);
