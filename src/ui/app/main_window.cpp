/*
 * Joins the camera, the frame pipeline, the relay link and the alarm uploader to the main dialog
 * and decides when they start and end. Frames enter the pipeline through PipelineConnection;
 * status changes come back as queued calls to the UI thread, and relay events come in through
 * relayEvents_. Initialize builds the window, opens the camera and starts capture. done,
 * CloseWithoutDisplay and RemoteShutdown end the work through CleanUp. A message box on the way
 * can let the window be closed in the middle of a step, which is why closed_ is tested again after
 * such steps.
 */
#include "ui/app/main_window.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMetaObject>
#include <QPushButton>
#include <QShowEvent>
#include <QUrl>
#include <cmath>
#include <cstdio>

#include "alarm/alarm_recording.h"
#include "alarm/record_space.h"
#include "alarm/status_line.h"
#include "config/app_config.h"
#include "frames/frame_slot.h"
#include "link/alarm_upload.h"
#include "link/relay_link.h"
#include "link/relay_session.h"
#include "media/h264_encoder.h"
#include "platform/log.h"
#include "platform/program_folder.h"
#include "platform/text_encoding.h"
#include "ui/app/preview_widget.h"
#include "ui/controls/group_box.h"
#include "ui/desktop/gbk_text.h"
#include "ui/desktop/message_box.h"
#include "ui/desktop/power_off.h"
#include "ui/desktop/ui_language.h"
#include "ui/desktop/url_opener.h"
#include "ui/desktop/web_pages.h"
#include "ui/dialogs/about_dialog.h"
#include "ui/dialogs/auto_start_switch.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/templates/app_icon.h"
#include "ui/templates/dialog_builder.h"
#include "ui/templates/dialog_static.h"
#include "ui/templates/strings.h"

// Lets Application reach the window from its static functions, which test it for null. Initialize
// sets it once the controls exist, and the destructor clears it; it stays set after the window was
// closed.
MainWindow* mainWindow = nullptr;

namespace {

namespace Id = MainWindowControl;

// The window's texts; tr() gives them in the window's language where they are shown.
constexpr char kCaption[] = QT_TRANSLATE_NOOP("MainWindow", "Ostavel移动看家电脑端");
constexpr char kCannotStartCapture[] =
    QT_TRANSLATE_NOOP("MainWindow", "无法启动采集。请插好USB摄像头并重启程序！");
constexpr char kConnecting[] = QT_TRANSLATE_NOOP("MainWindow", "正在连接服务器...");
constexpr char kCheckCamera[] = QT_TRANSLATE_NOOP("MainWindow", "请检查摄像头设置...");
constexpr char kLoginFailed[] = QT_TRANSLATE_NOOP("MainWindow", "登陆服务器失败，请检查网络");
// A saved viewing password that no login has carried to the relay yet: neither on nor off.
constexpr char kPasswordPending[] = QT_TRANSLATE_NOOP("MainWindow", "观看密码:连接服务器后生效");
// The relay's certificate did not pass (TLS): the camera sent it nothing.
constexpr char kCertificateRefused[] =
    QT_TRANSLATE_NOOP("MainWindow", "服务器证书不符，未登陆，请检查服务器设置");
constexpr char kViewerStarted[] = QT_TRANSLATE_NOOP("MainWindow", "有客户端开始观看");
constexpr char kViewerStopped[] = QT_TRANSLATE_NOOP("MainWindow", "有客户端退出观看");
constexpr char kNoServerStatus[] =
    QT_TRANSLATE_NOOP("MainWindow", "采集中, 目前没有连接服务器，无法远程观看");
// A shutdown order whose power-off was refused, and why.
constexpr char kPowerOffFailed[] = QT_TRANSLATE_NOOP("MainWindow", "关机失败：%1");
// What the camera's watch reports over the status line.
constexpr char kCameraNoPicture[] =
    QT_TRANSLATE_NOOP("MainWindow", "摄像头没有画面，正在重新连接…");
constexpr char kCameraFrozen[] =
    QT_TRANSLATE_NOOP("MainWindow", "摄像头画面静止不动，请检查摄像头");
constexpr char kCameraDark[] = QT_TRANSLATE_NOOP("MainWindow", "摄像头画面全黑，镜头可能被遮挡");
// A browser could not be started for the help page: the user opens it by hand.
constexpr char kBrowserRefusedAsRoot[] =
    QT_TRANSLATE_NOOP("MainWindow", "以root身份运行时无法启动浏览器。请用浏览器打开：\r\n%1");
constexpr char kNoBrowser[] =
    QT_TRANSLATE_NOOP("MainWindow", "无法打开浏览器。请用浏览器打开：\r\n%1");

}  // namespace

// Plays three parts for the window: the capture's owner, the pipeline's host and the preview's
// sink for full frames. The status methods can be called off the UI thread, where no widget may be
// touched, so they queue their work. The queued calls have the window as context: they run on its
// thread, and Qt drops those still waiting when it is destroyed.
class MainWindow::PipelineConnection : public FrameOwner,
                                       public FramePipelineHost,
                                       public FullFrameSink {
  public:
    explicit PipelineConnection(MainWindow& window) : window_(window) {}

    // Hands on the small frame and its full-size picture in one call, in the caller's thread.
    void OnFrame(const uint8_t* data, uint32_t length, const FullFrame& full) override {
        window_.pipeline_->OnFrame(data, length, &full);
    }

    // The preview's share of the full frames: every one while it is on the screen.
    bool WantsFrames() const override {
        // The sink is registered in the constructor but the preview is made only in Initialize, so
        // it may still be null here. Released() turns true in CleanUp and ends the preview's
        // share.
        return window_.preview_ != nullptr && window_.preview_->Showing() &&
               !window_.preview_->Released();
    }
    // Uses preview_ without a test: it relies on being called only after WantsFrames() said yes.
    void OnFullFrame(const FullFrame& frame) override { window_.preview_->Present(frame); }

    void OnCameraHealth(CameraHealth health) override {
        // A camera opened anew may point elsewhere or still be setting its exposure: its
        // first picture is no change of the scene.
        if (health == CameraHealth::Healthy && lastHealth_ == CameraHealth::NoPicture) {
            window_.pipeline_->RestartAfterCameraGap();
        }
        // Stored after the comparison, so one gap causes one restart. The reports NoPicture,
        // Healthy, Healthy restart the pipeline once; NoPicture, Dark, Healthy do not, as Dark is
        // then the last state.
        lastHealth_ = health;
        QMetaObject::invokeMethod(
            &window_, [this, health] { window_.ShowCameraHealth(health); }, Qt::QueuedConnection);
    }

    void ShowStatusText(const std::string& text) override {
        // The text is only a reference into the caller's data, so it is converted to a string of
        // its own before the queued call runs later.
        const QString copy = ShownText(text);
        QMetaObject::invokeMethod(
            &window_, [this, copy] { window_.SetStatusLine(copy); }, Qt::QueuedConnection);
    }

    // Unlike ShowStatusText, this reads the text when the queued call runs, not when it is queued,
    // so a line changed in between is shown in its newest form.
    void ShowStatusLine() override {
        QMetaObject::invokeMethod(
            &window_, [this] { window_.SetStatusLine(QStringFromUtf8(statusLine.Get())); },
            Qt::QueuedConnection);
    }

    void StartAlarmUpload(const std::string& recordFolder) override {
        // There is no uploader until StartCapture has made one; an alarm before that uploads
        // nothing. The mailbox is read for each upload, so a changed address counts from the next
        // alarm.
        if (window_.uploader_) {
            window_.uploader_->Start(recordFolder, ReadConfigValue(&AppConfig::alarmMailbox));
        }
    }

    void EndAlarmUpload() override {
        if (window_.uploader_) {
            window_.uploader_->Stop();
        }
    }

    bool IsRelayLoggedIn() const override { return window_.IsRelayLoggedIn(); }
    bool AlarmMailboxConfigured() const override { return IsMailboxConfigured(); }

  private:
    MainWindow& window_;
    // Starts as Healthy so that a first healthy report does not restart the pipeline.
    CameraHealth lastHealth_ = CameraHealth::Healthy;  // capture thread
};

class MainWindow::SettingsConnection : public SettingsHost {
  public:
    explicit SettingsConnection(MainWindow& window) : window_(window) {}
    void SetSnapshotEnabled(bool enabled) override { window_.SetSnapshotEnabled(enabled); }
    bool IsAutoStartEnabled() override { return IsAutoStartEnabledForProgram(); }
    void EnableAutoStart() override {
        // Passes this run's options along, so that they can be repeated by the automatic start.
        EnableAutoStartForProgram(RunOptionArguments(window_.options_));
    }
    void DisableAutoStart() override { DisableAutoStartForProgram(&window_); }
    void RefreshStatusPanel() override { window_.RefreshStatusPanel(); }
    bool SendAlarmUpload(const std::string& gbkMailbox) override {
        return window_.SendAlarmUpload(gbkMailbox);
    }
    void ViewPasswordChanged() override { window_.ApplyViewPassword(); }

  private:
    MainWindow& window_;
};

// Centres the preview in the box, in the coordinates of the box's parent. A box at left 10 and 200
// wide with a preview 176 wide gives 10 + 24 / 2 = 22. For a box 171 wide the offset is -5 / 2 =
// -2, not -3, and the preview sticks out on both sides.
QPoint PreviewOrigin(const QRect& groupBox, QSize previewSize) {
    // C++ division truncates toward zero, as the placement needs for narrow boxes.
    return QPoint(groupBox.left() + (groupBox.width() - previewSize.width()) / 2,
                  groupBox.top() + (groupBox.height() - previewSize.height()) / 2);
}

// Only connects the parts; controls and camera wait for Initialize. Members are initialised in the
// order the class declares them, not in the order of this list, so pipelineConnection_ has to be
// declared before pipeline_, which is given the object it points to.
MainWindow::MainWindow(const RunOptions& options, QWidget* parent)
    : QDialog(parent),
      options_(options),
      pipelineConnection_(std::make_unique<PipelineConnection>(*this)),
      pipeline_(std::make_unique<FramePipeline>(*pipelineConnection_, clock_, frameSlot_)),
      relayEvents_(this, [this](const RelayEvent& event) { return HandleRelayEvent(event); }),
      statusLineView_([this](const QString& text) {
          // The controls are built only in Initialize, so a text set before that finds no line to
          // go to.
          if (DialogStatic* line = controls_.Static(Id::StatusLine)) {
              line->SetText(text);
          }
      }) {
    setWindowIcon(MainIcon());
    // Registered once for the window's life. A capture made anew by MakeCapture gets the same
    // fullFrames_ and so reaches the preview without another Add.
    fullFrames_.Add(pipelineConnection_.get());
}

// Ends the work also for a window that was destroyed without being closed, but does not save the
// settings; that is CleanUp's part. After CleanUp the same stops run a second time here, so each
// of them has to bear being repeated.
MainWindow::~MainWindow() {
    // Threads first: none may call into a half-destroyed window.
    if (capture_) {
        capture_->Stop();
    }
    // The picture writer may still start an upload: it finishes before the uploader ends.
    pipeline_->ReleaseBuffers();
    StopThreads();
    // Tested because a window that never got through Initialize is not the one the pointer names.
    if (mainWindow == this) {
        mainWindow = nullptr;
    }
}

// Does its work once; a further call only tells whether the window is still open. False means it
// was closed during start-up. A missing camera is no failure: the window then opens without
// capture. The order matters: controls before the texts written to them, the settings before
// RefreshStatusPanel, the device before StartCapture.
bool MainWindow::Initialize() {
    if (initialised_) {
        return !closed_;
    }
    initialised_ = true;
    DialogBuildOptions buildOptions;
    buildOptions.selfDrawnGroupBoxIds = {Id::PreviewBox, Id::CameraBox, Id::StatusBox};
    buildOptions.createControl = [this](const ControlTemplate& control,
                                        QWidget* parent) -> QWidget* {
        // Only the preview is made here; null leaves the control to the builder.
        if (control.id != Id::Preview) {
            return nullptr;
        }
        preview_ = new PreviewWidget(parent);
        return preview_;
    };
    controls_.Build(this, MainDialogTemplate(), buildOptions);

    BuildContextMenu();

    MakeCapture();

    // StartCapture shows the line again, so without a camera it stays hidden.
    controls_.Control(Id::StatusLine)->hide();
    recordBaseFolder_ = RecordBaseFolder();
    LoadConfig();
    setWindowTitle(tr(kCaption));
    viewerPage_ = ViewerPageUrl(options_);
    DialogStatic* hint = controls_.Static(Id::ViewerHint);
    hint->SetText(hint->Text() + viewerPage_);
    RefreshStatusPanel();
    // Set before the camera is opened: opening may show a message box, and a termination signal or
    // a second start must find the window while that box is up.
    mainWindow = this;
    for (int id : {Id::PreviewBox, Id::CameraBox, Id::StatusBox}) {
        controls_.SelfDrawnGroupBox(id)->SetTitleColor(kTitleBlue, false);
    }

    connect(controls_.Button(Id::SettingsButton), &QPushButton::clicked, this,
            &MainWindow::OpenSettings);
    connect(controls_.Button(Id::FaqButton), &QPushButton::clicked, this, &MainWindow::OpenFaqPage);

    deviceOpen_ = OpenDevice();
    // If the window was closed while the camera was being opened, done() has cleaned up already
    // and nothing may be started after it.
    if (closed_) {
        return false;
    }
    captureRunning_ = false;
    PlacePreview();
    if (deviceOpen_) {
        StartCapture();
    }
    return !closed_;
}

// Used at start-up and again after a refused power-off, when CleanUp has stopped the former
// capture; the assignment destroys that one. Owner and sinks are set before Open() is called, so
// that trouble in opening already has a way to the user.
void MainWindow::MakeCapture() {
    CaptureOptions captureOptions;
    captureOptions.source = options_.camera;
    captureOptions.captureWidth = options_.captureWidth;
    captureOptions.captureHeight = options_.captureHeight;
    captureOptions.captureRate = options_.CaptureRate();
    captureOptions.clock = captureClock_;
    capture_ = std::make_unique<VideoCapture>(std::move(captureOptions));
    capture_->SetOwner(pipelineConnection_.get());
    capture_->SetFullFrameSink(&fullFrames_);
    // The box is shown directly from the call, with no queueing, so the capture has to call this
    // sink on the UI thread.
    capture_->SetMessageSink(
        [this](const std::string& text) { ShowMessage(this, ShownText(text)); });
}

// Opens the camera and fits the pipeline to what it delivers. On failure the frame header is
// reset, so no format of an earlier camera is left. If the window was closed meanwhile it returns
// at once and touches nothing more.
bool MainWindow::OpenDevice() {
    bool open = capture_->Open();
    if (closed_) {
        return false;
    }
    if (open) {
        frameHeader_ = capture_->VideoFormat();
        // Buffers of the camera's frame size: a YUY2 camera needs two bytes a pixel, not three;
        // and for the frames at the capture size where it is larger than 176 x 144.
        if (!pipeline_->AllocateBuffers(frameHeader_.IsYuy2() ? kFrameYuy2Bytes : kFrameBgrBytes,
                                        capture_->FullWidth(), capture_->FullHeight())) {
            // Without its buffers the pipeline cannot run: carry on as without a camera.
            capture_->Stop();
            // Leads into the else branch below, so that a camera without buffers leaves the same
            // state as no camera.
            open = false;
        }
    }
    if (open) {
        pipeline_->SetProgramDirectory(recordBaseFolder_);
        // The quota is counted in units of 1024 * 1024 bytes. The cast comes before the
        // multiplication so that it is done in 64 bits: a quota of 4096 gives 4294967296 bytes,
        // one more than 32 bits can hold.
        pipeline_->SetRecordSpace(std::make_unique<RecordSpaceGuard>(
            RecordRoot(recordBaseFolder_),
            static_cast<uint64_t>(options_.recordQuotaMb) * 1024 * 1024));
        pipeline_->SetBottomUpRgb(frameHeader_.BottomUp());
        preview_->SetPictureSize(capture_->FullWidth(), capture_->FullHeight());
    } else {
        frameHeader_ = FrameHeader{};
    }
    return open;
}

void MainWindow::BuildContextMenu() {
    contextMenu_ = new QMenu(this);
    contextMenu_->addAction(tr("还原(&R)"), this, [this] { showNormal(); });
    contextMenu_->addAction(tr("最小化(&N)"), this, [this] { showMinimized(); });
    contextMenu_->addAction(tr("最大化(&X)"), this, [this] { showMaximized(); });
    contextMenu_->addSeparator();
    contextMenu_->addAction(tr("关闭(&C)"), this, [this] { close(); });
    // An empty text leaves out both the entry and the separator above it.
    const QString about = TranslatedTemplateText(AboutMenuText());
    if (!about.isEmpty()) {
        contextMenu_->addSeparator();
        contextMenu_->addAction(about, this, [this] { ShowAbout(); });
    }
}

void MainWindow::contextMenuEvent(QContextMenuEvent* event) {
    if (contextMenu_ != nullptr) {
        contextMenu_->exec(event->globalPos());
    }
}

void MainWindow::ShowAbout() {
    AboutDialog about(this);
    about.exec();
}

void MainWindow::OpenFaqPage() {
    const QUrl page = HelpPageUrl(viewerPage_, IsRelayLoggedIn(),
                                  InstalledHelpPage(ProgramDirectory()), InstalledUiLanguage());
    // toDisplayString() leaves out a password in the address, which suits a log line and a message
    // box; OpenUrl gets the complete URL.
    const QString address = page.toDisplayString();
    switch (OpenUrl(page)) {
        case UrlOpening::Opened:
            Log(LogLevel::Info, "ui", "opened the help page %s", address.toUtf8().constData());
            return;
        case UrlOpening::RefusedAsRoot:
            Log(LogLevel::Warning, "ui", "no browser is started as root: the help page is %s",
                address.toUtf8().constData());
            ShowMessage(this, tr(kBrowserRefusedAsRoot).arg(address));
            return;
        case UrlOpening::Failed:
            Log(LogLevel::Warning, "ui", "no browser could be opened: the help page is %s",
                address.toUtf8().constData());
            ShowMessage(this, tr(kNoBrowser).arg(address));
            return;
    }
}

void MainWindow::OpenSettings() {
    // The host lives on this stack frame, so OpenSettingsDialog must not return while its dialog
    // can still call it.
    SettingsConnection host(*this);
    OpenSettingsDialog(this, host);
}

// Scales the preview with the dialog and rounds to whole pixels: a side of 176 at scale 1.3 is
// 228.8 and becomes 229, where a plain cast would give 228. The preview is raised because it lies
// over the group box it is centred in.
void MainWindow::PlacePreview() {
    const QRect box = controls_.Control(Id::PreviewBox)->geometry();
    const double scale = controls_.Scale();
    const QSize size(static_cast<int>(std::lround(kPreviewWidth * scale)),
                     static_cast<int>(std::lround(kPreviewHeight * scale)));
    const QPoint origin = PreviewOrigin(box, size);
    preview_->setGeometry(QRect(origin, size));
    preview_->raise();
    preview_->show();
}

// Writes the mail, snapshot and password texts anew from appConfig, so it has to be called after a
// change to one of these settings. The mailbox is held as GBK bytes and converted for display.
void MainWindow::RefreshStatusPanel() {
    const QString folder = QString::fromLocal8Bit(recordBaseFolder_.c_str());
    if (!appConfig.alarmMailbox.empty()) {
        controls_.Static(Id::MailState)
            ->SetText(tr("报警邮件推送:已启用 \r\n \r\n地址: %1")
                          .arg(QStringFromGbk(appConfig.alarmMailbox)));
    } else {
        controls_.Static(Id::MailState)->SetText(tr("报警邮件推送:未启用"));
    }
    DialogStatic* snapshot = controls_.Static(Id::SnapshotState);
    if (SnapshotShownAsOn(appConfig.snapshotMode)) {
        snapshot->SetText(tr("智能抓拍:已启用 \r\n \r\n保存路径:%1").arg(folder));
        snapshot->setEnabled(true);
    } else {
        snapshot->SetText(tr("智能抓拍:未启用"));
        snapshot->setEnabled(false);
    }
    // Pending is asked first, so a password just cleared also shows as waiting until a login has
    // carried the change, even though the saved one is already empty.
    controls_.Static(Id::PasswordState)
        ->SetText(PasswordChangePending()          ? tr(kPasswordPending)
                  : appConfig.viewPassword.empty() ? tr("观看密码:未启用")
                                                   : tr("观看密码:已启用"));
}

void MainWindow::ApplyViewPassword() {
    if (!relayLink_ || relayStopped_) {
        return;  // no link: the password goes with the next start's first login
    }
    // The value returned marks this change. PasswordChangePending later asks the session whether a
    // login has carried it, and the LoggedIn event then clears it.
    passwordChange_ = relayLink_->Session().ChangePassword(appConfig.viewPassword);
    RefreshStatusPanel();
}

// With a change noted but no link to ask, the change counts as pending.
bool MainWindow::PasswordChangePending() const {
    return passwordChange_.has_value() &&
           !(relayLink_ != nullptr && relayLink_->Session().PasswordLoggedIn(*passwordChange_));
}

// Makes the link and the uploader, starts the frames and last the link's threads. captureStarted_
// keeps a second call from doing anything; ResumeAfterRefusedPowerOff clears it to go through all
// of this again.
void MainWindow::StartCapture() {
    // Once per process: the capture thread uses the link and the uploader made here.
    if (captureStarted_) {
        return;
    }
    captureStarted_ = true;
    // The starting state is complete before streaming: frames arrive as soon as it runs.
    pipeline_->ResetForCapture(SnapshotOnAtCaptureStart(appConfig.snapshotMode));
    // The link object exists before frames flow: the capture thread asks it whether it is
    // logged in and starts alarm uploads on it. Its threads start below.
    relayLink_ = std::make_unique<RelayLink>(
        options_.relayHost, options_.RelayPortInUse(), RelayTimings{},
        MakeH264EncoderFactory(frameHeader_.BottomUp()), frameSlot_,
        RelayTransportSettings{options_.relayTls, options_.relayFingerprint});
    // The link's diagnostic lines (one a turn) are for debugging only: a desktop program's
    // output ends in the user's journal.
    const bool diagnostics = options_.logThreshold == LogLevel::Debug;
    relayLink_->Session().SetDiagnosticOutput(diagnostics ? stdout : nullptr,
                                              diagnostics ? stderr : nullptr);
    // The uploader works on the session of this one link, so a new link needs a new uploader. On a
    // resume the former uploader has been stopped by StopThreads before its link is replaced.
    uploader_ = std::make_unique<AlarmUploader>(relayLink_->Session());
    if (passwordChange_) {
        passwordChange_ = 0;  // a new link: its first login carries the saved password
    }
    captureRunning_ = capture_->Start();
    // Capture that does not start is not the end: the relay link is started all the same and the
    // status line asks to check the camera. Only a window closed while the box was up stops here,
    // since done() has cleaned up by then.
    if (!captureRunning_) {
        ShowMessage(this, tr(kCannotStartCapture));
        if (closed_) {
            return;
        }
    }
    SetRelayLine(tr(kConnecting));
    // The saved camera number and password go along with the start; the number the relay answers
    // with comes back in the LoggedIn event.
    relayLink_->Start(appConfig.cameraId, appConfig.viewPassword, &relayEvents_);

    controls_.Control(Id::StatusLine)->show();
    SetStatusLine(captureRunning_ ? QStringFromUtf8(statusLine.Get()) : tr(kCheckCamera));
}

// Stops the source before what it feeds: capture, preview, buffers, then link and uploader.
// Releasing the buffers also waits for the picture writer, which may still start an upload. The
// objects are stopped but not destroyed, because after a refused power-off the window goes on with
// them or replaces them.
void MainWindow::CleanUp() {
    // Comes before the stops, which wait for threads: the settings are saved even if the process
    // is killed during that wait.
    SaveConfig();
    if (capture_) {
        capture_->Stop();  // no frame is handled or starts after this
    }
    if (preview_ != nullptr) {
        preview_->Release();
    }
    if (deviceOpen_) {
        pipeline_->ReleaseBuffers();
    }
    StopThreads();
}

// The counterpart of done() for a lost display, called from the exit handler of DisplayLossGuard.
// It leaves out QDialog::done, which would work on a window that no longer has a display. closed_
// is set first, so a later done() does not clean up again.
void MainWindow::CloseWithoutDisplay() {
    if (closed_) {
        return;
    }
    closed_ = true;
    CleanUp();
}

void MainWindow::StopThreads() {
    // A relay thread may be waiting for this very thread to handle its event.
    relayEvents_.Stop();
    // The flag keeps logout and join to one per link, as this runs both from CleanUp and from the
    // destructor. The link object stays, so IsRelayLoggedIn can still ask it, while Session()
    // gives null from here on.
    if (relayLink_ && !relayStopped_) {
        relayLink_->Stop();  // logout, stop, join
        relayStopped_ = true;
    }
    if (uploader_) {
        uploader_->Stop();
    }
}

// QDialog's accept() and reject() end here, and so does closing the visible window. The first call
// cleans up; later ones only pass the result on.
void MainWindow::done(int result) {
    if (closed_) {
        QDialog::done(result);
        return;
    }
    // Set before QDialog::done, so that code it triggers already sees the window as closed.
    closed_ = true;
    // Hides the window before the clean-up, so the user does not look at a dead window while
    // threads are being joined. exec() returns only after CleanUp is through.
    QDialog::done(result);
    CleanUp();
}

void MainWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Qt sends a show event each time the window is shown again, but Application times the start
    // and may quit on FirstShown, so it is sent for the first one only.
    if (!shownOnce_) {
        shownOnce_ = true;
        emit FirstShown();
    }
}

void MainWindow::SetStatusLine(const QString& text) {
    statusLineView_.SetText(text);
}

// The camera's report is set apart from the ordinary text, so neither overwrites the other; an
// empty report takes it away once the camera is healthy.
void MainWindow::ShowCameraHealth(CameraHealth health) {
    switch (health) {
        case CameraHealth::Healthy:
            statusLineView_.SetCameraReport(QString());
            break;
        case CameraHealth::NoPicture:
            statusLineView_.SetCameraReport(tr(kCameraNoPicture));
            break;
        case CameraHealth::Frozen:
            statusLineView_.SetCameraReport(tr(kCameraFrozen));
            break;
        case CameraHealth::Dark:
            statusLineView_.SetCameraReport(tr(kCameraDark));
            break;
    }
}

// The relay line is a control of its own, so camera reports do not cover it.
void MainWindow::SetRelayLine(const QString& text) {
    controls_.Static(Id::RelayLine)->SetText(text);
}

// The number is offered to viewers only while the link is logged in: one saved by an earlier run
// is not enough, as nobody could watch by it yet.
void MainWindow::RebuildStatusLine() {
    const std::string cameraId = appConfig.cameraId;
    const QString text = !cameraId.empty() && IsRelayLoggedIn()
                             ? tr("采集中, 请使用CID为%1观看").arg(QStringFromGbk(cameraId))
                             : tr(kNoServerStatus);
    // Kept as shown, in the window's language: the pipeline shows it again after an alarm.
    statusLine.Set(text.toStdString());
    SetStatusLine(text);
}

void MainWindow::StoreCameraId(int32_t cid) {
    const std::string text = std::to_string(cid);
    // The relay normally gives the same number at each login, and then the file is not written
    // again.
    if (appConfig.cameraId == text) {
        return;
    }
    WriteConfigValue(&AppConfig::cameraId, text);
    // Saved at once: viewers know the camera by this number, and a program that ends without
    // closing its window (killed, or the display gone) must not lose it.
    SaveConfig();
}

// Runs on the UI thread while a relay thread may be waiting for the answer. The answer is true
// only for a shutdown whose power-off was accepted; the other events give false.
bool MainWindow::HandleRelayEvent(const RelayEvent& event) {
    switch (event.code) {
        case RelayEventCode::LoggedIn:
            // A login that still carried the former password leaves the change pending, and the
            // panel goes on saying so.
            if (passwordChange_ && !PasswordChangePending()) {
                passwordChange_.reset();
                RefreshStatusPanel();
            }
            // Stored before RebuildStatusLine, which reads the number from appConfig.
            StoreCameraId(event.value);
            SetRelayLine(tr("登陆成功，摄像头ID:%1").arg(event.value));
            RebuildStatusLine();
            return false;
        case RelayEventCode::LoginFailed:
            SetRelayLine(tr(kLoginFailed));
            RebuildStatusLine();
            return false;
        case RelayEventCode::CertificateRefused:
            SetRelayLine(tr(kCertificateRefused));
            RebuildStatusLine();
            // Covers the general text RebuildStatusLine has just shown. Only the display changes:
            // statusLine keeps the general text, which comes back at the next ShowStatusLine.
            SetStatusLine(tr(kCertificateRefused));
            return false;
        case RelayEventCode::ViewerStarted:
            // A passing notice that is not kept in statusLine, so it disappears when the standing
            // text is shown again.
            SetStatusLine(tr(kViewerStarted));
            return false;
        case RelayEventCode::ViewerStopped:
            SetStatusLine(tr(kViewerStopped));
            return false;
        case RelayEventCode::ShutdownOrdered:
            return RemoteShutdown();
        case RelayEventCode::VersionRefused: {
            // The relay's phone page is where a newer version is told of.
            const QString text = tr("版本不支持，请到%1下载更新版本！").arg(viewerPage_);
            SetRelayLine(text);
            ShowMessage(this, text);
            return false;
        }
        default:
            return false;
    }
}

// Cleans up before asking for the power-off, because once that is accepted the machine may go down
// at any moment. closed_ stays false, so the window can go on after a refusal. As this runs inside
// a relay event, CleanUp depends on relayEvents_.Stop() to free the waiting relay thread before it
// is joined.
bool MainWindow::RemoteShutdown() {
    CleanUp();
    const PowerOffResult powerOff = RequestPowerOff(options_.shutdown);
    if (powerOff.accepted) {
        Log(LogLevel::Info, "shutdown", "the relay ordered a shutdown; the power-off was accepted");
        return true;
    }
    ResumeAfterRefusedPowerOff(powerOff.reason);
    return false;
}

void MainWindow::ResumeAfterRefusedPowerOff(const std::string& reason) {
    Log(LogLevel::Warning, "shutdown",
        "关机失败 (the power-off failed): %s; capture, alarms and "
        "the relay link resume",
        reason.c_str());
    if (closed_) {
        return;
    }
    // Takes back the Stop() from StopThreads, and has to come before StartCapture, whose new link
    // delivers its events here.
    relayEvents_.Resume();
    // What CleanUp ended comes back as at start-up: a camera opened anew, its buffers, the
    // preview, capture and a new relay link.
    if (deviceOpen_) {
        MakeCapture();
        deviceOpen_ = OpenDevice();
        if (closed_) {
            return;
        }
        if (deviceOpen_) {
            preview_->Resume();
            // Both flags must be cleared before StartCapture: the first would make it return at
            // once, and the second would keep Session() null for the new link. If the camera did
            // not open again they stay set, and no new link is made.
            captureStarted_ = false;
            relayStopped_ = false;
            StartCapture();
        }
    }
    // Comes last because StartCapture writes its own text to the status line.
    SetStatusLine(tr(kPowerOffFailed).arg(QStringFromUtf8(reason)));
}

void MainWindow::SetSnapshotEnabled(bool enabled) {
    pipeline_->SetSnapshotEnabled(enabled);
}

bool MainWindow::SnapshotEnabled() const {
    return pipeline_->SnapshotEnabled();
}

// Goes straight to the session, not through uploader_, and returns false when there is no running
// link.
bool MainWindow::SendAlarmUpload(const std::string& mailbox) {
    RelaySession* session = Session();
    if (session == nullptr) {
        return false;
    }
    return session->SendAlarmUpload(mailbox, nullptr, nullptr);
}

// Null before StartCapture and after StopThreads. The session belongs to the link and ends when a
// resume replaces it, so the pointer should be fetched for each use and not kept.
RelaySession* MainWindow::Session() {
    return relayLink_ && !relayStopped_ ? &relayLink_->Session() : nullptr;
}

// Also called for the pipeline off the UI thread. That is why the link is made, or replaced, only
// while no frames flow.
bool MainWindow::IsRelayLoggedIn() const {
    return relayLink_ != nullptr && relayLink_->Session().LoggedIn();
}
