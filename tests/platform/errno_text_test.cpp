#include "platform/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(ErrnoText, TheCLibrarysTextForEachNumber) {
    EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
    EXPECT_EQ(ErrnoText(ECONNREFUSED), "Connection refused");
    // A number the library does not know still says which it was.
    EXPECT_NE(ErrnoText(98765).find("98765"), std::string::npos) << ErrnoText(98765);
}

}  // namespace
