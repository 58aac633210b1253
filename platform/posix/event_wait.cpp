#include "platform/event_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

// Declared here, weak: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, and a C library
// without the call leaves the pointer null instead of failing to load.
extern "C" int pidfd_open(pid_t pid, unsigned int flags) __attribute__((weak));

namespace bridge::platform {

namespace {
// Never closed: a signal handler may write to it at any moment until the process ends.
int WakeDescriptor() {
    static const int descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return descriptor;
}

std::string SystemError(const char* call) {
    return std::string(call) + ": " + std::strerror(errno);
}
}  // namespace

void WakeEventWait() {
    const std::uint64_t one = 1;
    // The only failure left is a counter at its limit, which wakes the waiter all the same.
    [[maybe_unused]] const ssize_t written = ::write(WakeDescriptor(), &one, sizeof one);
}

class EventWait::Implementation {
public:
    Implementation() { WakeDescriptor(); }
    ~Implementation() { StopWatching(); }

    bool Watch(ProcessId id, std::string& reason) {
        StopWatching();
        if (WakeDescriptor() < 0) {
            reason = "no wake-up descriptor (eventfd failed)";
            return false;
        }
        if (::pidfd_open == nullptr) {
            reason = "the C library has no pidfd_open";
            return false;
        }
        processDescriptor_ = ::pidfd_open(static_cast<pid_t>(id), 0);
        if (processDescriptor_ < 0) {
            reason = SystemError("pidfd_open");
            return false;
        }
        return true;
    }

    Event Wait(std::chrono::milliseconds timeout) {
        pollfd watched[2] = {{WakeDescriptor(), POLLIN, 0}, {processDescriptor_, POLLIN, 0}};
        const nfds_t count = processDescriptor_ >= 0 ? 2 : 1;
        const int ready = ::poll(
            watched, count,
            timeout < std::chrono::milliseconds::zero() ? -1 : static_cast<int>(timeout.count()));
        // An interrupted wait is a signal's doing: the caller looks at what it may have asked.
        if (ready < 0 && errno == EINTR) return Event::kWoken;
        if (ready < 0) {
            failureReason_ = SystemError("poll");
            StopWatching();
            if (timeout > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(timeout);
            return Event::kFailed;
        }
        if (ready == 0) return Event::kTimedOut;
        if (watched[0].revents != 0) {
            std::uint64_t wakes = 0;
            [[maybe_unused]] const ssize_t read = ::read(WakeDescriptor(), &wakes, sizeof wakes);
            return Event::kWoken;
        }
        StopWatching();
        return Event::kWatchedProcessEnded;
    }

    std::string failureReason_;

private:
    void StopWatching() {
        if (processDescriptor_ >= 0) ::close(processDescriptor_);
        processDescriptor_ = -1;
    }

    int processDescriptor_ = -1;
};

EventWait::EventWait(Handlers) : impl_(std::make_unique<Implementation>()) {}
EventWait::~EventWait() = default;
bool EventWait::Watch(ProcessId id, std::string& reason) { return impl_->Watch(id, reason); }
EventWait::Event EventWait::Wait(std::chrono::milliseconds timeout) { return impl_->Wait(timeout); }
const std::string& EventWait::FailureReason() const { return impl_->failureReason_; }
const std::string& EventWait::WindowProblem() const {
    static const std::string none;  // no hidden window on POSIX: signals end the program
    return none;
}

}  // namespace bridge::platform
