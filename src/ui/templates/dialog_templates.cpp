#include "ui/templates/dialog_templates.h"

#include "ui/templates/resource_urls.h"

namespace {

using K = ControlKind;
namespace Main = MainWindowControl;
namespace Settings = SettingsControl;

// About box.
constexpr ControlTemplate kAboutControls[] = {
    {kNoControlId, K::kIcon, "", {11, 17, 0, 0}, kStyleNone},
    {kNoControlId, K::kStatic, "Ostavel 1.0 版", {40, 10, 119, 8}, kStyleSimple},
    {AboutControl::Ok,
     K::kPushButton,
     "确定",
     {178, 7, 50, 14},
     kStyleDefaultButton | kStyleGroupStart},
};

constexpr DialogTemplate kAboutDialog = {kAboutDialogId,
                                         "关于 Ostavel",
                                         "宋体",
                                         9,
                                         235,
                                         55,
                                         kDialogCaption | kDialogSystemMenu | kDialogModalFrame,
                                         kAboutControls};

// Main window.
constexpr ControlTemplate kMainControls[] = {
    {Main::Preview, K::kBlackRect, "", {39, 53, 181, 131}, kStyleBorder | kStyleTransparent},
    {Main::PreviewBox, K::kGroupBox, "视频预览", {21, 17, 219, 196}, kStyleNone},
    {Main::CameraBox, K::kGroupBox, "摄像头信息", {268, 17, 274, 30}, kStyleNone},
    {Main::StatusLine, K::kStatic, "正在采集", {34, 232, 327, 8}, kStyleNone},
    {kNoControlId,
     K::kStatic,
     "下载iPhone,Android手机客户端请访问:" OSTAVEL_DOWNLOAD_PAGE_URL,
     {412, 306, 135, 24},
     kStyleNone},
    {Main::RelayLine, K::kStatic, "静态", {283, 32, 252, 8}, kStyleNone},
    {Main::SettingsButton, K::kPushButton, "设置", {138, 263, 100, 18}, kStyleNone},
    {Main::StatusBox, K::kGroupBox, "状态信息", {268, 50, 273, 163}, kStyleNone},
    {Main::FaqButton, K::kPushButton, "常见问题", {297, 263, 100, 18}, kStyleNone},
    {Main::PasswordState,
     K::kStatic,
     "访问控制:无需密码,输入CID即可观看",
     {279, 72, 133, 8},
     kStyleNone},
    {Main::MailState, K::kStatic, "报警邮件推送: 未启用", {279, 106, 241, 28}, kStyleNone},
    {Main::SnapshotState, K::kStatic, "智能抓拍:未启用", {278, 160, 239, 39}, kStyleNone},
    {Main::MessageBox, K::kGroupBox, "即时消息", {21, 222, 519, 21}, kStyleNone},
    {kNoControlId, K::kBlackFrame, "", {279, 97, 241, 1}, kStyleStaticEdge},
    {kNoControlId, K::kBlackFrame, "", {280, 144, 241, 1}, kStyleStaticEdge},
};

constexpr DialogTemplate kMainDialog = {kMainDialogId,
                                        "Ostavel移动看家",
                                        "宋体",
                                        9,
                                        582,
                                        337,
                                        kDialogCaption | kDialogSystemMenu | kDialogResizable |
                                            kDialogMinimizeBox | kDialogMaximizeBox |
                                            kDialogTaskbarButton,
                                        kMainControls};

// Settings.
constexpr ControlTemplate kSettingsControls[] = {
    {Settings::Save, K::kPushButton, "保存", {253, 231, 50, 14}, kStyleDefaultButton},
    {Settings::Cancel, K::kPushButton, "取消", {390, 231, 50, 14}, kStyleNone},
    {Settings::AccessBox, K::kGroupBox, "远程访问控制", {20, 14, 416, 65}, kStyleNone},
    {Settings::NoPasswordRadio,
     K::kAutoRadio,
     "不需要密码验证",
     {37, 29, 72, 10},
     kStyleGroupStart},
    {Settings::PasswordRadio, K::kAutoRadio, "需要密码验证", {37, 45, 64, 10}, kStyleNone},
    {kNoControlId, K::kStatic, "密码:", {48, 60, 20, 8}, kStyleNone},
    {Settings::PasswordEdit,
     K::kEdit,
     "",
     {93, 58, 57, 12},
     kStylePassword | kStyleAutoHScroll | kStyleBorder},
    {kNoControlId, K::kStatic, "确认密码:", {173, 60, 36, 8}, kStyleNone},
    {Settings::ConfirmEdit,
     K::kEdit,
     "",
     {216, 58, 57, 12},
     kStylePassword | kStyleAutoHScroll | kStyleBorder},
    {Settings::AlarmBox, K::kGroupBox, "报警设置", {19, 89, 417, 50}, kStyleNone},
    {kNoControlId, K::kStatic, "输入接收报警邮箱地址:", {35, 109, 84, 8}, kStyleNone},
    {Settings::MailboxEdit, K::kEdit, "", {132, 107, 119, 12}, kStyleAutoHScroll | kStyleBorder},
    {Settings::TestSend, K::kPushButton, "测试发送", {261, 107, 42, 12}, kStyleNone},
    {kNoControlId,
     K::kStatic,
     "小贴士:建议选择139邮箱,这是移动官方邮箱，可以通过短信发送邮件提醒(需要在139邮箱里设置)",
     {35, 127, 358, 8},
     kStyleSimple},
    {Settings::SnapshotBox, K::kGroupBox, "智能抓拍", {20, 150, 200, 59}, kStyleNone},
    {Settings::SnapshotState, K::kStatic, "当前状态：打开", {35, 164, 57, 8}, kStyleNone},
    {Settings::SnapshotSwitch, K::kPushButton, "点击关闭智能抓拍", {68, 182, 75, 12}, kStyleNone},
    {Settings::AutoStartBox, K::kGroupBox, "开机自启动", {238, 151, 200, 58}, kStyleNone},
    {Settings::AutoStartState,
     K::kStatic,
     "当前状态：没有开机自启动",
     {259, 164, 97, 8},
     kStyleNone},
    {Settings::AutoStartSwitch,
     K::kPushButton,
     "点击打开开机自启动",
     {292, 181, 86, 12},
     kStyleNone},
};

constexpr DialogTemplate kSettingsDialog = {kSettingsDialogId,
                                            "设置",
                                            "MS Shell Dlg",
                                            8,
                                            485,
                                            260,
                                            kDialogCaption | kDialogSystemMenu | kDialogModalFrame,
                                            kSettingsControls};

}  // namespace

const DialogTemplate& AboutDialogTemplate() {
    return kAboutDialog;
}
const DialogTemplate& MainDialogTemplate() {
    return kMainDialog;
}
const DialogTemplate& SettingsDialogTemplate() {
    return kSettingsDialog;
}

const DialogTemplate* FindDialogTemplate(int id) {
    for (const DialogTemplate* dialogTemplate : {&kAboutDialog, &kMainDialog, &kSettingsDialog}) {
        if (dialogTemplate->id == id) {
            return dialogTemplate;
        }
    }
    return nullptr;
}

const ControlTemplate* FindControl(const DialogTemplate& dialogTemplate, int id) {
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
