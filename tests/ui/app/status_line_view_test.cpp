// What wins on the status line when relay, viewer and alarm texts meet a camera report.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <vector>

#include "ui/app/status_line_view.h"

namespace {

// One action on the view, with the text expected right after it. `value` is what SetText or
// SetCameraReport receives; for Clear it is passed to neither and appears only in the failure
// message.
struct Step {
    enum Kind { Text, Report, Clear } kind;
    const char* value;
    const char* shown;  // what the line shows after the step
};

// Each case replays its steps on a fresh view and checks after every step. A text set during a
// report is kept, not shown: "viewer started" arrives while "no picture" is up and appears only at
// Clear. Only the latest text comes back, so an alarm that began and ended under a report leaves
// "rest".
TEST(StatusLineView, ACameraReportStaysOverEveryTextUntilItClears) {
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"the report, then back to what was shown",
         {{Step::Text, "rest", "rest"},
          {Step::Report, "no picture", "no picture"},
          {Step::Clear, "", "rest"}}},
        {"a viewer text meanwhile is shown after the report",
         {{Step::Text, "rest", "rest"},
          {Step::Report, "no picture", "no picture"},
          {Step::Text, "viewer started", "no picture"},
          {Step::Clear, "", "viewer started"}}},
        {"an alarm meanwhile, started and ended",
         {{Step::Text, "rest", "rest"},
          {Step::Report, "black", "black"},
          {Step::Text, "alarm text", "black"},
          {Step::Text, "rest", "black"},
          {Step::Clear, "", "rest"}}},
        {"a report during an alarm: the alarm text comes back with the picture",
         {{Step::Text, "alarm text", "alarm text"},
          {Step::Report, "still", "still"},
          {Step::Clear, "", "alarm text"}}},
        {"one report replaces another",
         {{Step::Text, "rest", "rest"},
          {Step::Report, "still", "still"},
          {Step::Report, "no picture", "no picture"},
          {Step::Clear, "", "rest"}}},
        {"texts come and go as before without a report",
         {{Step::Text, "rest", "rest"},
          {Step::Text, "alarm text", "alarm text"},
          {Step::Text, "viewer stopped", "viewer stopped"},
          {Step::Clear, "", "viewer stopped"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList painted;
        // The callback holds `painted` by reference, so the list is declared before the view and
        // outlives it.
        StatusLineView view([&](const QString& text) { painted << text; });
        for (const Step& step : c.steps) {
            const QString value = QString::fromUtf8(step.value);
            switch (step.kind) {
                case Step::Text:
                    view.SetText(value);
                    break;
                case Step::Report:
                    view.SetCameraReport(value);
                    break;
                case Step::Clear:
                    // A null string ends the report; there is no separate call for it.
                    view.SetCameraReport(QString());
                    break;
            }
            EXPECT_EQ(view.Shown(), QString::fromUtf8(step.shown)) << step.value;
            // Calling back() on an empty list is undefined, so the test stops here if nothing was
            // painted yet.
            ASSERT_FALSE(painted.isEmpty());
            EXPECT_EQ(painted.back(), view.Shown()) << "the label shows what the view says";
        }
    }
}

}  // namespace
