#pragma once

class MainWindow;

// Qt's X11 platform ends the process with exit(1) when the connection to the X server breaks
// (the session ended, the server died): no signal, no close event, no aboutToQuit. While one
// of these guards lives, that exit first closes the main window in order: the settings are
// saved, capture stops, the relay hears the camera leave and every thread is joined. Qt calls
// exit on the UI thread, inside the event loop; an exit from any other thread is left alone.
class DisplayLossGuard {
  public:
    explicit DisplayLossGuard(MainWindow& window);
    ~DisplayLossGuard();
    DisplayLossGuard(const DisplayLossGuard&) = delete;
    DisplayLossGuard& operator=(const DisplayLossGuard&) = delete;
};
