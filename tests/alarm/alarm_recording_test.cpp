/*
 * Checks how the folder of an alarm's pictures is named from a local time, and how a free folder
 * of that name is then made on disk.
 */
#include "alarm/alarm_recording.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_folder.h"
#include "support/text_file.h"

namespace {

namespace fs = std::filesystem;

TEST(RecordFolderNameTest, JoinsMonthAndDayAndHourAndMinuteWithoutLeadingZeros) {
    struct Case {
        LocalDateTime when;
        const char* name;
    };
    // The last two cases give one name for two times: month 11 with day 1 and month 1 with day 11
    // both join to 111, and 12:04 and 1:24 both to 124. Names can therefore collide within a year.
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

// What is there already of the name, whatever it is, is left alone: the folder made is the
// next free name.
TEST(MakeRecordFolderTest, TakesTheNextFreeNameWhenTheNameIsTaken) {
    TempFolder temp;
    ASSERT_FALSE(temp.Path().empty());
    const std::string name = temp.WithSlash() + "record/2012_1028_1246_5";
    EXPECT_EQ(MakeRecordFolder(name + "/"), name + "/") << "record/ itself is made too";
    EXPECT_EQ(MakeRecordFolder(name + "/"), name + "_2/");
    WriteTextFile(name + "_3", "a file of that name");
    // The link leads to a real directory, yet its name counts as taken, so the next folder is _5.
    // The check below uses symlink_status so that a link would not pass for a folder.
    fs::create_directory_symlink(temp.Path(), name + "_4");
    EXPECT_EQ(MakeRecordFolder(name + "/"), name + "_5/");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(name + "_5")));
    EXPECT_EQ(ReadTextFile(name + "_3"), "a file of that name");
}

}  // namespace
