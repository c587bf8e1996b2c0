#pragma once

#include <QDialog>
#include <QPoint>
#include <QRect>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "alarm/frame_pipeline.h"
#include "capture/full_frame_fan_out.h"
#include "capture/video_capture.h"
#include "frames/frame_slot.h"
#include "link/relay_events.h"
#include "platform/clock.h"
#include "platform/run_options.h"
#include "ui/app/relay_event_hand_over.h"
#include "ui/app/status_line_view.h"
#include "ui/templates/dialog_builder.h"

class AlarmUploader;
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
// Threads: everything runs on the UI thread except what capture and the frame pipeline call
// (the capture thread: the frame, the status texts, the preview, the alarm upload) and
// RelayEventCallback (relay threads), which hands the event to the UI thread and waits there
// until it was handled or the link is being stopped.
class MainWindow : public QDialog {
    Q_OBJECT

  public:
    explicit MainWindow(const RunOptions& options, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Builds the window and starts everything, before the window is first shown. False when
    // the window was closed meanwhile (a termination signal during a start-up message).
    bool Initialize();
    void RefreshStatusPanel();
    // Starts capture and the relay link; runs once, later calls return at once.
    void StartCapture();
    // Saves the configuration and releases capture, preview, buffers and threads, in that
    // order. Safe to run any number of times.
    void CleanUp();
    // Closes for good where there is no window system left to talk to (the display went
    // away): CleanUp without hiding anything. Later closes do nothing more.
    void CloseWithoutDisplay();

    // UI thread. True when it started a shutdown of the computer.
    bool HandleRelayEvent(const RelayEvent& event);
    // Where the relay link reports: hands each event to HandleRelayEvent. Any thread.
    RelayEventHandOver& RelayEvents() { return relayEvents_; }

    // Where the frames at the capture size go besides the preview (the HD encoder); before
    // Initialize. False when there is no place left.
    bool AddFullFrameSink(FullFrameSink* sink) { return fullFrames_.Add(sink); }
    // The clock capture paces and watches the camera by; the steady clock unless set before
    // Initialize.
    void UseCaptureClock(std::shared_ptr<CaptureClock> clock) { captureClock_ = std::move(clock); }
    // UI thread: what the capture thread found of the camera, shown over the status line
    // until the camera is well again.
    void ShowCameraHealth(CameraHealth health);

    // The smart-snapshot switch of the settings dialog.
    void SetSnapshotEnabled(bool enabled);
    bool SnapshotEnabled() const;
    // True when the address reached the relay server, false when the link is not logged in.
    bool SendAlarmUpload(const std::string& mailbox);
    // viewPassword changed: the relay link logs in again with it at once; the status panel
    // shows it as on or off once that login went through.
    void ApplyViewPassword();
    RelaySession* Session();
    // Any thread (the capture thread asks it at every alarm).
    virtual bool IsRelayLoggedIn() const;

    void done(int result) override;

    // The window's menu (right click): window commands, a separator and the About item.
    QMenu* ContextMenu() const { return contextMenu_; }
    const DialogControls& Controls() const { return controls_; }
    PreviewWidget* Preview() const { return preview_; }
    bool DeviceOpen() const { return deviceOpen_; }
    bool CaptureRunning() const { return captureRunning_; }
    bool Closed() const { return closed_; }
    bool BuffersAllocated() const { return pipeline_->BuffersAllocated(); }
    bool RelayRunning() const { return relayLink_ != nullptr && !relayStopped_; }

  signals:
    void FirstShown();

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    // What capture and the frame pipeline reach of the window, on the capture thread.
    class PipelineConnection;
    // What the settings dialog reaches, on the UI thread.
    class SettingsConnection;

    void BuildContextMenu();
    void PlacePreview();
    // A CID the relay gave: kept in the configuration and saved when it is a new one.
    void StoreCameraId(int32_t cid);
    void RebuildStatusLine();
    void SetStatusLine(const QString& text);
    void SetRelayLine(const QString& text);
    bool RemoteShutdown();
    // A saved password change that no login carried yet.
    bool PasswordChangePending() const;
    // After CleanUp for a power-off that was refused: says so and starts again what CleanUp
    // ended.
    void ResumeAfterRefusedPowerOff(const std::string& reason);
    // The capture object of the options (not opened yet).
    void MakeCapture();
    // Opens the camera and makes the pipeline's buffers; false when there is no camera to use.
    bool OpenDevice();
    // Ends the relay and upload threads (after capture has stopped); may run again.
    void StopThreads();
    void ShowAbout();
    void OpenFaqPage();
    void OpenSettings();

    const RunOptions options_;
    DialogControls controls_;
    PreviewWidget* preview_ = nullptr;
    QMenu* contextMenu_ = nullptr;

    std::unique_ptr<PipelineConnection> pipelineConnection_;
    // The preview first, then whatever was added.
    FullFrameFanOut fullFrames_;
    std::shared_ptr<CaptureClock> captureClock_;
    std::unique_ptr<VideoCapture> capture_;
    bool deviceOpen_ = false;
    bool captureRunning_ = false;
    FrameHeader frameHeader_;
    // Where record/ goes (RecordBaseFolder), chosen once at start-up.
    std::string recordBaseFolder_;
    // The relay's phone page (ViewerPageUrl): named by the hint and the version refusal.
    QString viewerPage_;

    SystemClock clock_;
    // Where the pipeline stores the latest frame and the link's sender takes it from.
    FrameSlot frameSlot_;
    std::unique_ptr<FramePipeline> pipeline_;
    std::unique_ptr<RelayLink> relayLink_;
    std::unique_ptr<AlarmUploader> uploader_;
    bool relayStopped_ = false;
    // The link's number of the last password change not yet seen logged in (0: the first
    // login of a link made since); none when no change waits.
    std::optional<uint64_t> passwordChange_;
    bool captureStarted_ = false;
    RelayEventHandOver relayEvents_;

    StatusLineView statusLineView_;

    bool initialised_ = false;
    bool closed_ = false;
    bool shownOnce_ = false;
};

// The one main window, set during its initialisation.
extern MainWindow* mainWindow;
