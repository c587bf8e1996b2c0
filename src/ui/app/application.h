#pragma once

#include <QApplication>

#include "platform/run_options.h"

// The application: runs the main window as a modal dialog and ends when it closes. SIGTERM,
// SIGINT and SIGHUP close it orderly, also while a message box or the About box is up.
class Application {
  public:
    // options: the environment's and the command line's, read before this needs a display.
    Application(int& argc, char** argv, RunOptions options);
    int Run();

    // Closes every modal box above the main window, then the main window itself.
    static void CloseForTermination();

  private:
    QApplication application_;
    const RunOptions options_;
};

// The program file's name without its extension.
QString ApplicationNameFromPath(const QString& programPath);
