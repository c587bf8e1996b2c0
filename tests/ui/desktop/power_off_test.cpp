#include "ui/desktop/power_off.h"

#include <gtest/gtest.h>

namespace {

TEST(PowerOff, DryRunPrintsAndCountsAsAccepted) {
    SetPowerOffFunction({});
    testing::internal::CaptureStdout();
    const bool accepted = RequestPowerOff(ShutdownMode::DryRun);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shutdown requested\n");
    EXPECT_TRUE(accepted);
}

}  // namespace
