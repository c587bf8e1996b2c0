#include "ui/templates/dialog_templates.h"

#include "ui/templates/resource_urls.h"

namespace {

using K = ControlKind;

// About box.
constexpr ControlTemplate kAboutControls[] = {
    {kNoControlId, K::kIcon, "", {11, 17, 0, 0}, kStyleNone},
    {kNoControlId, K::kStatic, "Ostavel 1.0 版", {40, 10, 119, 8}, kStyleSimple},
    {1, K::kPushButton, "确定", {178, 7, 50, 14}, kStyleDefaultButton | kStyleGroupStart},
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
    {1001, K::kBlackRect, "", {39, 53, 181, 131}, kStyleBorder | kStyleTransparent},
    {1002, K::kGroupBox, "视频预览", {21, 17, 219, 196}, kStyleNone},
    {1004, K::kGroupBox, "摄像头信息", {268, 17, 274, 30}, kStyleNone},
    {1008, K::kStatic, "正在采集", {34, 232, 327, 8}, kStyleNone},
    {kNoControlId,
     K::kStatic,
     "下载iPhone,Android手机客户端请访问:" OSTAVEL_DOWNLOAD_PAGE_URL,
     {412, 306, 135, 24},
     kStyleNone},
    {1036, K::kStatic, "静态", {283, 32, 252, 8}, kStyleNone},
    {1037, K::kPushButton, "设置", {138, 263, 100, 18}, kStyleNone},
    {1005, K::kGroupBox, "状态信息", {268, 50, 273, 163}, kStyleNone},
    {1038, K::kPushButton, "常见问题", {297, 263, 100, 18}, kStyleNone},
    {1007, K::kStatic, "访问控制:无需密码,输入CID即可观看", {279, 72, 133, 8}, kStyleNone},
    {1010, K::kStatic, "报警邮件推送: 未启用", {279, 106, 241, 28}, kStyleNone},
    {1012, K::kStatic, "智能抓拍:未启用", {278, 160, 239, 39}, kStyleNone},
    {1006, K::kGroupBox, "即时消息", {21, 222, 519, 21}, kStyleNone},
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
    {1, K::kPushButton, "保存", {253, 231, 50, 14}, kStyleDefaultButton},
    {2, K::kPushButton, "取消", {390, 231, 50, 14}, kStyleNone},
    {1029, K::kGroupBox, "远程访问控制", {20, 14, 416, 65}, kStyleNone},
    {1008, K::kAutoRadio, "不需要密码验证", {37, 29, 72, 10}, kStyleGroupStart},
    {1010, K::kAutoRadio, "需要密码验证", {37, 45, 64, 10}, kStyleNone},
    {kNoControlId, K::kStatic, "密码:", {48, 60, 20, 8}, kStyleNone},
    {1025, K::kEdit, "", {93, 58, 57, 12}, kStylePassword | kStyleAutoHScroll | kStyleBorder},
    {kNoControlId, K::kStatic, "确认密码:", {173, 60, 36, 8}, kStyleNone},
    {1026, K::kEdit, "", {216, 58, 57, 12}, kStylePassword | kStyleAutoHScroll | kStyleBorder},
    {1030, K::kGroupBox, "报警设置", {19, 89, 417, 50}, kStyleNone},
    {kNoControlId, K::kStatic, "输入接收报警邮箱地址:", {35, 109, 84, 8}, kStyleNone},
    {1027, K::kEdit, "", {132, 107, 119, 12}, kStyleAutoHScroll | kStyleBorder},
    {1009, K::kPushButton, "测试发送", {261, 107, 42, 12}, kStyleNone},
    {kNoControlId,
     K::kStatic,
     "小贴士:建议选择139邮箱,这是移动官方邮箱，可以通过短信发送邮件提醒(需要在139邮箱里设置)",
     {35, 127, 358, 8},
     kStyleSimple},
    {1031, K::kGroupBox, "智能抓拍", {20, 150, 200, 59}, kStyleNone},
    {1039, K::kStatic, "当前状态：打开", {35, 164, 57, 8}, kStyleNone},
    {1011, K::kPushButton, "点击关闭智能抓拍", {68, 182, 75, 12}, kStyleNone},
    {1032, K::kGroupBox, "开机自启动", {238, 151, 200, 58}, kStyleNone},
    {1040, K::kStatic, "当前状态：没有开机自启动", {259, 164, 97, 8}, kStyleNone},
    {1014, K::kPushButton, "点击打开开机自启动", {292, 181, 86, 12}, kStyleNone},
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
