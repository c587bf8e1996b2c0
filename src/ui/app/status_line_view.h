#pragma once

#include <QString>
#include <functional>

// What the status line (control 1008) shows. Relay, viewer and alarm texts replace one
// another in the order they come; the last one stays. A camera report (no picture, a still
// or a black picture) goes over whatever is there and stays until the camera is well again;
// the line then shows the latest text it was given meanwhile, or else the one it had before.
// The report wins over an alarm text too: while the camera is blind an alarm text would
// promise pictures that are not being taken. UI thread only.
class StatusLineView {
  public:
    explicit StatusLineView(std::function<void(const QString&)> show);

    void SetText(const QString& text);
    // An empty report clears it.
    void SetCameraReport(const QString& report);

    // What the line shows now.
    const QString& Shown() const { return shown_; }
    // The latest text given, under a report if there is one.
    const QString& Text() const { return text_; }

  private:
    void Show();

    std::function<void(const QString&)> show_;
    QString text_;
    QString report_;
    QString shown_;
};
