#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "alarm/frame_pipeline.h"
#include "capture/video_capture.h"
#include "platform/clock.h"
#include "relay/relay_events.h"
#include "ui/templates/dialog_builder.h"

class AlarmUploader;
class GroupBox;
class PreviewWidget;
class QMenu;
class RelayLink;
class RelaySession;

// The size of the preview, in pixels at scale 1.
inline constexpr int kPreviewWidth = 290;
inline constexpr int kPreviewHeight = 237;
// Where the preview lies in a group box given in client coordinates: centred, the halving
// rounded toward zero (so a narrower box gives a negative offset that overlaps its edge).
QPoint PreviewOrigin(const QRect& groupBox, QSize previewSize = {kPreviewWidth, kPreviewHeight});

// The main window: preview, status line, relay line and status panel; owns capture, the
// frame pipeline and the relay link.
//
// Threads: everything runs on the UI thread except OnFrame and the FramePipelineHost calls
// (capture thread) and RelayEventCallback (relay threads), which hands the event to the UI
// thread and waits there until it was handled or the link is being stopped.
class MainWindow : public QDialog, public FrameOwner, public FramePipelineHost {
    Q_OBJECT

  public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Builds the window and starts everything, before the window is first shown. False when
    // the window was closed meanwhile (a termination signal during a start-up message).
    bool OnInitDialog();
    void RefreshStatusPanel();
    // Starts capture and the relay link; runs once, later calls return at once.
    void StartCapture();
    // Saves the configuration and releases capture, preview, buffers and threads, in that
    // order. Safe to run any number of times.
    void CleanUp();

    // Returns 1 when it started a shutdown of the computer.
    int OnRelayEvent(int first, const RelayEvent* event);
    static int RelayEventCallback(int code, int value, void* context);

    // For the settings dialog.
    void SetSnapshotEnabled(bool enabled);
    bool SnapshotEnabled() const;
    // 1 when the address reached the relay server, 0 when the link is not logged in.
    int SendAlarmUpload(const std::string& mailbox);
    RelaySession* relaySession();

    // Start at login (the system autostart folder); the settings dialog's switch.
    int IsAutoStartEnabled();
    void EnableAutoStart();
    void DisableAutoStart();

    // FrameOwner (capture thread).
    void OnFrame(const uint8_t* data, uint32_t length) override;

    // FramePipelineHost (capture thread).
    void ShowStatusText(const std::string& text) override;
    void ShowStatusLine() override;
    void PresentPreview(const uint8_t* data, size_t length) override;
    void StartAlarmUpload(const std::string& recordFolder) override;
    void EndAlarmUpload() override;
    bool IsRelayLoggedIn() const override;

    void done(int result) override;

    // The window's menu (right click): window commands, a separator and the About item.
    QMenu* systemMenu() const { return systemMenu_; }
    void OnSysCommand(int command);
    const DialogControls& controls() const { return controls_; }
    PreviewWidget* preview() const { return preview_; }
    int deviceOpen() const { return deviceOpen_; }
    int captureRunning() const { return captureRunning_; }
    bool closed() const { return closed_; }
    bool BuffersAllocated() const { return pipeline_->BuffersAllocated(); }
    bool RelayRunning() const { return relayLink_ != nullptr && !relayStopped_; }

  signals:
    void firstShown();

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void BuildSystemMenu();
    void PlacePreview();
    void RebuildStatusLine();
    void SetStatusLine(const QString& text);
    void SetRelayLine(const QString& text);
    int RemoteShutdown();
    int DeliverRelayEvent(int code, int value);
    void StopRelayDelivery();
    // Ends the relay and upload threads (after capture has stopped); may run again.
    void StopThreads();
    void ShowAbout();
    void OpenFaqPage();
    void OpenSettings();

    DialogControls controls_;
    GroupBox* previewBox_ = nullptr;
    GroupBox* cameraBox_ = nullptr;
    GroupBox* statusBox_ = nullptr;
    PreviewWidget* preview_ = nullptr;
    QMenu* systemMenu_ = nullptr;

    std::unique_ptr<VideoCapture> capture_;
    int deviceOpen_ = 0;
    int captureRunning_ = 0;
    FrameHeader frameHeader_;

    SystemClock clock_;
    std::unique_ptr<FramePipeline> pipeline_;
    std::unique_ptr<RelayLink> relayLink_;
    std::unique_ptr<AlarmUploader> uploader_;
    bool relayStopped_ = false;
    bool captureStarted_ = false;

    // Relay event hand-over to the UI thread.
    std::mutex deliveryLock_;
    std::condition_variable deliveryDone_;
    bool deliveryStopped_ = false;

    bool initialised_ = false;
    bool closed_ = false;
    bool shownOnce_ = false;
};

// The one main window, set during its initialisation.
extern MainWindow* mainWindow;
