// The settings window: viewing password, alarm mailbox with a test send, smart snapshot and
// start at login.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <string>

#include "ui/templates/dialog_builder.h"

class GroupBox;
class QLineEdit;

// Messages of the settings.
inline constexpr char kPasswordMismatchText[] = "密码不一致，请重新输入";
inline constexpr char kRestartToApplyText[] = "请重启程序使配置生效！";
// Shown instead when the file could not be written: the settings act in memory and the next
// save (at the latest when the program closes) tries again.
inline constexpr char kSaveFailedText[] = "配置文件保存失败，请检查当前目录是否可写！";
inline constexpr char kTestSentText[] =
    "已发送，请检查邮箱是否受到报警邮件。应该在10秒内收到短信通知";
inline constexpr char kTestSendFailedText[] = "发送失败，登陆服务器失败，请检查网络";
// Shown by the owner of DisableAutoStart when the entry could not be deleted.
inline constexpr char kAutoStartDisableFailedText[] = "取消自启动失败！";

// What the settings need of the main window. Every call comes on the UI thread.
class SettingsHost {
  public:
    virtual ~SettingsHost() = default;
    // The smart-snapshot flag that alarm handling reads; 0 or 1.
    virtual void SetSnapshotEnabled(int enabled) = 0;
    virtual int IsAutoStartEnabled() = 0;
    // Both report their own failures (DisableAutoStart shows kAutoStartDisableFailedText);
    // the dialog reads the state back afterwards either way.
    virtual void EnableAutoStart() = 0;
    virtual void DisableAutoStart() = 0;
    virtual void RefreshStatusPanel() = 0;
    // Hands the address (GBK bytes) to the relay server without pictures: 1 when it went
    // out, 0 when the link is not logged in.
    virtual int SendAlarmUpload(const std::string& gbkMailbox) = 0;
};

// Template 147. The password and the mailbox are only read into the members; the opener
// commits them. The two switches act on appConfig and the host at once.
class SettingsDialog : public QDialog {
    Q_OBJECT

  public:
    explicit SettingsDialog(SettingsHost& host, QWidget* parent = nullptr);
    ~SettingsDialog() override;

    // Edits 1025, 1026 and 1027 (GBK bytes): set from appConfig on construction, read back
    // from the edits by DoDataExchange(true).
    std::string passwordText;
    std::string confirmText;
    std::string mailboxText;
    // The start-at-login state as last read back.
    int autoStartState = 0;

    GroupBox* accessBox = nullptr;
    GroupBox* alarmBox = nullptr;
    GroupBox* snapshotBox = nullptr;
    GroupBox* autoStartBox = nullptr;

    // true: edits -> members; false: members -> edits.
    void DoDataExchange(bool saveAndValidate);

    void ToggleSnapshot();
    void ToggleAutoStart();
    void TestSend();

    const DialogControls& controls() const { return controls_; }

    // Save: the members take the edits' texts, then the dialog ends accepted.
    void accept() override;

  private:
    void OnInitDialog();
    void OnNoPassword();
    void OnPassword();
    void ShowSnapshotState(bool on);
    void ShowAutoStartState(int enabled);
    void ExchangeEdit(int id, std::string& member, bool saveAndValidate);

    SettingsHost& host_;
    DialogControls controls_;
};

// The whole run from button 1037: the dialog modally, then on Save with matching passwords
// viewPassword and alarmMailbox, SaveConfig, the restart message and RefreshStatusPanel.
// Returns the dialog's result (QDialog::Accepted or Rejected).
int OpenSettingsDialog(QWidget* parent, SettingsHost& host);

// The part after the dialog ended with Save: what OpenSettingsDialog does with its members.
// True when the values were committed.
bool CommitSettings(QWidget* parent, SettingsHost& host, const SettingsDialog& dialog);
