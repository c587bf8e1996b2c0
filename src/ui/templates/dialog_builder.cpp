/*
 * Turns a dialog template, measured in dialog units, into Qt widgets on a QDialog. Build fixes the
 * base units and scale first, because every later conversion uses them, then sets up the window
 * and creates the controls in template order. The dialog owns the widgets; DialogControls keeps
 * pointers, in order and by id. The typed lookups at the end are how dialogs such as
 * SettingsDialog reach their controls afterwards.
 */
#include "ui/templates/dialog_builder.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QDialog>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <cmath>
#include <string>

#include "ui/controls/group_box.h"
#include "ui/controls/plain_group_box.h"
#include "ui/desktop/gbk_text.h"
#include "ui/templates/app_icon.h"
#include "ui/templates/dialog_edit.h"
#include "ui/templates/dialog_static.h"

namespace {

constexpr char kDialogFontFamily[] = "Noto Sans CJK SC";
constexpr int kIconPixels = 32;

// Multiplies everything before the one division and rounds once, halves away from zero: 7 units
// with base 6 and divisor 4 at scale 1 are 10.5, so 11 pixels.
int ScaledMulDiv(int units, int base, int divisor, double scale) {
    return static_cast<int>(std::lround(units * base * scale / divisor));
}

// The widget's own screen comes first, then the primary one. 96 dpi counts as scale 1, so 120 dpi
// gives 1.25; no screen or a dpi of zero gives 1.
double ScreenScale(const QWidget* widget) {
    const QScreen* screen = widget != nullptr ? widget->screen() : nullptr;
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen == nullptr) {
        return 1.0;
    }
    const double dpi = screen->logicalDotsPerInch();
    return dpi > 0 ? dpi / 96.0 : 1.0;
}

}  // namespace

// The two known fonts have fixed units. For others the size alone counts, not the face: 12 points
// give 9 and lround(19.5) = 20.
DialogBaseUnits BaseUnitsForFont(std::string_view face, int pointSize) {
    if (face == "宋体" && pointSize == 9) {
        return {6, 12};
    }
    if (face == "MS Shell Dlg" && pointSize == 8) {
        return {6, 13};
    }
    // Any other font: grow with the point size from the 8 point shell font.
    return {static_cast<int>(std::lround(6.0 * pointSize / 8)),
            static_cast<int>(std::lround(13.0 * pointSize / 8))};
}

// A horizontal dialog unit is a quarter of the base width, a vertical one an eighth of the base
// height.
int DialogUnitsToPixelsX(int units, DialogBaseUnits base, double scale) {
    return ScaledMulDiv(units, base.x, 4, scale);
}

int DialogUnitsToPixelsY(int units, DialogBaseUnits base, double scale) {
    return ScaledMulDiv(units, base.y, 8, scale);
}

// Converts the edges and takes the size as their difference, so controls that touch in the
// template touch in pixels. With base 6 and scale 1, x = 1 and width = 1 give edges 2 and 3, one
// pixel wide; the width converted alone would be 2 and overlap a neighbour starting at x = 2.
QRect DialogRectToPixels(const DialogRect& rect, DialogBaseUnits base, double scale) {
    const int left = DialogUnitsToPixelsX(rect.x, base, scale);
    const int top = DialogUnitsToPixelsY(rect.y, base, scale);
    const int right = DialogUnitsToPixelsX(rect.x + rect.width, base, scale);
    const int bottom = DialogUnitsToPixelsY(rect.y + rect.height, base, scale);
    return QRect(left, top, right - left, bottom - top);
}

// The template's face only affects the base units; the text is drawn in the family above, at 9
// points if the template names no size.
QFont DialogFont(const DialogTemplate& dialogTemplate) {
    QFont font(QString::fromLatin1(kDialogFontFamily));
    font.setPointSize(dialogTemplate.fontPointSize > 0 ? dialogTemplate.fontPointSize : 9);
    return font;
}

QString TranslatedTemplateText(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    // translate() needs a terminated string, which a string_view does not promise; the temporary
    // copy lives until the call returns.
    return QCoreApplication::translate(kDialogTemplateContext, std::string(text).c_str());
}

void DialogControls::Build(QDialog* dialog, const DialogTemplate& dialogTemplate,
                           const DialogBuildOptions& options) {
    // Only the address is kept, and ClientSize reads through it later, so the template must
    // outlive this object.
    template_ = &dialogTemplate;
    baseUnits_ = BaseUnitsForFont(dialogTemplate.fontFace, dialogTemplate.fontPointSize);
    // A positive options.scale overrides the screen, which makes the layout independent of the
    // display.
    scale_ = options.scale > 0 ? options.scale : ScreenScale(dialog);
    // Drops the pointers only; widgets from an earlier run would still belong to their dialog.
    inOrder_.clear();
    byId_.clear();

    Qt::WindowFlags flags = Qt::Dialog;
    if (dialogTemplate.style & DialogTaskbarButton) {
        flags = Qt::Window;
    }
    // Turns off the window system's default decorations, so that only the ones the template's
    // style asks for appear.
    flags |= Qt::CustomizeWindowHint;
    if (dialogTemplate.style & DialogCaption) {
        flags |= Qt::WindowTitleHint;
    }
    if (dialogTemplate.style & DialogSystemMenu) {
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    }
    if (dialogTemplate.style & DialogMinimizeBox) {
        flags |= Qt::WindowMinimizeButtonHint;
    }
    if (dialogTemplate.style & DialogMaximizeBox) {
        flags |= Qt::WindowMaximizeButtonHint;
    }
    // Changing the flags hides a window that is already shown, so Build belongs before the dialog
    // is shown.
    dialog->setWindowFlags(flags);
    dialog->setWindowTitle(TranslatedTemplateText(dialogTemplate.caption));
    dialog->setFont(DialogFont(dialogTemplate));
    const QSize size = ClientSize();
    if (dialogTemplate.style & DialogResizable) {
        dialog->resize(size);
    } else {
        dialog->setFixedSize(size);
    }

    // Carried from one CreateControl call to the next by reference, so consecutive radio buttons
    // can join the same group.
    QButtonGroup* radioGroup = nullptr;
    for (const ControlTemplate& control : dialogTemplate.controls) {
        QWidget* widget = CreateControl(control, dialog, options, radioGroup);
        inOrder_.push_back(widget);
        if (control.id != kNoControlId) {
            // Controls without an id are reachable only through inOrder_; if an id occurs twice,
            // the later control is the one found.
            byId_[control.id] = widget;
        }
    }
    // The first control of a template lies on top of the ones after it.
    for (QWidget* widget : inOrder_) {
        // lower() puts a widget beneath all its siblings: for A, B, C this leaves C at the bottom
        // and A on top, the reverse of Qt's order of creation.
        widget->lower();
    }
}

QWidget* DialogControls::CreateControl(const ControlTemplate& control, QDialog* dialog,
                                       const DialogBuildOptions& options,
                                       QButtonGroup*& radioGroup) {
    const QString text = TranslatedTemplateText(control.text);
    QRect geometry = ToPixels(control.rect);
    // The caller's factory goes first and may return null to leave a control to the switch below.
    // A widget it does supply skips that switch, so its OK or Cancel connection, styles and radio
    // group are the factory's business; only a DialogStatic still gets its text here.
    QWidget* widget = options.createControl ? options.createControl(control, dialog) : nullptr;
    if (widget == nullptr) {
        switch (control.kind) {
            case ControlKind::PushButton: {
                auto* button = new QPushButton(text, dialog);
                button->setAutoDefault(true);
                button->setDefault((control.style & StyleDefaultButton) != 0);
                if (control.id == kOkButtonId) {
                    // accept is virtual, so an override such as SettingsDialog::accept is what the
                    // click runs.
                    QObject::connect(button, &QPushButton::clicked, dialog, &QDialog::accept);
                } else if (control.id == kCancelButtonId) {
                    QObject::connect(button, &QPushButton::clicked, dialog, &QDialog::reject);
                }
                widget = button;
                break;
            }
            case ControlKind::GroupBox: {
                QGroupBox* box = nullptr;
                if (options.selfDrawnGroupBoxIds.count(control.id) != 0) {
                    box = new GroupBox(dialog);
                } else {
                    box = new PlainGroupBox(dialog);
                }
                box->setTitle(text);
                box->setFocusPolicy(Qt::NoFocus);
                // A group box only frames: clicks anywhere in it belong to the controls it
                // frames, which lie below it in the stacking order.
                box->setAttribute(Qt::WA_TransparentForMouseEvents);
                widget = box;
                break;
            }
            case ControlKind::Static: {
                auto* label = new DialogStatic(DialogStatic::Look::Text, dialog);
                label->SetText(text);
                label->SetSingleLine((control.style & StyleSimple) != 0);
                // One line is as high as the scaled base height: 12 at scale 1.25 gives 15 pixels.
                label->SetLinePitch(static_cast<int>(std::lround(baseUnits_.y * scale_)));
                widget = label;
                break;
            }
            case ControlKind::BlackRect:
                widget = new DialogStatic(DialogStatic::Look::BlackRect, dialog);
                break;
            case ControlKind::BlackFrame:
                widget = new DialogStatic(DialogStatic::Look::EtchedLine, dialog);
                break;
            case ControlKind::Icon: {
                auto* label = new QLabel(dialog);
                const int pixels = static_cast<int>(std::lround(kIconPixels * scale_));
                label->setPixmap(MainIcon().pixmap(pixels, pixels));
                label->setAttribute(Qt::WA_TransparentForMouseEvents);
                // An icon takes only its position from the template; its size is always 32 pixels
                // times the scale, 48 at 1.5.
                geometry.setSize(QSize(pixels, pixels));
                widget = label;
                break;
            }
            case ControlKind::Edit: {
                auto* edit = new DialogEdit(text, dialog);
                if (control.style & StylePassword) {
                    edit->setEchoMode(QLineEdit::Password);
                }
                edit->setReadOnly((control.style & StyleReadOnly) != 0);
                edit->setFrame((control.style & StyleBorder) != 0);
                edit->setTextMargins(0, 0, 0, 0);
                widget = edit;
                break;
            }
            case ControlKind::AutoRadio: {
                auto* radio = new QRadioButton(text, dialog);
                // A group starts at a radio marked StyleGroupStart or at the first radio after
                // another kind of control.
                if ((control.style & StyleGroupStart) || radioGroup == nullptr) {
                    radioGroup = new QButtonGroup(dialog);
                }
                // All radios share the dialog as parent, so exclusivity is left to the
                // QButtonGroup rather than to the parent.
                radio->setAutoExclusive(false);
                radioGroup->addButton(radio, control.id);
                widget = radio;
                break;
            }
        }
    } else if (auto* label = qobject_cast<DialogStatic*>(widget)) {
        label->SetText(text);
    }
    if (control.kind != ControlKind::AutoRadio) {
        // Any other control ends the run, even one made by the factory, so a later radio without
        // StyleGroupStart still opens a new group.
        radioGroup = nullptr;
    }
    widget->setGeometry(geometry);
    if (auto* box = qobject_cast<GroupBox*>(widget)) {
        // Comes after setGeometry, and also reaches a GroupBox made by the factory.
        box->TakeTitleAndFrame();
    }
    return widget;
}

QRect DialogControls::ToPixels(const DialogRect& rect) const {
    return DialogRectToPixels(rect, baseUnits_, scale_);
}

QSize DialogControls::ClientSize() const {
    // Before Build there is no template, and the size returned is an invalid QSize.
    if (template_ == nullptr) {
        return {};
    }
    return QSize(DialogUnitsToPixelsX(template_->width, baseUnits_, scale_),
                 DialogUnitsToPixelsY(template_->height, baseUnits_, scale_));
}

// Null for an unknown id and before Build. The typed lookups below pass that null on and also
// return null when the control is of another class, so a caller that dereferences the result
// relies on the template having that id with the right kind.
QWidget* DialogControls::Control(int id) const {
    auto found = byId_.find(id);
    return found != byId_.end() ? found->second : nullptr;
}

DialogStatic* DialogControls::Static(int id) const {
    return qobject_cast<DialogStatic*>(Control(id));
}

QPushButton* DialogControls::Button(int id) const {
    return qobject_cast<QPushButton*>(Control(id));
}

QLineEdit* DialogControls::Edit(int id) const {
    return qobject_cast<QLineEdit*>(Control(id));
}

QRadioButton* DialogControls::Radio(int id) const {
    return qobject_cast<QRadioButton*>(Control(id));
}

// Finds both kinds of group box, self-drawn and plain.
QGroupBox* DialogControls::AnyGroupBox(int id) const {
    return qobject_cast<QGroupBox*>(Control(id));
}

// Null for a plain box: the id must have been in selfDrawnGroupBoxIds when Build ran, or the
// factory must have made a GroupBox.
GroupBox* DialogControls::SelfDrawnGroupBox(int id) const {
    return qobject_cast<GroupBox*>(Control(id));
}
