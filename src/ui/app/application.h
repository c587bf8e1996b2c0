#pragma once

#include <QApplication>

// The application: runs the main window as a modal dialog and ends when it closes.
// SIGTERM, SIGINT and SIGHUP close it orderly, also while a message box or the About box is
// up. OSTAVEL_STARTUP_TIMING=1 prints the time from process start to the window shown on
// standard error; OSTAVEL_QUIT_AFTER_SHOW=1 closes the window right after, for measuring.
class Application {
  public:
    Application(int& argc, char** argv);
    int Run();

    // Closes every modal box above the main window, then the main window itself.
    static void CloseForTermination();

  private:
    QApplication application_;
};

// The program file's name without its extension.
QString ApplicationNameFromPath(const QString& programPath);
