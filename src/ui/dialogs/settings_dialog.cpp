#include "ui/dialogs/settings_dialog.h"

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QValidator>

#include "config/app_config.h"
#include "platform/text_encoding.h"
#include "ui/controls/group_box.h"
#include "ui/desktop/gbk_text.h"
#include "ui/desktop/message_box.h"
#include "ui/templates/dialog_static.h"
#include "ui/templates/dialog_templates.h"

namespace {

constexpr int kAccessBoxId = 1029;
constexpr int kAlarmBoxId = 1030;
constexpr int kSnapshotBoxId = 1031;
constexpr int kAutoStartBoxId = 1032;
constexpr int kNoPasswordRadioId = 1008;
constexpr int kPasswordRadioId = 1010;
constexpr int kPasswordEditId = 1025;
constexpr int kConfirmEditId = 1026;
constexpr int kMailboxEditId = 1027;
constexpr int kTestSendId = 1009;
constexpr int kSnapshotStateId = 1039;
constexpr int kSnapshotSwitchId = 1011;
constexpr int kAutoStartStateId = 1040;
constexpr int kAutoStartSwitchId = 1014;

// What an edit holds must fit the configuration file as GBK: at most kMaxConfigValueLength
// bytes, and only characters that GBK has (anything else would be stored as '?').
class GbkEditValidator : public QValidator {
  public:
    using QValidator::QValidator;

    State validate(QString& input, int& /*position*/) const override {
        const QByteArray utf8 = input.toUtf8();
        const std::optional<std::string> gbk =
            Utf8ToGbkExact(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
        if (!gbk || gbk->size() > kMaxConfigValueLength) {
            return Invalid;
        }
        return Acceptable;
    }
};

}  // namespace

SettingsDialog::SettingsDialog(SettingsHost& host, QWidget* parent)
    : QDialog(parent),
      passwordText(appConfig.viewPassword),
      confirmText(appConfig.viewPassword),
      mailboxText(appConfig.alarmMailbox),
      host_(host) {
    DialogBuildOptions options;
    options.selfDrawnGroupBoxIds = {kAccessBoxId, kAlarmBoxId, kSnapshotBoxId, kAutoStartBoxId};
    controls_.Build(this, SettingsDialogTemplate(), options);

    for (int id : {kPasswordEditId, kConfirmEditId, kMailboxEditId}) {
        controls_.Edit(id)->setValidator(new GbkEditValidator(controls_.Edit(id)));
    }
    connect(controls_.Radio(kNoPasswordRadioId), &QRadioButton::clicked, this,
            &SettingsDialog::OnNoPassword);
    connect(controls_.Radio(kPasswordRadioId), &QRadioButton::clicked, this,
            &SettingsDialog::OnPassword);
    connect(controls_.Button(kSnapshotSwitchId), &QPushButton::clicked, this,
            &SettingsDialog::ToggleSnapshot);
    connect(controls_.Button(kAutoStartSwitchId), &QPushButton::clicked, this,
            &SettingsDialog::ToggleAutoStart);
    connect(controls_.Button(kTestSendId), &QPushButton::clicked, this, &SettingsDialog::TestSend);
    OnInitDialog();
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::ExchangeEdit(int id, std::string& member, bool saveAndValidate) {
    QLineEdit* edit = controls_.Edit(id);
    const QString shown = QStringFromGbk(member);
    if (!saveAndValidate) {
        edit->setText(shown);
        return;
    }
    // An untouched edit keeps the bytes it was given, even ones that do not decode as GBK
    // and were shown as replacement characters.
    if (edit->text() != shown) {
        member = GbkFromQString(edit->text());
    }
}

void SettingsDialog::DoDataExchange(bool saveAndValidate) {
    ExchangeEdit(kPasswordEditId, passwordText, saveAndValidate);
    ExchangeEdit(kConfirmEditId, confirmText, saveAndValidate);
    ExchangeEdit(kMailboxEditId, mailboxText, saveAndValidate);
    accessBox = controls_.SelfDrawnGroupBox(kAccessBoxId);
    alarmBox = controls_.SelfDrawnGroupBox(kAlarmBoxId);
    snapshotBox = controls_.SelfDrawnGroupBox(kSnapshotBoxId);
    autoStartBox = controls_.SelfDrawnGroupBox(kAutoStartBoxId);
}

void SettingsDialog::OnInitDialog() {
    DoDataExchange(false);
    for (GroupBox* box : {accessBox, alarmBox, snapshotBox, autoStartBox}) {
        box->SetTitleColor(kTitleBlue, false);
    }

    const bool noPassword = appConfig.viewPassword.empty();
    controls_.Radio(noPassword ? kNoPasswordRadioId : kPasswordRadioId)->setChecked(true);
    controls_.Edit(kPasswordEditId)->setReadOnly(noPassword);
    controls_.Edit(kConfirmEditId)->setReadOnly(noPassword);

    const QString password = QStringFromGbk(appConfig.viewPassword);
    controls_.Edit(kPasswordEditId)->setText(password);
    controls_.Edit(kConfirmEditId)->setText(password);

    controls_.Edit(kMailboxEditId)->setReadOnly(false);
    controls_.Edit(kMailboxEditId)->setText(QStringFromGbk(mailboxText));

    ShowSnapshotState(SnapshotShownAsOn(appConfig.snapshotMode));

    autoStartState = host_.IsAutoStartEnabled();
    ShowAutoStartState(autoStartState);
}

void SettingsDialog::accept() {
    DoDataExchange(true);
    QDialog::accept();
}

void SettingsDialog::OnNoPassword() {
    for (int id : {kPasswordEditId, kConfirmEditId}) {
        controls_.Edit(id)->setReadOnly(true);
        controls_.Edit(id)->clear();
    }
    passwordText.clear();
    confirmText.clear();
}

void SettingsDialog::OnPassword() {
    controls_.Edit(kPasswordEditId)->setReadOnly(false);
    controls_.Edit(kConfirmEditId)->setReadOnly(false);
}

void SettingsDialog::ShowSnapshotState(bool on) {
    controls_.Static(kSnapshotStateId)
        ->setText(on ? QStringFromUtf8("当前状态：打开") : QStringFromUtf8("当前状态：关闭"));
    controls_.Button(kSnapshotSwitchId)
        ->setText(on ? QStringFromUtf8("点击关闭智能抓拍") : QStringFromUtf8("点击打开智能抓拍"));
}

void SettingsDialog::ShowAutoStartState(int enabled) {
    controls_.Static(kAutoStartStateId)
        ->setText(enabled ? QStringFromUtf8("当前状态：已经开机自启动")
                          : QStringFromUtf8("当前状态：没有开机自启动"));
    controls_.Button(kAutoStartSwitchId)
        ->setText(enabled ? QStringFromUtf8("点击取消开机自启动")
                          : QStringFromUtf8("点击打开开机自启动"));
}

void SettingsDialog::ToggleSnapshot() {
    if (SnapshotShownAsOn(appConfig.snapshotMode)) {
        ShowSnapshotState(false);
        WriteConfigValue(&AppConfig::snapshotMode, "nosnapshot");
        host_.SetSnapshotEnabled(0);
    } else {
        ShowSnapshotState(true);
        WriteConfigValue(&AppConfig::snapshotMode, "snapshot20s");
        host_.SetSnapshotEnabled(1);
    }
}

void SettingsDialog::ToggleAutoStart() {
    if (autoStartState == 1) {
        host_.DisableAutoStart();
    } else {
        host_.EnableAutoStart();
    }
    // The state read back, not the one asked for: a refused change leaves the texts as
    // they were.
    autoStartState = host_.IsAutoStartEnabled();
    ShowAutoStartState(autoStartState);
}

void SettingsDialog::TestSend() {
    DoDataExchange(true);
    if (host_.SendAlarmUpload(mailboxText) == 1) {
        ShowMessage(this, QStringFromUtf8(kTestSentText));
    } else {
        ShowMessage(this, QStringFromUtf8(kTestSendFailedText));
    }
}

bool CommitSettings(QWidget* parent, SettingsHost& host, const SettingsDialog& dialog) {
    if (dialog.passwordText != dialog.confirmText) {
        ShowMessage(parent, QStringFromUtf8(kPasswordMismatchText));
        return false;
    }
    WriteConfigValue(&AppConfig::viewPassword, dialog.passwordText);
    WriteConfigValue(&AppConfig::alarmMailbox, dialog.mailboxText);
    ShowMessage(parent, QStringFromUtf8(SaveConfig() ? kRestartToApplyText : kSaveFailedText));
    host.RefreshStatusPanel();
    return true;
}

int OpenSettingsDialog(QWidget* parent, SettingsHost& host) {
    SettingsDialog dialog(host, parent);
    const int result = dialog.exec();
    if (result == QDialog::Accepted) {
        CommitSettings(parent, host, dialog);
    }
    return result;
}
