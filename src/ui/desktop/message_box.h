#pragma once

#include <QString>
#include <functional>

class QWidget;

// The one message box of the program: one button "确定" (OK), the program's name
// (kApplicationDisplayName) as caption.
// Tests replace the presenter to record the texts instead of showing a modal box.
void ShowMessage(QWidget* parent, const QString& text);

using MessagePresenter = std::function<void(QWidget* parent, const QString& text)>;
// Installs a replacement; an empty function restores the real message box.
void SetMessagePresenter(MessagePresenter presenter);
