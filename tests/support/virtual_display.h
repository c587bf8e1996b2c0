// An X server of the test's own (Xvfb) on a free display number, ended with the object.
#pragma once

#include <sys/types.h>

#include <string>

class VirtualDisplay {
  public:
    // screen: Xvfb's WIDTHxHEIGHTxDEPTH; dpi 0 leaves Xvfb's own resolution.
    explicit VirtualDisplay(const std::string& screen = "1280x1024x24", int dpi = 96);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool Started() const { return !name_.empty(); }
    // The DISPLAY value (":N"); empty when the server did not start.
    const std::string& Name() const { return name_; }
    // The server gone at once, as when a session ends or the server dies.
    void Kill();

  private:
    void Stop(int signalNumber);

    pid_t pid_ = -1;
    std::string name_;
};
