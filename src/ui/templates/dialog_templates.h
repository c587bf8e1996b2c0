#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// Dialog templates as data: every control with its kind, text and rectangle in dialog units,
// in tab order. The builder beside them turns them into widgets (dialog_builder.h).

enum class ControlKind {
    PushButton,
    GroupBox,
    Static,      // text, left aligned, wraps at words
    BlackRect,   // filled black rectangle
    BlackFrame,  // black frame; one unit high with a static edge it is a horizontal line
    Icon,
    Edit,
    AutoRadio,
};

// Style facts of a control (bit set).
enum ControlStyle : uint32_t {
    StyleNone = 0,
    StyleDefaultButton = 1u << 0,
    StyleReadOnly = 1u << 1,
    StylePassword = 1u << 2,
    StyleAutoHScroll = 1u << 3,
    StyleGroupStart = 1u << 4,  // starts a radio group
    StyleSimple = 1u << 5,      // single line, no wrapping
    StyleBorder = 1u << 6,      // thin border
    StyleTransparent = 1u << 7,
    StyleStaticEdge = 1u << 8,
};

// Window styles of a dialog (bit set).
enum DialogStyle : uint32_t {
    DialogCaption = 1u << 0,
    DialogSystemMenu = 1u << 1,
    DialogResizable = 1u << 2,
    DialogMinimizeBox = 1u << 3,
    DialogMaximizeBox = 1u << 4,
    DialogModalFrame = 1u << 5,
    DialogTaskbarButton = 1u << 6,
};

// The identifier of controls that nobody looks up.
inline constexpr int kNoControlId = -1;

// The translation context of the templates' texts and captions.
inline constexpr char kDialogTemplateContext[] = "DialogTemplate";

struct DialogRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct ControlTemplate {
    int id = kNoControlId;
    ControlKind kind = ControlKind::Static;
    // UTF-8; "\r\n" is a line break. The builder shows its translation in the context
    // kDialogTemplateContext.
    std::string_view text;
    DialogRect rect;
    uint32_t style = StyleNone;
};

struct DialogTemplate {
    int id = 0;
    std::string_view caption;
    std::string_view fontFace;  // the font the template names; decides the dialog units
    int fontPointSize = 0;
    int width = 0;  // client size in dialog units
    int height = 0;
    uint32_t style = 0;
    std::span<const ControlTemplate> controls;
};

inline constexpr int kAboutDialogId = 100;
inline constexpr int kMainDialogId = 102;
inline constexpr int kSettingsDialogId = 147;

// The buttons that end a dialog accepted and rejected, in every template.
inline constexpr int kOkButtonId = 1;
inline constexpr int kCancelButtonId = 2;

// The control IDs of each template: the resource numbers, named per dialog (1008 is the
// status line of the main window and a radio button of the settings). Statics that the
// program fills itself but that have no resource number get one their template does not use.
namespace AboutControl {
enum Id : int {
    Ok = kOkButtonId,
    Version = 1001,
    ProjectAddress = 1002,
};
}  // namespace AboutControl

namespace MainWindowControl {
enum Id : int {
    Preview = 1001,
    PreviewBox = 1002,
    ViewerHint = 1003,  // the address of the phone page
    CameraBox = 1004,
    StatusBox = 1005,
    MessageBox = 1006,
    PasswordState = 1007,
    StatusLine = 1008,
    MailState = 1010,
    SnapshotState = 1012,
    RelayLine = 1036,
    SettingsButton = 1037,
    FaqButton = 1038,
};
}  // namespace MainWindowControl

namespace SettingsControl {
enum Id : int {
    Save = kOkButtonId,
    Cancel = kCancelButtonId,
    NoPasswordRadio = 1008,
    TestSend = 1009,
    PasswordRadio = 1010,
    SnapshotSwitch = 1011,
    AutoStartSwitch = 1014,
    PasswordEdit = 1025,
    ConfirmEdit = 1026,
    MailboxEdit = 1027,
    AccessBox = 1029,
    AlarmBox = 1030,
    SnapshotBox = 1031,
    AutoStartBox = 1032,
    SnapshotState = 1039,
    AutoStartState = 1040,
};
}  // namespace SettingsControl

const DialogTemplate& AboutDialogTemplate();
const DialogTemplate& MainDialogTemplate();
const DialogTemplate& SettingsDialogTemplate();

// nullptr for an unknown template identifier.
const DialogTemplate* FindDialogTemplate(int id);
// nullptr when the template has no control with this identifier.
const ControlTemplate* FindControl(const DialogTemplate& dialogTemplate, int id);
