// The settings window: viewing password, alarm mailbox with a test send, smart snapshot and
// start at login.
#pragma once

#include <QDialog>
#include <QtGlobal>
#include <string>

#include "ui/templates/dialog_builder.h"

// Messages of the settings, shown through SettingsDialog::tr().
inline constexpr char kPasswordMismatchText[] =
    QT_TRANSLATE_NOOP("SettingsDialog", "密码不一致，请重新输入");
inline constexpr char kRestartToApplyText[] =
    QT_TRANSLATE_NOOP("SettingsDialog", "请重启程序使配置生效！");
// Shown instead when the file could not be written: the settings act in memory and the next
// save (at the latest when the program closes) tries again.
inline constexpr char kSaveFailedText[] =
    QT_TRANSLATE_NOOP("SettingsDialog", "配置文件保存失败，请检查当前目录是否可写！");
inline constexpr char kTestSentText[] = QT_TRANSLATE_NOOP(
    "SettingsDialog", "已发送，请检查邮箱是否受到报警邮件。应该在10秒内收到短信通知");
inline constexpr char kTestSendFailedText[] =
    QT_TRANSLATE_NOOP("SettingsDialog", "发送失败，登陆服务器失败，请检查网络");
// Shown by the owner of DisableAutoStart when the entry could not be deleted.
inline constexpr char kAutoStartDisableFailedText[] =
    QT_TRANSLATE_NOOP("SettingsDialog", "取消自启动失败！");

// What the settings need of the main window. Every call comes on the UI thread.
class SettingsHost {
  public:
    virtual ~SettingsHost() = default;
    // The smart-snapshot flag that alarm handling reads.
    virtual void SetSnapshotEnabled(bool enabled) = 0;
    virtual bool IsAutoStartEnabled() = 0;
    // Both report their own failures (DisableAutoStart shows kAutoStartDisableFailedText);
    // the dialog reads the state back afterwards either way.
    virtual void EnableAutoStart() = 0;
    virtual void DisableAutoStart() = 0;
    virtual void RefreshStatusPanel() = 0;
    // Hands the address (GBK bytes) to the relay server without pictures: true when it went
    // out, false when the link is not logged in.
    virtual bool SendAlarmUpload(const std::string& gbkMailbox) = 0;
    // A Save changed viewPassword (or turned it on or off): the relay link logs in again with
    // it at once. A host without a link has nothing to do.
    virtual void ViewPasswordChanged() {}
};

// Template 147. The password and the mailbox are only read from the edits; the opener
// commits them. The two switches act on appConfig and the host at once.
class SettingsDialog : public QDialog {
    Q_OBJECT

  public:
    explicit SettingsDialog(SettingsHost& host, QWidget* parent = nullptr);
    ~SettingsDialog() override;

    // The texts of the edits PasswordEdit, ConfirmEdit and MailboxEdit (GBK bytes): those of
    // appConfig at first, read back from the edits by ReadEdits.
    const std::string& Password() const { return password_; }
    const std::string& Confirmation() const { return confirmation_; }
    const std::string& Mailbox() const { return mailbox_; }
    // The start-at-login state as last read back.
    bool AutoStartEnabled() const { return autoStartEnabled_; }

    // The edits' texts into password(), confirmation() and mailbox().
    void ReadEdits();

    void ToggleSnapshot();
    void ToggleAutoStart();
    void TestSend();

    const DialogControls& Controls() const { return controls_; }

    // Save: the edits are read, then the dialog ends accepted.
    void accept() override;

  private:
    void ShowSettings();
    void ChooseNoPassword();
    void ChoosePassword();
    void ShowSnapshotState(bool on);
    void ShowAutoStartState(bool enabled);
    void ShowInEdit(int id, const std::string& value);
    void ReadEdit(int id, std::string& value);

    SettingsHost& host_;
    DialogControls controls_;
    std::string password_;
    std::string confirmation_;
    std::string mailbox_;
    bool autoStartEnabled_ = false;
};

// The whole run from the settings button: the dialog modally, then on Save with matching
// passwords viewPassword and alarmMailbox, SaveConfig, ViewPasswordChanged when the password
// changed, the restart message and RefreshStatusPanel. Returns the dialog's result
// (QDialog::Accepted or Rejected).
int OpenSettingsDialog(QWidget* parent, SettingsHost& host);

// The part after the dialog ended with Save: what OpenSettingsDialog does with its values.
// True when the values were committed.
bool CommitSettings(QWidget* parent, SettingsHost& host, const SettingsDialog& dialog);
