#include "avatar/avatar_link.h"

namespace bridge::avatar {

// The receiver stores the time, then looks whether the discovery thread sleeps; the discovery
// thread says it sleeps, then looks at the time. Both sequentially consistent, so at least one of
// them sees the other: either the waiter sees the new face, or the receiver sees the sleeper and
// wakes it. The wake takes the mutex the waiter holds between its check and its wait, so it cannot
// fall between the two.
void FaceActivity::Note(Clock::time_point now) {
    lastFace_.store(now.time_since_epoch().count());
    if (sleeping_.load()) {
        std::lock_guard lock(mutex_);
        woken_.notify_all();
    }
}

FaceActivity::Clock::time_point FaceActivity::LastFace() const {
    return Clock::time_point(Clock::duration(lastFace_.load()));
}

bool FaceActivity::WaitForFaceAfter(Clock::time_point after, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    sleeping_.store(true);
    const auto faceOrStop = [&] { return stopped_ || LastFace() > after; };
    if (deadline == Clock::time_point::max()) {
        woken_.wait(lock, faceOrStop);
    } else {
        woken_.wait_until(lock, deadline, faceOrStop);
    }
    sleeping_.store(false);
    return !stopped_;
}

bool FaceActivity::SleepUntil(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    woken_.wait_until(lock, deadline, [&] { return stopped_; });
    return !stopped_;
}

void FaceActivity::Stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    woken_.notify_all();
}

}  // namespace bridge::avatar
