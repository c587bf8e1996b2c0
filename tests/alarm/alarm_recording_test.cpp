#include "alarm/alarm_recording.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RecordFolderNameTest, JoinsMonthAndDayAndHourAndMinuteWithoutLeadingZeros) {
    struct Case {
        LocalDateTime when;
        const char* name;
    };
    const Case cases[] = {
        {{2012, 10, 28, 12, 46, 5}, "2012_1028_1246_5"},
        {{2012, 3, 9, 7, 5, 3}, "2012_39_75_3"},
        {{2012, 11, 1, 12, 4, 5}, "2012_111_124_5"},
        {{2012, 1, 11, 1, 24, 5}, "2012_111_124_5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RecordFolderName("/opt/ostavel/", c.when),
                  std::string("/opt/ostavel/record/") + c.name + "/");
    }
    EXPECT_EQ(RecordFolderName("/opt/ostavel", cases[0].when),
              "/opt/ostavel/record/2012_1028_1246_5/");
}

}  // namespace
