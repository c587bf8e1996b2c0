/*
 * Keeps the latest text and the camera report apart, so that the text shows again as soon as the
 * report is emptied.
 */
#include "ui/app/status_line_view.h"

#include <utility>

StatusLineView::StatusLineView(std::function<void(const QString&)> show) : show_(std::move(show)) {}

void StatusLineView::SetText(const QString& text) {
    text_ = text;
    Show();
}

void StatusLineView::SetCameraReport(const QString& report) {
    report_ = report;
    Show();
}

void StatusLineView::Show() {
    shown_ = report_.isEmpty() ? text_ : report_;
    if (show_) {
        show_(shown_);
    }
}
