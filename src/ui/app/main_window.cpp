#include "ui/app/main_window.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMetaObject>
#include <QPushButton>
#include <QShowEvent>
#include <QThread>
#include <QUrl>

#include "alarm/status_line.h"
#include "config/app_config.h"
#include "media/h264_encoder.h"
#include "platform/program_folder.h"
#include "platform/text_encoding.h"
#include "relay/alarm_upload.h"
#include "relay/frame_slot.h"
#include "relay/relay_link.h"
#include "relay/relay_session.h"
#include "ui/app/preview_widget.h"
#include "ui/controls/group_box.h"
#include "ui/desktop/gbk_text.h"
#include "ui/desktop/message_box.h"
#include "ui/desktop/power_off.h"
#include "ui/desktop/url_opener.h"
#include "ui/dialogs/about_dialog.h"
#include "ui/dialogs/auto_start_switch.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/templates/app_icon.h"
#include "ui/templates/dialog_static.h"
#include "ui/templates/strings.h"

MainWindow* mainWindow = nullptr;

namespace {

constexpr int kPreviewId = 1001;
constexpr int kPreviewBoxId = 1002;
constexpr int kCameraBoxId = 1004;
constexpr int kStatusBoxId = 1005;
constexpr int kPasswordStateId = 1007;
constexpr int kStatusLineId = 1008;
constexpr int kMailStateId = 1010;
constexpr int kSnapshotStateId = 1012;
constexpr int kRelayLineId = 1036;
constexpr int kSettingsButtonId = 1037;
constexpr int kFaqButtonId = 1038;
constexpr int kAboutCommand = 16;

const QString kCaption = QStringLiteral("Ostavel移动看家电脑端");
const QString kCannotStartCapture = QStringLiteral("无法启动采集。请插好USB摄像头并重启程序！");
const QString kConnecting = QStringLiteral("正在连接服务器...");
const QString kCheckCamera = QStringLiteral("请检查摄像头设置...");
const QString kLoginFailed = QStringLiteral("登陆服务器失败，请检查网络");
const QString kViewerStarted = QStringLiteral("有客户端开始观看");
const QString kViewerStopped = QStringLiteral("有客户端退出观看");
constexpr char kNoServerStatus[] = "采集中, 目前没有连接服务器，无法远程观看";

// What the settings dialog reaches of the main window.
class MainWindowSettingsHost : public SettingsHost {
  public:
    explicit MainWindowSettingsHost(MainWindow& window) : window(window) {}
    void SetSnapshotEnabled(int enabled) override { window.SetSnapshotEnabled(enabled != 0); }
    int IsAutoStartEnabled() override { return window.IsAutoStartEnabled(); }
    void EnableAutoStart() override { window.EnableAutoStart(); }
    void DisableAutoStart() override { window.DisableAutoStart(); }
    void RefreshStatusPanel() override { window.RefreshStatusPanel(); }
    int SendAlarmUpload(const std::string& gbkMailbox) override {
        return window.SendAlarmUpload(gbkMailbox);
    }

  private:
    MainWindow& window;
};

}  // namespace

QPoint PreviewOrigin(const QRect& groupBox, QSize previewSize) {
    // C++ division truncates toward zero, as the placement needs for narrow boxes.
    return QPoint(groupBox.left() + (groupBox.width() - previewSize.width()) / 2,
                  groupBox.top() + (groupBox.height() - previewSize.height()) / 2);
}

int MainWindow::IsAutoStartEnabled() {
    return IsAutoStartEnabledForProgram();
}

void MainWindow::EnableAutoStart() {
    EnableAutoStartForProgram();
}

void MainWindow::DisableAutoStart() {
    DisableAutoStartForProgram(this);
}

MainWindow::MainWindow(QWidget* parent)
    : QDialog(parent), pipeline_(std::make_unique<FramePipeline>(*this, clock_, frameSlot)) {
    setWindowIcon(MainIcon());
}

MainWindow::~MainWindow() {
    // Threads first: none may call into a half-destroyed window.
    if (capture_) {
        capture_->Stop();
    }
    StopThreads();
    if (mainWindow == this) {
        mainWindow = nullptr;
    }
}

bool MainWindow::OnInitDialog() {
    if (initialised_) {
        return !closed_;
    }
    initialised_ = true;
    DialogBuildOptions options;
    options.selfDrawnGroupBoxIds = {kPreviewBoxId, kCameraBoxId, kStatusBoxId};
    options.createControl = [this](const ControlTemplate& control, QWidget* parent) -> QWidget* {
        if (control.id != kPreviewId) {
            return nullptr;
        }
        preview_ = new PreviewWidget(parent);
        return preview_;
    };
    controls_.Build(this, MainDialogTemplate(), options);
    previewBox_ = controls_.SelfDrawnGroupBox(kPreviewBoxId);
    cameraBox_ = controls_.SelfDrawnGroupBox(kCameraBoxId);
    statusBox_ = controls_.SelfDrawnGroupBox(kStatusBoxId);

    BuildSystemMenu();

    capture_ = std::make_unique<VideoCapture>();
    capture_->SetOwner(this);
    capture_->SetMessageSink(
        [this](const std::string& text) { ShowMessage(this, QStringFromUtf8(text)); });

    controls_.Control(kStatusLineId)->hide();
    LoadConfig();
    setWindowTitle(kCaption);
    RefreshStatusPanel();
    mainWindow = this;
    for (GroupBox* box : {previewBox_, cameraBox_, statusBox_}) {
        box->SetTitleColor(kTitleBlue, false);
    }

    connect(controls_.Button(kSettingsButtonId), &QPushButton::clicked, this,
            &MainWindow::OpenSettings);
    connect(controls_.Button(kFaqButtonId), &QPushButton::clicked, this, &MainWindow::OpenFaqPage);

    deviceOpen_ = capture_->Open();
    if (closed_) {
        return false;
    }
    if (deviceOpen_) {
        frameHeader_ = capture_->videoFormat();
        if (!pipeline_->AllocateBuffers()) {
            // Without its buffers the pipeline cannot run: carry on as without a camera.
            capture_->Stop();
            deviceOpen_ = 0;
        }
    }
    if (deviceOpen_) {
        pipeline_->SetProgramDirectory(ProgramDirectory());
        pipeline_->SetBottomUpRgb(frameHeader_.BottomUp());
    } else {
        frameHeader_ = FrameHeader{};
    }
    preview_->SetFormat(frameHeader_);
    captureRunning_ = 0;
    PlacePreview();
    if (deviceOpen_) {
        StartCapture();
    }
    return !closed_;
}

void MainWindow::BuildSystemMenu() {
    systemMenu_ = new QMenu(this);
    systemMenu_->addAction(QStringLiteral("还原(&R)"), this, [this] { showNormal(); });
    systemMenu_->addAction(QStringLiteral("最小化(&N)"), this, [this] { showMinimized(); });
    systemMenu_->addAction(QStringLiteral("最大化(&X)"), this, [this] { showMaximized(); });
    systemMenu_->addSeparator();
    systemMenu_->addAction(QStringLiteral("关闭(&C)"), this, [this] { close(); });
    const std::string_view about = AboutMenuText();
    if (!about.empty()) {
        systemMenu_->addSeparator();
        systemMenu_->addAction(QStringFromUtf8(about), this,
                               [this] { OnSysCommand(kAboutCommand); });
    }
}

void MainWindow::contextMenuEvent(QContextMenuEvent* event) {
    if (systemMenu_ != nullptr) {
        systemMenu_->exec(event->globalPos());
    }
}

void MainWindow::OnSysCommand(int command) {
    if ((command & 0xFFF0) == kAboutCommand) {
        ShowAbout();
    }
}

void MainWindow::ShowAbout() {
    AboutDialog about(this);
    about.exec();
}

void MainWindow::OpenFaqPage() {
    OpenUrl(QUrl(QStringFromUtf8(FaqPageUrl())));
}

void MainWindow::OpenSettings() {
    MainWindowSettingsHost host(*this);
    OpenSettingsDialog(this, host);
}

void MainWindow::PlacePreview() {
    const QRect box = controls_.Control(kPreviewBoxId)->geometry();
    const double scale = controls_.scale();
    const QSize size(static_cast<int>(std::lround(kPreviewWidth * scale)),
                     static_cast<int>(std::lround(kPreviewHeight * scale)));
    const QPoint origin = PreviewOrigin(box, size);
    preview_->setGeometry(QRect(origin, size));
    preview_->raise();
    preview_->show();
}

void MainWindow::RefreshStatusPanel() {
    const QString folder = QString::fromLocal8Bit(ProgramDirectory().c_str());
    if (!appConfig.alarmMailbox.empty()) {
        controls_.Static(kMailStateId)
            ->setText(QStringLiteral("报警邮件推送:已启用 \r\n \r\n地址: ") +
                      QStringFromGbk(appConfig.alarmMailbox));
    } else {
        controls_.Static(kMailStateId)->setText(QStringLiteral("报警邮件推送:未启用"));
    }
    DialogStatic* snapshot = controls_.Static(kSnapshotStateId);
    if (SnapshotShownAsOn(appConfig.snapshotMode)) {
        snapshot->setText(QStringLiteral("智能抓拍:已启用 \r\n \r\n保存路径:") + folder);
        snapshot->setEnabled(true);
    } else {
        snapshot->setText(QStringLiteral("智能抓拍:未启用"));
        snapshot->setEnabled(false);
    }
    controls_.Static(kPasswordStateId)
        ->setText(appConfig.viewPassword.empty() ? QStringLiteral("观看密码:未启用")
                                                 : QStringLiteral("观看密码:已启用"));
}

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
    const RelayEndpoint endpoint = RelayEndpointFromEnvironment();
    relayLink_ =
        std::make_unique<RelayLink>(endpoint.host, endpoint.port, RelayTimings{},
                                    MakeH264EncoderFactory(frameHeader_.BottomUp()), frameSlot);
    uploader_ = std::make_unique<AlarmUploader>(relayLink_->Session());
    captureRunning_ = capture_->Start();
    if (!captureRunning_) {
        ShowMessage(this, kCannotStartCapture);
        if (closed_) {
            return;
        }
    }
    SetRelayLine(kConnecting);
    relayLink_->Start(appConfig.cameraId, appConfig.viewPassword, &MainWindow::RelayEventCallback,
                      this);

    QWidget* statusLineWidget = controls_.Control(kStatusLineId);
    statusLineWidget->show();
    SetStatusLine(captureRunning_ ? QStringFromUtf8(statusLine.Get()) : kCheckCamera);
}

void MainWindow::CleanUp() {
    SaveConfig();
    if (capture_) {
        capture_->Stop();  // no OnFrame runs or starts after this
    }
    if (preview_ != nullptr) {
        preview_->Release();
    }
    if (deviceOpen_) {
        pipeline_->ReleaseBuffers();
    }
    StopThreads();
}

void MainWindow::StopThreads() {
    // A relay thread may be waiting for this very thread to handle its event.
    StopRelayDelivery();
    if (relayLink_ && !relayStopped_) {
        relayLink_->Stop();  // logout, stop, join
        relayStopped_ = true;
    }
    if (uploader_) {
        uploader_->Stop();
    }
}

void MainWindow::done(int result) {
    if (closed_) {
        QDialog::done(result);
        return;
    }
    closed_ = true;
    QDialog::done(result);
    CleanUp();
}

void MainWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!shownOnce_) {
        shownOnce_ = true;
        emit firstShown();
    }
}

void MainWindow::SetStatusLine(const QString& text) {
    controls_.Static(kStatusLineId)->setText(text);
}

void MainWindow::SetRelayLine(const QString& text) {
    controls_.Static(kRelayLineId)->setText(text);
}

void MainWindow::RebuildStatusLine() {
    const std::string cameraId = appConfig.cameraId;
    const std::string text = !cameraId.empty() && IsRelayLoggedIn()
                                 ? "采集中, 请使用CID为" + GbkToUtf8(cameraId) + "观看"
                                 : std::string(kNoServerStatus);
    statusLine.Set(text);
    SetStatusLine(QStringFromUtf8(text));
}

int MainWindow::OnRelayEvent(int, const RelayEvent* event) {
    if (event == nullptr) {
        return 0;
    }
    switch (event->code) {
        case LoggedIn:
            WriteConfigValue(&AppConfig::cameraId, std::to_string(event->value));
            SetRelayLine(QStringLiteral("登陆成功，摄像头ID:%1").arg(event->value));
            RebuildStatusLine();
            return 0;
        case LoginFailed:
            SetRelayLine(kLoginFailed);
            RebuildStatusLine();
            return 0;
        case ViewerStarted:
            SetStatusLine(kViewerStarted);
            return 0;
        case ViewerStopped:
            SetStatusLine(kViewerStopped);
            return 0;
        case ShutdownOrdered:
            return RemoteShutdown();
        case VersionRefused: {
            const QString text = QStringLiteral("版本不支持，请到") +
                                 QStringFromUtf8(DownloadPageUrl()) +
                                 QStringLiteral("下载更新版本！");
            SetRelayLine(text);
            ShowMessage(this, text);
            return 0;
        }
        default:
            return 0;
    }
}

int MainWindow::RemoteShutdown() {
    CleanUp();
    return RequestPowerOff() ? 1 : 0;
}

int MainWindow::RelayEventCallback(int code, int value, void* context) {
    auto* window = static_cast<MainWindow*>(context);
    if (window == nullptr) {
        return 0;
    }
    return window->DeliverRelayEvent(code, value);
}

int MainWindow::DeliverRelayEvent(int code, int value) {
    if (QThread::currentThread() == thread()) {
        {
            std::lock_guard<std::mutex> guard(deliveryLock_);
            if (deliveryStopped_) {
                return 0;
            }
        }
        const RelayEvent event{code, value};
        return OnRelayEvent(0, &event);
    }
    struct Pending {
        bool done = false;
        int result = 0;
    };
    auto pending = std::make_shared<Pending>();
    {
        std::lock_guard<std::mutex> guard(deliveryLock_);
        if (deliveryStopped_) {
            return 0;
        }
    }
    QMetaObject::invokeMethod(
        this,
        [this, pending, code, value] {
            {
                // An event whose thread was let go by a stop is not acted on any more.
                std::lock_guard<std::mutex> guard(deliveryLock_);
                if (deliveryStopped_) {
                    pending->done = true;
                    return;
                }
            }
            const RelayEvent event{code, value};
            const int result = OnRelayEvent(0, &event);
            std::lock_guard<std::mutex> guard(deliveryLock_);
            pending->result = result;
            pending->done = true;
            deliveryDone_.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(deliveryLock_);
    deliveryDone_.wait(lock, [&] { return pending->done || deliveryStopped_; });
    return pending->result;
}

void MainWindow::StopRelayDelivery() {
    std::lock_guard<std::mutex> guard(deliveryLock_);
    deliveryStopped_ = true;
    deliveryDone_.notify_all();
}

void MainWindow::SetSnapshotEnabled(bool enabled) {
    pipeline_->snapshotEnabled.store(enabled ? 1 : 0);
}

bool MainWindow::SnapshotEnabled() const {
    return pipeline_->snapshotEnabled.load() != 0;
}

int MainWindow::SendAlarmUpload(const std::string& mailbox) {
    RelaySession* session = relaySession();
    if (session == nullptr) {
        return 0;
    }
    return session->SendAlarmUpload(mailbox, nullptr, nullptr);
}

RelaySession* MainWindow::relaySession() {
    return relayLink_ && !relayStopped_ ? &relayLink_->Session() : nullptr;
}

void MainWindow::OnFrame(const uint8_t* data, uint32_t length) {
    pipeline_->OnFrame(data, length);
}

void MainWindow::ShowStatusText(const std::string& text) {
    const QString copy = QStringFromUtf8(text);
    QMetaObject::invokeMethod(
        this, [this, copy] { SetStatusLine(copy); }, Qt::QueuedConnection);
}

void MainWindow::ShowStatusLine() {
    QMetaObject::invokeMethod(
        this, [this] { SetStatusLine(QStringFromUtf8(statusLine.Get())); }, Qt::QueuedConnection);
}

void MainWindow::PresentPreview(const uint8_t* data, size_t length) {
    preview_->Present(data, length);
}

void MainWindow::StartAlarmUpload(const std::string& recordFolder) {
    if (uploader_) {
        uploader_->Start(recordFolder);
    }
}

void MainWindow::EndAlarmUpload() {
    if (uploader_) {
        uploader_->Stop();
    }
}

bool MainWindow::IsRelayLoggedIn() const {
    return relayLink_ != nullptr && const_cast<RelayLink&>(*relayLink_).Session().LoggedIn();
}
