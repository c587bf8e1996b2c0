/*
 * Checks that a text replaced by one thread while another reads it is seen either wholly old or
 * wholly new.
 */
#include "alarm/status_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

TEST(SharedTextTest, AReaderAlwaysSeesAWholeText) {
    // Long enough to live on the heap, so that a torn read would show.
    const std::string first(300, 'a');
    const std::string second = "采集中, 目前没有连接服务器，无法远程观看" + std::string(300, 'b');
    SharedText text;
    text.Set(first);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            text.Set(i % 2 == 0 ? second : first);
        }
        done = true;
    });
    long torn = 0;
    long reads = 0;
    // The second condition makes sure of one read even when the writer finishes first.
    while (!done || reads == 0) {
        const std::string seen = text.Get();
        torn += seen != first && seen != second;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    // The last pass, i = 19999, is odd and sets first.
    EXPECT_EQ(text.Get(), first);
}

}  // namespace
