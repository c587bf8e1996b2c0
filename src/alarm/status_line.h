#pragma once

#include <mutex>
#include <string>

// A text written on one thread and read on another. The lock makes sure a reader never sees a
// text while it is being replaced; readers get their own copy.
class SharedText {
  public:
    std::string Get() const;
    void Set(std::string text);

  private:
    mutable std::mutex lock_;
    std::string text_;
};

// The resting text of the status line: built by the UI thread from relay events, shown again
// when an alarm ends.
extern SharedText statusLine;
