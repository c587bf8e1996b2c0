#pragma once

#include <QFont>
#include <QRect>
#include <QSize>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "ui/templates/dialog_templates.h"

class QButtonGroup;
class QDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QWidget;
class GroupBox;
class DialogStatic;

// The horizontal and vertical base units of a template font at 96 DPI, as the dialog
// manager these templates were made for measured them: one dialog unit is bx/4 pixels
// across and by/8 pixels down.
struct DialogBaseUnits {
    int x = 6;
    int y = 13;
};
DialogBaseUnits BaseUnitsForFont(std::string_view face, int pointSize);

// Dialog units to pixels: each edge is converted and rounded on its own, so widths are the
// differences of rounded edges. scale is the screen's scale factor (1 at 96 DPI).
int DialogUnitsToPixelsX(int units, DialogBaseUnits base, double scale);
int DialogUnitsToPixelsY(int units, DialogBaseUnits base, double scale);
QRect DialogRectToPixels(const DialogRect& rect, DialogBaseUnits base, double scale);

// Texts of all dialogs are drawn in this CJK font, at the template's point size.
QFont DialogFont(const DialogTemplate& dialogTemplate);

// A text of the templates or the resources (UTF-8) in the window's language.
QString TranslatedTemplateText(std::string_view text);

struct DialogBuildOptions {
    // Group boxes with these IDs are created as the self-drawn GroupBox.
    std::set<int> selfDrawnGroupBoxIds;
    // Creates a control the dialog wants to be of its own class; nullptr leaves it to the
    // builder. Geometry, font and text are still set by the builder.
    std::function<QWidget*(const ControlTemplate& control, QWidget* parent)> createControl;
    // 0: the scale factor of the dialog's screen.
    double scale = 0;
};

// The widgets of one dialog, built from its template by absolute geometry (no layouts: the
// window may be resized, nothing moves), looked up by control ID.
class DialogControls {
  public:
    // Sets caption, font, window flags and client size of the dialog and creates every
    // control as its child, in tab order. Buttons kOkButtonId and kCancelButtonId end the dialog
    // through accept() and reject(), so a dialog that overrides those handles its commands there.
    void Build(QDialog* dialog, const DialogTemplate& dialogTemplate,
               const DialogBuildOptions& options = {});

    QWidget* Control(int id) const;
    DialogStatic* Static(int id) const;
    QPushButton* Button(int id) const;
    QLineEdit* Edit(int id) const;
    QRadioButton* Radio(int id) const;
    QGroupBox* AnyGroupBox(int id) const;
    GroupBox* SelfDrawnGroupBox(int id) const;

    // All controls in template order, with and without ID.
    const std::vector<QWidget*>& InOrder() const { return inOrder_; }
    const DialogTemplate* Template() const { return template_; }
    DialogBaseUnits BaseUnits() const { return baseUnits_; }
    double Scale() const { return scale_; }
    QRect ToPixels(const DialogRect& rect) const;
    QSize ClientSize() const;

  private:
    QWidget* CreateControl(const ControlTemplate& control, QDialog* dialog,
                           const DialogBuildOptions& options, QButtonGroup*& radioGroup);

    const DialogTemplate* template_ = nullptr;
    DialogBaseUnits baseUnits_;
    double scale_ = 1;
    std::vector<QWidget*> inOrder_;
    std::map<int, QWidget*> byId_;
};
