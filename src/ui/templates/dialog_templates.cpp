/*
 * Holds the About, main and settings dialogs as constant tables and finds a dialog or a control in
 * them by number. Each dialog record refers to its control array through a span, so the array has
 * to be defined first and live as long as the record; both are constants of static storage, and
 * the references and pointers handed out stay valid for the whole run. QT_TRANSLATE_NOOP only
 * marks a text for extraction and leaves the literal unchanged, so what is stored here is the
 * source text, and translating it is left to whoever shows it.
 */
#include "ui/templates/dialog_templates.h"

#include <QtGlobal>

namespace {

using K = ControlKind;
namespace Main = MainWindowControl;
namespace Settings = SettingsControl;

// About box.
constexpr ControlTemplate kAboutControls[] = {
    {kNoControlId, K::Icon, "", {11, 17, 0, 0}, StyleNone},
    {AboutControl::Version,
     K::Static,
     QT_TRANSLATE_NOOP("DialogTemplate", "Ostavel 1.0 版"),
     {40, 10, 119, 8},
     StyleSimple},
    {AboutControl::ProjectAddress, K::Static, "", {40, 26, 136, 8}, StyleSimple},
    {AboutControl::Ok,
     K::PushButton,
     QT_TRANSLATE_NOOP("DialogTemplate", "确定"),
     {178, 7, 50, 14},
     StyleDefaultButton | StyleGroupStart},
};

// The values are positional: ID, caption, font face, point size, client width and height in dialog
// units, style bits, controls. Control rectangles are measured in the same units, so the button,
// which ends at 178 + 50 = 228, stays inside the width of 235.
constexpr DialogTemplate kAboutDialog = {kAboutDialogId,
                                         QT_TRANSLATE_NOOP("DialogTemplate", "关于 Ostavel"),
                                         "宋体",
                                         9,
                                         235,
                                         55,
                                         DialogCaption | DialogSystemMenu | DialogModalFrame,
                                         kAboutControls};

// Main window.
constexpr ControlTemplate kMainControls[] = {
    {Main::Preview, K::BlackRect, "", {39, 53, 181, 131}, StyleBorder | StyleTransparent},
    {Main::PreviewBox,
     K::GroupBox,
     QT_TRANSLATE_NOOP("DialogTemplate", "视频预览"),
     {21, 17, 219, 196},
     StyleNone},
    {Main::CameraBox,
     K::GroupBox,
     QT_TRANSLATE_NOOP("DialogTemplate", "摄像头信息"),
     {268, 17, 274, 30},
     StyleNone},
    {Main::StatusLine,
     K::Static,
     QT_TRANSLATE_NOOP("DialogTemplate", "正在采集"),
     {34, 232, 327, 8},
     StyleNone},
    {Main::ViewerHint,
     K::Static,
     QT_TRANSLATE_NOOP("DialogTemplate", "下载iPhone,Android手机客户端请访问:"),
     {412, 306, 135, 24},
     StyleNone},
    {Main::RelayLine,
     K::Static,
     QT_TRANSLATE_NOOP("DialogTemplate", "静态"),
     {283, 32, 252, 8},
     StyleNone},
    {Main::SettingsButton,
     K::PushButton,
     QT_TRANSLATE_NOOP("DialogTemplate", "设置"),
     {138, 263, 100, 18},
     StyleNone},
    {Main::StatusBox,
     K::GroupBox,
     QT_TRANSLATE_NOOP("DialogTemplate", "状态信息"),
     {268, 50, 273, 163},
     StyleNone},
    {Main::FaqButton,
     K::PushButton,
     QT_TRANSLATE_NOOP("DialogTemplate", "常见问题"),
     {297, 263, 100, 18},
     StyleNone},
    {Main::PasswordState,
     K::Static,
     QT_TRANSLATE_NOOP("DialogTemplate", "访问控制:无需密码,输入CID即可观看"),
     {279, 72, 133, 8},
     StyleNone},
    {Main::MailState,
     K::Static,
     QT_TRANSLATE_NOOP("DialogTemplate", "报警邮件推送: 未启用"),
     {279, 106, 241, 28},
     StyleNone},
    {Main::SnapshotState,
     K::Static,
     QT_TRANSLATE_NOOP("DialogTemplate", "智能抓拍:未启用"),
     {278, 160, 239, 39},
     StyleNone},
    {Main::MessageBox,
     K::GroupBox,
     QT_TRANSLATE_NOOP("DialogTemplate", "即时消息"),
     {21, 222, 519, 21},
     StyleNone},
    {kNoControlId, K::BlackFrame, "", {279, 97, 241, 1}, StyleStaticEdge},
    {kNoControlId, K::BlackFrame, "", {280, 144, 241, 1}, StyleStaticEdge},
};

// The control list is flat: a group box surrounds its texts by geometry alone, so moving a box
// means moving its contents too. The status box spans 50 to 213 down, and the two etched lines at
// 97 and 144 divide it between the password, mail and snapshot texts. With base units of 6 by 13
// at scale 1, the width of 582 units is 582 * 6 / 4 = 873 pixels.
constexpr DialogTemplate kMainDialog = {kMainDialogId,
                                        QT_TRANSLATE_NOOP("DialogTemplate", "Ostavel移动看家"),
                                        "宋体",
                                        9,
                                        582,
                                        337,
                                        DialogCaption | DialogSystemMenu | DialogResizable |
                                            DialogMinimizeBox | DialogMaximizeBox |
                                            DialogTaskbarButton,
                                        kMainControls};

// Settings.
constexpr ControlTemplate kSettingsControls[] = {
    {Settings::Save,
     K::PushButton,
     QT_TRANSLATE_NOOP("DialogTemplate", "保存"),
     {253, 231, 50, 14},
     StyleDefaultButton},
    {Settings::Cancel,
     K::PushButton,
     QT_TRANSLATE_NOOP("DialogTemplate", "取消"),
     {390, 231, 50, 14},
     StyleNone},
    {Settings::AccessBox,
     K::GroupBox,
     QT_TRANSLATE_NOOP("DialogTemplate", "远程访问控制"),
     {20, 14, 416, 65},
     StyleNone},
    {Settings::NoPasswordRadio,
     K::AutoRadio,
     QT_TRANSLATE_NOOP("DialogTemplate", "不需要密码验证"),
     {37, 29, 72, 10},
     StyleGroupStart},
    {Settings::PasswordRadio,
     K::AutoRadio,
     QT_TRANSLATE_NOOP("DialogTemplate", "需要密码验证"),
     {37, 45, 64, 10},
     StyleNone},
    {kNoControlId,
     K::Static,
     QT_TRANSLATE_NOOP("DialogTemplate", "密码:"),
     {48, 60, 20, 8},
     StyleNone},
    {Settings::PasswordEdit,
     K::Edit,
     "",
     {93, 58, 57, 12},
     StylePassword | StyleAutoHScroll | StyleBorder},
    {kNoControlId,
     K::Static,
     QT_TRANSLATE_NOOP("DialogTemplate", "确认密码:"),
     {173, 60, 36, 8},
     StyleNone},
    {Settings::ConfirmEdit,
     K::Edit,
     "",
     {216, 58, 57, 12},
     StylePassword | StyleAutoHScroll | StyleBorder},
    {Settings::AlarmBox,
     K::GroupBox,
     QT_TRANSLATE_NOOP("DialogTemplate", "报警设置"),
     {19, 89, 417, 50},
     StyleNone},
    {kNoControlId,
     K::Static,
     QT_TRANSLATE_NOOP("DialogTemplate", "输入接收报警邮箱地址:"),
     {35, 109, 84, 8},
     StyleNone},
    {Settings::MailboxEdit, K::Edit, "", {132, 107, 119, 12}, StyleAutoHScroll | StyleBorder},
    {Settings::TestSend,
     K::PushButton,
     QT_TRANSLATE_NOOP("DialogTemplate", "测试发送"),
     {261, 107, 42, 12},
     StyleNone},
    {kNoControlId,
     K::Static,
     QT_TRANSLATE_NOOP(
         "DialogTemplate",
         "小贴士:建议选择139邮箱,这是移动官方邮箱，可以通过短信发送邮件提醒(需要在139邮箱里设置)"),
     {35, 127, 358, 8},
     StyleSimple},
    {Settings::SnapshotBox,
     K::GroupBox,
     QT_TRANSLATE_NOOP("DialogTemplate", "智能抓拍"),
     {20, 150, 200, 59},
     StyleNone},
    {Settings::SnapshotState,
     K::Static,
     QT_TRANSLATE_NOOP("DialogTemplate", "当前状态：打开"),
     {35, 164, 57, 8},
     StyleNone},
    {Settings::SnapshotSwitch,
     K::PushButton,
     QT_TRANSLATE_NOOP("DialogTemplate", "点击关闭智能抓拍"),
     {68, 182, 75, 12},
     StyleNone},
    {Settings::AutoStartBox,
     K::GroupBox,
     QT_TRANSLATE_NOOP("DialogTemplate", "开机自启动"),
     {238, 151, 200, 58},
     StyleNone},
    {Settings::AutoStartState,
     K::Static,
     QT_TRANSLATE_NOOP("DialogTemplate", "当前状态：没有开机自启动"),
     {259, 164, 97, 8},
     StyleNone},
    {Settings::AutoStartSwitch,
     K::PushButton,
     QT_TRANSLATE_NOOP("DialogTemplate", "点击打开开机自启动"),
     {292, 181, 86, 12},
     StyleNone},
};

// This template names another font and point size than the other two, and these decide the dialog
// units, so equal numbers here and there need not give equal pixels. The password radio button has
// no group start of its own and therefore belongs to the group opened by the one before it;
// putting another group start between them would split the pair.
constexpr DialogTemplate kSettingsDialog = {kSettingsDialogId,
                                            QT_TRANSLATE_NOOP("DialogTemplate", "设置"),
                                            "MS Shell Dlg",
                                            8,
                                            485,
                                            260,
                                            DialogCaption | DialogSystemMenu | DialogModalFrame,
                                            kSettingsControls};

}  // namespace

// This accessor and the two after it return the tables themselves, so the address of the result
// equals the pointer FindDialogTemplate gives for the same dialog.
const DialogTemplate& AboutDialogTemplate() {
    return kAboutDialog;
}
const DialogTemplate& MainDialogTemplate() {
    return kMainDialog;
}
const DialogTemplate& SettingsDialogTemplate() {
    return kSettingsDialog;
}

// Compares the ID with each table in turn: 102 stops at the second, while 101 matches none and
// gives nullptr.
const DialogTemplate* FindDialogTemplate(int id) {
    // The list holds pointers, so no template is copied and the result does not point into the
    // temporary list. A new dialog has to be added here as well, or it cannot be found by its ID.
    for (const DialogTemplate* dialogTemplate : {&kAboutDialog, &kMainDialog, &kSettingsDialog}) {
        if (dialogTemplate->id == id) {
            return dialogTemplate;
        }
    }
    return nullptr;
}

// IDs are unique only within one template, so the caller has to pass the right one: 1010 is the
// mail state in the main window but a radio button in the settings. The result points into the
// template's own array.
const ControlTemplate* FindControl(const DialogTemplate& dialogTemplate, int id) {
    // Several controls share kNoControlId. Without this check a search for it in the settings
    // would return the first password label as if it had been asked for.
    if (id == kNoControlId) {
        return nullptr;
    }
    for (const ControlTemplate& control : dialogTemplate.controls) {
        if (control.id == id) {
            return &control;
        }
    }
    return nullptr;
}
