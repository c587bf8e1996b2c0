// What a person's click hits: for every control of every template, the widget that the
// window finds under the control's rectangle, as the toolkit's own mouse delivery finds it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>

#include "config/app_config.h"
#include "support/temp_folder.h"
#include "ui/app/main_window.h"
#include "ui/desktop/message_box.h"
#include "ui/dialogs/about_dialog.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/dialogs/still_settings_host.h"
#include "ui/templates/dialog_templates.h"
#include "window_folder_test.h"

namespace {

// Splits the controls into those that must receive a click and those that must let it through. A
// kind not listed here is checked as one that lets clicks through.
bool TakesTheMouse(ControlKind kind) {
    return kind == ControlKind::PushButton || kind == ControlKind::Edit ||
           kind == ControlKind::AutoRadio;
}

// childAt returns the deepest visible child, so a hit on a widget nested inside the control counts
// as the control's. Null means the point lies on no child at all.
bool IsOrContains(const QWidget* control, const QWidget* hit) {
    return hit != nullptr && (hit == control || control->isAncestorOf(hit));
}

// The middle and the four corners just inside a rectangle.
std::vector<QPoint> PointsInside(const QRect& rect) {
    // QRect's right and bottom edges are inclusive: a 20 x 20 rectangle at (10, 10) has its
    // bottomRight at (29, 29), so the last point is (28, 28). A rectangle one pixel wide or high
    // would give points outside itself.
    return {rect.center(), rect.topLeft() + QPoint(1, 1), rect.topRight() + QPoint(-1, 1),
            rect.bottomLeft() + QPoint(1, -1), rect.bottomRight() + QPoint(-1, -1)};
}

class MouseHitTest : public WindowFolderTest {
  protected:
    void SetUp() override {
        WindowFolderTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the setup would carry on after a failure.
        if (HasFatalFailure()) {
            return;
        }
        environment.Set("OSTAVEL_CAMERA", "none");
        // Swallows messages, so that one raised during a test cannot open a modal box and wait for
        // an answer.
        SetMessagePresenter([](QWidget*, const QString&) {});
        appConfig = DefaultConfig();
    }
    // The presenter and appConfig outlive the fixture, so both are put back before the base class
    // tears down.
    void TearDown() override {
        SetMessagePresenter({});
        appConfig = AppConfig{};
        WindowFolderTest::TearDown();
    }
};

TEST_F(MouseHitTest, EveryControlOfEveryTemplateGetsTheClicksOnItsRectangle) {
    StillSettingsHost host;
    AboutDialog about;
    MainWindow window(ReadRunOptions());
    ASSERT_TRUE(window.Initialize());
    SettingsDialog settings(host);

    struct Case {
        QDialog* dialog;
        const DialogControls* controls;
    };
    const Case cases[] = {
        {&about, &about.Controls()},
        {&window, &window.Controls()},
        {&settings, &settings.Controls()},
    };
    for (const Case& c : cases) {
        c.dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(c.dialog));
        const DialogTemplate& dialogTemplate = *c.controls->Template();
        const auto& widgets = c.controls->InOrder();
        // Widgets and template entries are paired by index below, so unequal counts must stop the
        // test here.
        ASSERT_EQ(widgets.size(), dialogTemplate.controls.size());
        for (size_t i = 0; i < widgets.size(); ++i) {
            const ControlTemplate& control = dialogTemplate.controls[i];
            const QWidget* widget = widgets[i];
            if (!widget->isVisible()) {
                continue;  // the status line of a window without camera
            }
            const std::string name = std::to_string(dialogTemplate.id) + "/" +
                                     std::to_string(control.id) + " " + std::string(control.text);
            if (TakesTheMouse(control.kind)) {
                // childAt finds disabled widgets too, so a hit alone would not show that the
                // control reacts.
                ASSERT_TRUE(widget->isEnabled()) << name;
                // Where a person clicks is where the template puts the control.
                const QRect rect = c.controls->ToPixels(control.rect);
                EXPECT_EQ(widget->geometry(), rect) << name;
                for (const QPoint& point : PointsInside(rect)) {
                    EXPECT_TRUE(IsOrContains(widget, c.dialog->childAt(point)))
                        << name << " at " << point.x() << "," << point.y() << " hits "
                        << (c.dialog->childAt(point) != nullptr
                                ? c.dialog->childAt(point)->metaObject()->className()
                                : "the dialog");
                }
            } else {
                // Frames, texts and pictures never take a click from what lies under them.
                for (const QPoint& point : PointsInside(widget->geometry())) {
                    // Passes when the point falls through to another control or to the bare
                    // dialog.
                    EXPECT_FALSE(IsOrContains(widget, c.dialog->childAt(point)))
                        << name << " at " << point.x() << "," << point.y();
                }
            }
        }
        c.dialog->hide();
    }
    window.CleanUp();
}

TEST_F(MouseHitTest, MessageBoxEndsOnAClickOnItsButton) {
    // Removes the silent presenter from SetUp, so that ShowMessage opens a real box.
    SetMessagePresenter({});
    bool clicked = false;
    // ShowMessage blocks until the box closes, so the click is queued first and runs from the
    // box's own event loop. A failed assertion leaves only the lambda: clicked stays false and the
    // box stays open until the watchdog rejects it.
    QTimer::singleShot(0, [&clicked] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
        QAbstractButton* ok = box->buttons().value(0);
        ASSERT_NE(ok, nullptr);
        const QPoint point = ok->mapTo(box, ok->rect().center());
        // Sent to the window rather than to the button, so Qt itself has to find the button under
        // the point.
        QTest::mouseClick(box->windowHandle(), Qt::LeftButton, Qt::NoModifier, point);
        clicked = true;
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        if (auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            ADD_FAILURE() << "the click did not end the message box";
            modal->reject();
        }
    });
    watchdog.start(5000);
    ShowMessage(nullptr, QStringLiteral("请重启程序使配置生效！"));
    EXPECT_TRUE(clicked);
    // A single-shot timer goes inactive once it fires, so being still active means the box closed
    // before the five seconds ran out.
    EXPECT_TRUE(watchdog.isActive());
}

}  // namespace
