#include "platform/page_block.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace {

// Written bytes hold until forgotten; Forget gives back only whole pages inside the range
// (they read as zeros again) and keeps every byte around them.
TEST(PageBlock, ForgetClearsOnlyTheWholePagesInsideTheRange) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    PageBlock block(4 * page);
    ASSERT_NE(block.Data(), nullptr);
    ASSERT_EQ(block.Size(), 4 * page);
    EXPECT_TRUE(std::all_of(block.Data(), block.Data() + block.Size(), [](uint8_t b) {
        return b == 0;
    })) << "a new block reads as zeros";
    std::fill(block.Data(), block.Data() + block.Size(), uint8_t{7});

    // From the middle of page 0 to the middle of page 3: pages 1 and 2 go.
    block.Forget(page / 2, 3 * page);
    for (size_t i = 0; i < block.Size(); i += page / 4) {
        const bool forgotten = i >= page && i < 3 * page;
        EXPECT_EQ(block.Data()[i], forgotten ? 0 : 7) << "byte " << i;
    }
    block.Forget(3 * page, 10 * page);  // past the end: cut to the block
    EXPECT_EQ(block.Data()[block.Size() - 1], 0);
    block.Forget(block.Size(), page);  // outside: nothing
    EXPECT_EQ(block.Data()[0], 7);

    PageBlock moved = std::move(block);
    EXPECT_EQ(block.Data(), nullptr);  // NOLINT(bugprone-use-after-move): what a move leaves
    EXPECT_EQ(moved.Data()[0], 7);
    moved.Reset();
    moved.Reset();
    EXPECT_EQ(moved.Data(), nullptr);
    EXPECT_EQ(moved.Size(), 0u);
    EXPECT_EQ(PageBlock(0).Data(), nullptr);
}

}  // namespace
