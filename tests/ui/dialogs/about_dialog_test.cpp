/*
 * Builds the about dialog, checks its title, size and default button 1, then clicks that button
 * and expects the dialog to end as accepted.
 */
#include "ui/dialogs/about_dialog.h"

#include <gtest/gtest.h>

#include <QPushButton>

namespace {

TEST(AboutDialog, BuiltFromTemplate100) {
    AboutDialog about;
    EXPECT_EQ(about.windowTitle(), QStringLiteral("关于 Ostavel"));
    EXPECT_EQ(about.size(), QSize(353, 83));
    ASSERT_NE(about.Controls().Button(1), nullptr);
    EXPECT_TRUE(about.Controls().Button(1)->isDefault());
    about.show();
    about.Controls().Button(1)->click();
    EXPECT_EQ(about.result(), QDialog::Accepted);
}

}  // namespace
