/*
 * Checks the path from dialog template to finished Qt widgets in its stages: dialog units become
 * pixels, templates and their controls are found by id, and DialogControls builds them into a
 * QDialog. Each building test makes its own dialog and sets the scale to 1.0, so the expected
 * pixel numbers do not depend on the screen. The unit tests at the top fix the arithmetic which
 * the later geometry checks reuse through DialogRectToPixels. A failure there therefore tends to
 * show up again further down.
 */
#include "ui/templates/dialog_builder.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "ui/controls/group_box.h"
#include "ui/templates/dialog_static.h"
#include "ui/templates/dialog_templates.h"
#include "ui/templates/strings.h"

namespace {

// A horizontal dialog unit is a quarter of x and a vertical one an eighth of y. The 9 point font
// thus gives 1.5 px both ways, the 8 point one 1.5 px across and 13 / 8 = 1.625 px down.
TEST(DialogUnits, BaseUnitsOfTheTemplateFonts) {
    EXPECT_EQ(BaseUnitsForFont("宋体", 9).x, 6);
    EXPECT_EQ(BaseUnitsForFont("宋体", 9).y, 12);
    EXPECT_EQ(BaseUnitsForFont("MS Shell Dlg", 8).x, 6);
    EXPECT_EQ(BaseUnitsForFont("MS Shell Dlg", 8).y, 13);
}

TEST(DialogUnits, EdgesRoundOnTheirOwn) {
    struct Case {
        DialogRect units;
        DialogBaseUnits base;
        double scale;
        QRect pixels;
    };
    // The scale is applied before rounding, not to rounded pixels: in the last case 21 * 1.5 * 1.5
    // = 47.25 gives 47, whereas scaling the already rounded 32 would give 48. In the settings
    // font, top 231 * 1.625 = 375.375 gives 375 and bottom 245 * 1.625 = 398.125 gives 398, so the
    // height is 23.
    const Case cases[] = {
        // Preview group box of the main window: 31.5 -> 32, 360; 25.5 -> 26, 319.5 -> 320.
        {{21, 17, 219, 196}, {6, 12}, 1.0, QRect(32, 26, 328, 294)},
        {{39, 53, 181, 131}, {6, 12}, 1.0, QRect(59, 80, 271, 196)},
        {{0, 0, 582, 337}, {6, 12}, 1.0, QRect(0, 0, 873, 506)},
        // Settings dialog font.
        {{253, 231, 50, 14}, {6, 13}, 1.0, QRect(380, 375, 75, 23)},
        // A screen at 144 DPI.
        {{21, 17, 219, 196}, {6, 12}, 1.5, QRect(47, 38, 493, 441)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DialogRectToPixels(c.units, c.base, c.scale), c.pixels)
            << c.units.x << "," << c.units.y;
    }
}

TEST(DialogTemplates, AllThreeAreFoundWithTheirControls) {
    struct Case {
        int templateId;
        int controlId;
        ControlKind kind;
        const char* text;
    };
    const Case cases[] = {
        {kAboutDialogId, AboutControl::Ok, ControlKind::PushButton, "确定"},
        {kMainDialogId, MainWindowControl::Preview, ControlKind::BlackRect, ""},
        {kMainDialogId, MainWindowControl::StatusLine, ControlKind::Static, "正在采集"},
        {kMainDialogId, MainWindowControl::RelayLine, ControlKind::Static, "静态"},
        {kMainDialogId, MainWindowControl::FaqButton, ControlKind::PushButton, "常见问题"},
        {kMainDialogId, MainWindowControl::MessageBox, ControlKind::GroupBox, "即时消息"},
        {kSettingsDialogId, SettingsControl::PasswordEdit, ControlKind::Edit, ""},
        {kSettingsDialogId, SettingsControl::NoPasswordRadio, ControlKind::AutoRadio,
         "不需要密码验证"},
        {kSettingsDialogId, SettingsControl::AutoStartSwitch, ControlKind::PushButton,
         "点击打开开机自启动"},
    };
    for (const Case& c : cases) {
        const DialogTemplate* dialogTemplate = FindDialogTemplate(c.templateId);
        // Asserted, not expected, because the pointer is used right after; the same holds for the
        // control below.
        ASSERT_NE(dialogTemplate, nullptr) << c.templateId;
        const ControlTemplate* control = FindControl(*dialogTemplate, c.controlId);
        ASSERT_NE(control, nullptr) << c.controlId;
        EXPECT_EQ(control->kind, c.kind) << c.controlId;
        EXPECT_EQ(control->text, c.text) << c.controlId;
    }
    // Unknown ids give null instead of some default, and kNoControlId cannot be used as a key to
    // find a control.
    EXPECT_EQ(FindDialogTemplate(101), nullptr);
    EXPECT_EQ(FindControl(MainDialogTemplate(), kNoControlId), nullptr);
    // The table above samples a few controls; the counts notice one that is added or lost
    // elsewhere.
    EXPECT_EQ(MainDialogTemplate().controls.size(), 15u);
    EXPECT_EQ(SettingsDialogTemplate().controls.size(), 20u);
    EXPECT_EQ(AboutMenuText(), "关于 Ostavel(&A)...");
}

TEST(DialogBuilder, MainTemplateBuildsEveryControlInPlace) {
    QDialog dialog;
    DialogControls controls;
    DialogBuildOptions options;
    // Group boxes listed here are built as the self-drawn kind, the others as plain ones;
    // MessageBox is left out to check the second case.
    options.selfDrawnGroupBoxIds = {MainWindowControl::PreviewBox, MainWindowControl::CameraBox,
                                    MainWindowControl::StatusBox};
    options.scale = 1.0;
    controls.Build(&dialog, MainDialogTemplate(), options);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Ostavel移动看家"));
    EXPECT_EQ(dialog.size(), QSize(873, 506));
    // InOrder must match the template one to one, since the loop below walks both with the same
    // index.
    ASSERT_EQ(controls.InOrder().size(), MainDialogTemplate().controls.size());
    for (size_t i = 0; i < controls.InOrder().size(); ++i) {
        const ControlTemplate& control = MainDialogTemplate().controls[i];
        // {6, 12} are the base units of the 9 point font from the first test.
        EXPECT_EQ(controls.InOrder()[i]->geometry(), DialogRectToPixels(control.rect, {6, 12}, 1.0))
            << i;
        EXPECT_EQ(controls.InOrder()[i]->parentWidget(), &dialog);
    }
    // Bound group boxes are self-drawn, 1006 stays plain.
    for (int id : {MainWindowControl::PreviewBox, MainWindowControl::CameraBox,
                   MainWindowControl::StatusBox}) {
        ASSERT_NE(controls.SelfDrawnGroupBox(id), nullptr) << id;
    }
    // A plain box is null through the self-drawn look-up but is found through AnyGroupBox, which
    // is how a caller can tell the two apart.
    EXPECT_EQ(controls.SelfDrawnGroupBox(MainWindowControl::MessageBox), nullptr);
    ASSERT_NE(controls.AnyGroupBox(MainWindowControl::MessageBox), nullptr);
    EXPECT_EQ(controls.AnyGroupBox(MainWindowControl::MessageBox)->title(),
              QStringLiteral("即时消息"));
    EXPECT_EQ(controls.SelfDrawnGroupBox(MainWindowControl::PreviewBox)->TakenTitle(),
              QStringLiteral("视频预览"));
    EXPECT_EQ(controls.Static(MainWindowControl::RelayLine)->Text(), QStringLiteral("静态"));
    EXPECT_EQ(controls.Button(MainWindowControl::SettingsButton)->text(), QStringLiteral("设置"));
    EXPECT_EQ(controls.Button(MainWindowControl::SettingsButton)->isDefault(), false);
    // Look-ups answer null for an id that was not built, and also for an id whose control is of
    // another kind than asked for, so callers must check or be sure of both.
    EXPECT_EQ(controls.Control(4242), nullptr);
    EXPECT_EQ(controls.Button(MainWindowControl::RelayLine),
              nullptr);  // typed look-up of another kind
    // The window adds the address of the phone page.
    EXPECT_EQ(controls.InOrder()[4], controls.Static(MainWindowControl::ViewerHint));
    EXPECT_EQ(controls.Static(MainWindowControl::ViewerHint)->Text(),
              QStringLiteral("下载iPhone,Android手机客户端请访问:"));
    // The widgets are drawn in this family, yet the geometry above still follows the fixed base
    // units and not the metrics of the font in use.
    EXPECT_EQ(dialog.font().family(), QStringLiteral("Noto Sans CJK SC"));
    EXPECT_EQ(dialog.font().pointSize(), 9);
}

TEST(DialogBuilder, SettingsTemplateStyles) {
    QDialog dialog;
    DialogControls controls;
    DialogBuildOptions options;
    options.selfDrawnGroupBoxIds = {SettingsControl::AccessBox, SettingsControl::AlarmBox,
                                    SettingsControl::SnapshotBox, SettingsControl::AutoStartBox};
    options.scale = 1.0;
    controls.Build(&dialog, SettingsDialogTemplate(), options);
    EXPECT_EQ(dialog.size(), QSize(728, 423));
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());  // not resizable
    EXPECT_EQ(controls.Edit(SettingsControl::PasswordEdit)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(controls.Edit(SettingsControl::ConfirmEdit)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(controls.Edit(SettingsControl::MailboxEdit)->echoMode(), QLineEdit::Normal);
    EXPECT_TRUE(controls.Button(SettingsControl::Save)->isDefault());
    EXPECT_FALSE(controls.Button(SettingsControl::Cancel)->isDefault());
    EXPECT_EQ(dialog.font().pointSize(), 8);
    // The two radios form one exclusive group.
    controls.Radio(SettingsControl::NoPasswordRadio)->setChecked(true);
    // A real click on the second radio must clear the first without any code of the test doing so.
    controls.Radio(SettingsControl::PasswordRadio)->click();
    EXPECT_TRUE(controls.Radio(SettingsControl::PasswordRadio)->isChecked());
    EXPECT_FALSE(controls.Radio(SettingsControl::NoPasswordRadio)->isChecked());
    // Save and Cancel end the dialog.
    controls.Button(SettingsControl::Cancel)->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    // Clicked after Cancel on the same dialog, so the result has to change from Rejected to
    // Accepted.
    controls.Button(SettingsControl::Save)->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// A createControl callback can supply its own widget for a control. Returning null leaves that
// control to the builder, and a returned widget is registered under the template's id and placed
// by the builder: the callback sets no geometry itself.
TEST(DialogBuilder, CustomControlKeepsTemplateGeometry) {
    QDialog dialog;
    DialogControls controls;
    DialogBuildOptions options;
    options.scale = 1.0;
    QWidget* custom = nullptr;
    options.createControl = [&custom](const ControlTemplate& control, QWidget* parent) {
        if (control.id != MainWindowControl::Preview) {
            // The cast gives both returns the type QWidget*, which the deduced return type of the
            // lambda requires.
            return static_cast<QWidget*>(nullptr);
        }
        custom = new QWidget(parent);
        return custom;
    };
    controls.Build(&dialog, MainDialogTemplate(), options);
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(controls.Control(MainWindowControl::Preview), custom);
    // 39 * 1.5 = 58.5 gives 59 and the right edge is 220 * 1.5 = 330, hence a width of 271.
    EXPECT_EQ(custom->geometry(), QRect(59, 80, 271, 196));
}

TEST(DialogStatic, LineBreaksAndWrapping) {
    QDialog dialog;
    DialogControls controls;
    DialogBuildOptions options;
    options.scale = 1.0;
    controls.Build(&dialog, MainDialogTemplate(), options);
    DialogStatic* mail = controls.Static(MainWindowControl::MailState);
    mail->SetText(QStringLiteral("报警邮件推送:已启用 \r\n \r\n地址: @139.com"));
    // Each \r\n ends a line and is dropped, while the blanks before it are kept: the middle line
    // is a single space, not an empty string.
    EXPECT_EQ(mail->LaidOutLines(),
              QStringList({QStringLiteral("报警邮件推送:已启用 "), QStringLiteral(" "),
                           QStringLiteral("地址: @139.com")}));
    // Three lines of 12 px fit the 42 px box.
    EXPECT_EQ(mail->LinePitch(), 12);
    // 3 * 12 = 36 px. A larger pitch would push the address out of the box.
    EXPECT_LE(3 * mail->LinePitch(), mail->height());
    // A text longer than its box wraps inside the box's width.
    auto* hint = qobject_cast<DialogStatic*>(controls.InOrder()[4]);
    const QStringList lines = hint->LaidOutLines();
    EXPECT_GE(lines.size(), 2);
    // Joined without a separator, the lines must give back the text exactly, so wrapping neither
    // drops nor adds a character.
    EXPECT_EQ(lines.join(QString()), hint->Text());
}

}  // namespace
