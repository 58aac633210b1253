#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/process_list.h"

namespace bridge::platform {

// Makes the EventWait::Wait in progress, or the next one, return. Safe from any thread and from a
// signal handler: what it touches lives until the process ends.
void WakeEventWait();

// The main thread's wait for whatever may end the program: the end of a watched process, a
// WakeEventWait, or, on Windows, a request to close the program or the end of the session. Those
// two reach a hidden top-level window that the thread making this object owns; its messages are
// handled inside Wait. Without a desktop there is no window, and the program ends with SteamVR or
// by signal as before. Only that thread may use the object. Make it before anything can call
// WakeEventWait.
class EventWait {
public:
    struct Handlers {
        // The program is asked to close (WM_CLOSE, as taskkill without /F sends).
        std::function<void()> onCloseRequest;
        // The session ends, and the system ends the process as soon as this returns.
        std::function<void()> onSessionEnd;
    };

    enum class Event {
        kWatchedProcessEnded,
        kWoken,
        kTimedOut,
        // The wait itself failed (FailureReason says why): the process is no longer watched, and
        // a finite time-out has been waited out all the same, so a caller that goes on waiting
        // with one does not spin.
        kFailed,
    };
    static constexpr std::chrono::milliseconds kForever{-1};

    explicit EventWait(Handlers handlers);
    ~EventWait();
    EventWait(const EventWait&) = delete;
    EventWait& operator=(const EventWait&) = delete;

    // Watches process `id` until it ends, in place of any process watched before. False when the
    // process cannot be waited on (the system cannot, or it may not be opened): `reason` says why.
    bool Watch(ProcessId id, std::string& reason);

    // Returns when the watched process ends (it is then no longer watched), on a wake, or after
    // `timeout` (kForever: none).
    Event Wait(std::chrono::milliseconds timeout);
    // Why the last Wait that returned kFailed failed.
    const std::string& FailureReason() const;
    // Why the hidden window could not be made, so that close requests and the end of the session
    // cannot reach the program; empty when it was made, or where the system has none (POSIX).
    const std::string& WindowProblem() const;

private:
    class Implementation;
    std::unique_ptr<Implementation> impl_;
};

}  // namespace bridge::platform
