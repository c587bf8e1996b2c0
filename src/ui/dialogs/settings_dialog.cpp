/*
 * Runs the settings window and commits what the user saved. The dialog works on its own GBK copies
 * of the password, its confirmation and the mailbox; they reach appConfig only in CommitSettings,
 * after Save. The snapshot and start-at-login switches act at once through appConfig and the host,
 * so Cancel does not take them back. OpenSettingsDialog ties the steps together: modal run, then
 * commit if accepted.
 */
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

namespace Id = SettingsControl;

// What an edit holds must fit the configuration file as GBK: at most kMaxConfigValueLength
// bytes, and only characters that GBK has (anything else would be stored as '?').
class GbkEditValidator : public QValidator {
  public:
    using QValidator::QValidator;

    // Invalid, rather than Intermediate, makes the edit refuse the keystroke or paste itself, so
    // the text never has to be cut on saving. The limit counts GBK bytes, not characters: a
    // Chinese character usually takes two.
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
      host_(host),
      password_(appConfig.viewPassword),
      confirmation_(appConfig.viewPassword),
      mailbox_(appConfig.alarmMailbox) {
    DialogBuildOptions options;
    // ShowSettings colours the titles of these four through SelfDrawnGroupBox, which returns null
    // for a box built as a plain one, so the two lists must agree.
    options.selfDrawnGroupBoxIds = {Id::AccessBox, Id::AlarmBox, Id::SnapshotBox, Id::AutoStartBox};
    controls_.Build(this, SettingsDialogTemplate(), options);

    for (int id : {Id::PasswordEdit, Id::ConfirmEdit, Id::MailboxEdit}) {
        // The edit is the validator's parent and deletes it; setValidator does not take ownership.
        controls_.Edit(id)->setValidator(new GbkEditValidator(controls_.Edit(id)));
    }
    connect(controls_.Radio(Id::NoPasswordRadio), &QRadioButton::clicked, this,
            &SettingsDialog::ChooseNoPassword);
    connect(controls_.Radio(Id::PasswordRadio), &QRadioButton::clicked, this,
            &SettingsDialog::ChoosePassword);
    connect(controls_.Button(Id::SnapshotSwitch), &QPushButton::clicked, this,
            &SettingsDialog::ToggleSnapshot);
    connect(controls_.Button(Id::AutoStartSwitch), &QPushButton::clicked, this,
            &SettingsDialog::ToggleAutoStart);
    connect(controls_.Button(Id::TestSend), &QPushButton::clicked, this, &SettingsDialog::TestSend);
    // Needs the controls that Build made, so it comes after it.
    ShowSettings();
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::ShowInEdit(int id, const std::string& value) {
    controls_.Edit(id)->setText(QStringFromGbk(value));
}

// `value` is both the stored text and the yardstick: as long as the edit shows what `value`
// decodes to, nothing is written. ShowInEdit must therefore have shown the same `value` before.
void SettingsDialog::ReadEdit(int id, std::string& value) {
    // An untouched edit keeps the bytes it was given, even ones that do not decode as GBK
    // and were shown as replacement characters.
    const QString text = controls_.Edit(id)->text();
    if (text != QStringFromGbk(value)) {
        value = GbkFromQString(text);
    }
}

void SettingsDialog::ReadEdits() {
    ReadEdit(Id::PasswordEdit, password_);
    ReadEdit(Id::ConfirmEdit, confirmation_);
    ReadEdit(Id::MailboxEdit, mailbox_);
}

void SettingsDialog::ShowSettings() {
    ShowInEdit(Id::PasswordEdit, password_);
    ShowInEdit(Id::ConfirmEdit, confirmation_);
    ShowInEdit(Id::MailboxEdit, mailbox_);
    for (int id : {Id::AccessBox, Id::AlarmBox, Id::SnapshotBox, Id::AutoStartBox}) {
        controls_.SelfDrawnGroupBox(id)->SetTitleColor(kTitleBlue, false);
    }

    const bool noPassword = appConfig.viewPassword.empty();
    // setChecked does not emit clicked, so filling the dialog does not run ChooseNoPassword or
    // ChoosePassword; the read-only state is set by hand below.
    controls_.Radio(noPassword ? Id::NoPasswordRadio : Id::PasswordRadio)->setChecked(true);
    controls_.Edit(Id::PasswordEdit)->setReadOnly(noPassword);
    controls_.Edit(Id::ConfirmEdit)->setReadOnly(noPassword);

    const QString password = QStringFromGbk(appConfig.viewPassword);
    controls_.Edit(Id::PasswordEdit)->setText(password);
    controls_.Edit(Id::ConfirmEdit)->setText(password);

    controls_.Edit(Id::MailboxEdit)->setReadOnly(false);
    controls_.Edit(Id::MailboxEdit)->setText(QStringFromGbk(mailbox_));

    ShowSnapshotState(SnapshotShownAsOn(appConfig.snapshotMode));

    autoStartEnabled_ = host_.IsAutoStartEnabled();
    ShowAutoStartState(autoStartEnabled_);
}

// The values must be read before the dialog ends, since CommitSettings takes them from the members
// and not from the edits.
void SettingsDialog::accept() {
    ReadEdits();
    QDialog::accept();
}

// Clearing the copies along with the edits makes both passwords empty and equal, so CommitSettings
// accepts them; an empty viewPassword is what ShowSettings takes to mean no password.
void SettingsDialog::ChooseNoPassword() {
    for (int id : {Id::PasswordEdit, Id::ConfirmEdit}) {
        controls_.Edit(id)->setReadOnly(true);
        controls_.Edit(id)->clear();
    }
    password_.clear();
    confirmation_.clear();
}

// Only unlocks the edits; a password cleared by ChooseNoPassword does not come back.
void SettingsDialog::ChoosePassword() {
    controls_.Edit(Id::PasswordEdit)->setReadOnly(false);
    controls_.Edit(Id::ConfirmEdit)->setReadOnly(false);
}

void SettingsDialog::ShowSnapshotState(bool on) {
    controls_.Static(Id::SnapshotState)->SetText(on ? tr("当前状态：打开") : tr("当前状态：关闭"));
    controls_.Button(Id::SnapshotSwitch)
        ->setText(on ? tr("点击关闭智能抓拍") : tr("点击打开智能抓拍"));
}

void SettingsDialog::ShowAutoStartState(bool enabled) {
    controls_.Static(Id::AutoStartState)
        ->SetText(enabled ? tr("当前状态：已经开机自启动") : tr("当前状态：没有开机自启动"));
    controls_.Button(Id::AutoStartSwitch)
        ->setText(enabled ? tr("点击取消开机自启动") : tr("点击打开开机自启动"));
}

void SettingsDialog::ToggleSnapshot() {
    // Decided from appConfig and not from the button's text, so a switch made here also counts the
    // next time the dialog opens. SaveConfig is not called here.
    if (SnapshotShownAsOn(appConfig.snapshotMode)) {
        ShowSnapshotState(false);
        WriteConfigValue(&AppConfig::snapshotMode, "nosnapshot");
        host_.SetSnapshotEnabled(false);
    } else {
        ShowSnapshotState(true);
        WriteConfigValue(&AppConfig::snapshotMode, "snapshot20s");
        host_.SetSnapshotEnabled(true);
    }
}

void SettingsDialog::ToggleAutoStart() {
    // Goes by the state last shown, so the click does what the button's text promises even if the
    // entry was changed elsewhere meanwhile.
    if (autoStartEnabled_) {
        host_.DisableAutoStart();
    } else {
        host_.EnableAutoStart();
    }
    // The state read back, not the one asked for: a refused change leaves the texts as
    // they were.
    autoStartEnabled_ = host_.IsAutoStartEnabled();
    ShowAutoStartState(autoStartEnabled_);
}

void SettingsDialog::TestSend() {
    // Tests the address as typed now, before any Save; mailbox_ changes, appConfig.alarmMailbox
    // does not.
    ReadEdits();
    if (host_.SendAlarmUpload(mailbox_)) {
        ShowMessage(this, tr(kTestSentText));
    } else {
        ShowMessage(this, tr(kTestSendFailedText));
    }
}

// On a mismatch nothing is written and the caller gets false; the comparison is on GBK bytes. Once
// the passwords match it returns true even if the file could not be saved, because the values
// already stand in appConfig.
bool CommitSettings(QWidget* parent, SettingsHost& host, const SettingsDialog& dialog) {
    if (dialog.Password() != dialog.Confirmation()) {
        ShowMessage(parent, SettingsDialog::tr(kPasswordMismatchText));
        return false;
    }
    // Must be worked out before the next write, which makes both sides equal.
    const bool passwordChanged = dialog.Password() != appConfig.viewPassword;
    WriteConfigValue(&AppConfig::viewPassword, dialog.Password());
    WriteConfigValue(&AppConfig::alarmMailbox, dialog.Mailbox());
    const bool saved = SaveConfig();
    // At once, not after the message: a password that shows as on must be on at the relay.
    if (passwordChanged) {
        host.ViewPasswordChanged();
    }
    ShowMessage(parent, SettingsDialog::tr(saved ? kRestartToApplyText : kSaveFailedText));
    host.RefreshStatusPanel();
    return true;
}

int OpenSettingsDialog(QWidget* parent, SettingsHost& host) {
    // exec() only hides the dialog when it ends, so its values can still be read here. The
    // messages get `parent` as their owner because the dialog is closed by then.
    SettingsDialog dialog(host, parent);
    const int result = dialog.exec();
    // The result stays Accepted when CommitSettings refuses a mismatch; callers cannot tell the
    // two apart from it.
    if (result == QDialog::Accepted) {
        CommitSettings(parent, host, dialog);
    }
    return result;
}
