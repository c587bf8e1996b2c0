// Counts every allocation of the test program, to show that handling a frame allocates
// nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "pipeline_fixture.h"

namespace {
std::atomic<long> allocations{0};
}

// The sanitizers bring their own allocator; the count is taken in ordinary builds.
#if !defined(__SANITIZE_ADDRESS__)
#define OSTAVEL_COUNT_ALLOCATIONS 1

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
// The replaced forms pair with each other; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
#endif

namespace {

TEST_F(PipelineTest, HandlingAFrameAllocatesNothing) {
#if !defined(OSTAVEL_COUNT_ALLOCATIONS)
    GTEST_SKIP() << "allocations are not counted under a sanitizer";
#endif
    {
        const long before = allocations.load();
        std::vector<int> probe(10);
        ASSERT_GT(allocations.load(), before) << "the counter sees allocations";
    }
    const std::vector<uint8_t> rgb[2] = {Marked(50, 1), Marked(52, 2)};
    const std::vector<uint8_t> yuy2[2] = {Flat(50, kFrameYuy2Bytes), Flat(52, kFrameYuy2Bytes)};
    // Off first: a ring filled by mistake then shows as a count above zero.
    for (bool snapshot : {false, true}) {
        for (const auto* frames : {rgb, yuy2}) {
            SCOPED_TRACE(testing::Message()
                         << "snapshot " << snapshot << ", length " << frames[0].size());
            Start(snapshot);
            const auto preAlarmBefore = pipeline.PreAlarmCount();
            const long before = allocations.load();
            // 30 seconds at 5 frames a second: the ring fills and then shifts.
            for (int frame = 0; frame < 150; ++frame) {
                const std::vector<uint8_t>& f = frames[frame % 2];
                clock.now = kStart + frame / 5;
                pipeline.OnFrame(f.data(), static_cast<uint32_t>(f.size()));
            }
            const long during = allocations.load() - before;
            EXPECT_EQ(during, 0);
            EXPECT_EQ(pipeline.AlarmActive(), 0);
            // Without snapshot the pre-alarm ring is not filled at all.
            EXPECT_EQ(pipeline.PreAlarmCount(), snapshot ? 10 : preAlarmBefore);
        }
    }
}

}  // namespace
