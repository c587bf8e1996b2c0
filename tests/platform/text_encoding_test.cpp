#include "platform/text_encoding.h"

#include <gtest/gtest.h>

namespace {

// "报警信息" as the configuration file holds it.
const std::string kAlarmInfoGbk = "\xB1\xA8\xBE\xAF\xD0\xC5\xCF\xA2";

TEST(TextEncoding, ConvertsBothWaysByteForByte) {
    struct Case {
        std::string gbk;
        std::string utf8;
    };
    const Case cases[] = {
        {"", ""},
        {"abc@139.com", "abc@139.com"},
        {kAlarmInfoGbk, "报警信息"},
        {"\xB5\xD8\xD6\xB7: @139.com", "地址: @139.com"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GbkToUtf8(c.gbk), c.utf8) << c.utf8;
        EXPECT_EQ(Utf8ToGbk(c.utf8), c.gbk) << c.utf8;
        ASSERT_TRUE(Utf8ToGbkExact(c.utf8).has_value());
        EXPECT_EQ(*Utf8ToGbkExact(c.utf8), c.gbk);
    }
}

TEST(TextEncoding, BrokenInputKeepsTheRest) {
    // A lead byte cut off at the end, and a lead byte with an invalid trail byte.
    EXPECT_EQ(GbkToUtf8("ab\xB1"), "ab\xEF\xBF\xBD");
    EXPECT_EQ(GbkToUtf8("\xFF"
                        "x"),
              "\xEF\xBF\xBD"
              "x");
    // Characters outside GBK and broken UTF-8 become question marks, the rest stays.
    EXPECT_EQ(Utf8ToGbk("a\xF0\x9F\x98\x80"
                        "b"),
              "a?b");
    EXPECT_EQ(Utf8ToGbk("a\xC3"), "a?");
    EXPECT_FALSE(Utf8ToGbkExact("a\xF0\x9F\x98\x80").has_value());
    EXPECT_FALSE(Utf8ToGbkExact("\xC3(").has_value());
}

TEST(TextEncoding, LongTextsPassTheBufferBoundary) {
    std::string gbk;
    std::string utf8;
    for (int i = 0; i < 2000; ++i) {
        gbk += kAlarmInfoGbk;
        utf8 += "报警信息";
    }
    EXPECT_EQ(GbkToUtf8(gbk), utf8);
    EXPECT_EQ(Utf8ToGbk(utf8), gbk);
}

}  // namespace
