#include "ui/desktop/gbk_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// "报警信息" as the configuration file holds it.
const std::string kAlarmInfoGbk = "\xB1\xA8\xBE\xAF\xD0\xC5\xCF\xA2";

TEST(TextEncoding, QtEdge) {
    EXPECT_EQ(QStringFromGbk(kAlarmInfoGbk), QStringLiteral("报警信息"));
    EXPECT_EQ(GbkFromQString(QStringLiteral("报警信息")), kAlarmInfoGbk);
}

}  // namespace
