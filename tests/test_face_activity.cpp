/*
 * Tests a record of the latest face time that threads share and wait on. Note sets the time and
 * ends a wait for anything later; a deadline ends a wait or a sleep with true, and Stop ends both
 * with false. The blocking calls run on a second thread through std::async while the test thread
 * notes faces or stops.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "avatar/avatar_link.h"

namespace bridge::avatar {
namespace {

using Clock = FaceActivity::Clock;
using namespace std::chrono_literals;

TEST(FaceActivity, KnowsNoFaceUntilOneIsNoted) {
    FaceActivity activity;
    EXPECT_EQ(activity.LastFace(), Clock::time_point{});
    const Clock::time_point now = Clock::now();
    activity.Note(now);
    EXPECT_EQ(activity.LastFace(), now);
}

TEST(FaceActivity, AWaitForAFaceEndsWhenTheReceiverNotesOne) {
    FaceActivity activity;
    const Clock::time_point before = Clock::now();
    // `before` is read ahead of both threads' work, so the time noted below is later than it
    // whichever runs first.
    auto waiter = std::async(std::launch::async, [&] { return activity.WaitForFaceAfter(before); });
    // The face may come before or after the waiter sleeps: either way the wait ends.
    std::this_thread::sleep_for(20ms);
    activity.Note(Clock::now());
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST(FaceActivity, AWaitEndsAtOnceForAFaceAlreadyNoted) {
    FaceActivity activity;
    const Clock::time_point before = Clock::now();
    activity.Note(before + 1ms);
    EXPECT_TRUE(activity.WaitForFaceAfter(before));
}

TEST(FaceActivity, AFaceNoLaterThanTheOneWaitedPastDoesNotEndTheWait) {
    FaceActivity activity;
    const Clock::time_point seen = Clock::now();
    activity.Note(seen);
    const Clock::time_point start = Clock::now();
    // True also when only the deadline passed; the elapsed time checked next shows that the equal
    // time did not end the wait.
    EXPECT_TRUE(activity.WaitForFaceAfter(seen, start + 50ms));
    EXPECT_GE(Clock::now(), start + 50ms);
    EXPECT_EQ(activity.LastFace(), seen);
}

TEST(FaceActivity, StopEndsEveryWaitNowAndLater) {
    FaceActivity activity;
    auto forever =
        std::async(std::launch::async, [&] { return activity.WaitForFaceAfter(Clock::now()); });
    auto sleep =
        std::async(std::launch::async, [&] { return activity.SleepUntil(Clock::now() + 1h); });
    std::this_thread::sleep_for(20ms);
    activity.Stop();
    ASSERT_EQ(forever.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(sleep.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(forever.get());
    EXPECT_FALSE(sleep.get());
    // Stop lasts: calls made after it return false too, without waiting out the hour.
    EXPECT_FALSE(activity.WaitForFaceAfter(Clock::now()));
    EXPECT_FALSE(activity.SleepUntil(Clock::now() + 1h));
}

TEST(FaceActivity, ASleepIsNotCutShortByFaces) {
    FaceActivity activity;
    const Clock::time_point deadline = Clock::now() + 50ms;
    auto sleep = std::async(std::launch::async, [&] { return activity.SleepUntil(deadline); });
    // The five notes take about 10 ms, well inside the 50 ms sleep.
    for (int i = 0; i < 5; ++i) {
        activity.Note(Clock::now());
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(sleep.get());
    EXPECT_GE(Clock::now(), deadline);
}

}  // namespace
}  // namespace bridge::avatar
