/*
 * Requests a power-off in the dry-run and refusing modes, with an empty power-off function set
 * first, and compares the printed output and the returned result.
 */
#include "ui/desktop/power_off.h"

#include <gtest/gtest.h>

namespace {

TEST(PowerOff, DryRunPrintsAndCountsAsAcceptedRefuseFailsWithItsReason) {
    SetPowerOffFunction({});
    testing::internal::CaptureStdout();
    const PowerOffResult accepted = RequestPowerOff(ShutdownMode::DryRun);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shutdown requested\n");
    EXPECT_TRUE(accepted.accepted);
    EXPECT_TRUE(accepted.reason.empty());

    testing::internal::CaptureStdout();
    const PowerOffResult refused = RequestPowerOff(ShutdownMode::Refuse);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(refused.accepted);
    // Only this setting has to appear; the wording around it is free.
    EXPECT_NE(refused.reason.find("OSTAVEL_SHUTDOWN=refuse"), std::string::npos);
}

}  // namespace
