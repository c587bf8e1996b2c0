#pragma once

#include <QApplication>

#include "platform/run_options.h"

// The application: runs the main window as a modal dialog and ends when it closes. SIGTERM,
// SIGINT and SIGHUP close it orderly, also while a message box or the About box is up.
class Application {
  public:
    // options: the environment's and the command line's, read before this needs a display.
    // activationSocket: where later starts in the same folder ask for the window; empty when
    // this run holds no instance lock.
    Application(int& argc, char** argv, RunOptions options, QString activationSocket);
    int Run();

    // Closes every modal box above the main window, then the main window itself.
    static void CloseForTermination();
    // Shows the main window again if it was minimised and brings it, and a message box or
    // dialog above it, to the front: what a later start in the same folder asks for.
    static void BringToFront();

  private:
    QApplication application_;
    const RunOptions options_;
    const QString activationSocket_;
};

// The program file's name without its extension.
QString ApplicationNameFromPath(const QString& programPath);
