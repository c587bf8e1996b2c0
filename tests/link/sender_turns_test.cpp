// The sender's turns on their own: no socket, no clock, no thread.
#include "link/sender_turns.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Action = SenderTurns::Action;

// One letter a turn: R rest, K keep-alive, P picture, T viewer timed out.
std::string Letters(SenderTurns& turns, int count) {
    std::string letters;
    for (int i = 0; i < count; ++i) {
        switch (turns.Next().action) {
            case Action::Rest:
                letters += 'R';
                break;
            case Action::CameraKeepAlive:
                letters += 'K';
                break;
            case Action::Picture:
                letters += 'P';
                break;
            case Action::ViewerTimedOut:
                letters += 'T';
                break;
        }
    }
    return letters;
}

TEST(SenderTurns, WithoutAViewerAKeepAliveEveryLimitTurns) {
    SenderTurns turns(3, 5);
    EXPECT_EQ(Letters(turns, 10), "RRRKRRKRRK");
    turns.Restart();
    EXPECT_EQ(Letters(turns, 4), "RRRK") << "a restart counts from the beginning";
}

TEST(SenderTurns, ASilentViewerGetsPicturesUntilTheLimitThenTimesOut) {
    SenderTurns turns(3, 4);
    EXPECT_EQ(Letters(turns, 2), "RR");
    turns.ViewerStarted(7);
    EXPECT_TRUE(turns.Streaming());
    for (int i = 1; i <= 4; ++i) {
        const SenderTurns::Turn turn = turns.Next();
        EXPECT_EQ(turn.action, Action::Picture);
        EXPECT_EQ(turn.socketID, 7);
        EXPECT_EQ(turns.ViewerSilence(), i);
    }
    const SenderTurns::Turn timeout = turns.Next();
    EXPECT_EQ(timeout.action, Action::ViewerTimedOut);
    EXPECT_EQ(timeout.socketID, 7);
    EXPECT_FALSE(turns.Streaming());
    EXPECT_EQ(turns.ViewerSilence(), 0);
    // The idle count starts again after the viewer: a full round of rests before a keep-alive.
    EXPECT_EQ(Letters(turns, 4), "RRRK");
}

TEST(SenderTurns, WhatTheRelaySaysMovesTheTurns) {
    struct Case {
        const char* name;
        void (*said)(SenderTurns&);
        std::string after;  // the turns that follow
    };
    const Case cases[] = {
        // Heard before the silence ran out: the pictures go on for a full limit again.
        {"viewer heard", [](SenderTurns& t) { t.ViewerHeard(); }, "PPPPT"},
        {"viewer stopped", [](SenderTurns& t) { t.ViewerStopped(); }, "RRRK"},
        {"logged out", [](SenderTurns& t) { t.EndStreaming(); }, "RRRK"},
        {"another viewer", [](SenderTurns& t) { t.ViewerStarted(9); }, "PPT"},
    };
    for (const Case& c : cases) {
        SenderTurns turns(3, 4);
        turns.ViewerStarted(7);
        ASSERT_EQ(Letters(turns, 2), "PP") << c.name;
        c.said(turns);
        EXPECT_EQ(Letters(turns, static_cast<int>(c.after.size())), c.after) << c.name;
    }
    SenderTurns turns(3, 4);
    turns.ViewerStarted(7);
    turns.ViewerStarted(9);
    EXPECT_EQ(turns.Next().socketID, 9) << "the pictures go to the latest viewer's socket";
}

}  // namespace
