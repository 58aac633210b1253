/*
 * Blocks one thread until a wake-up, the end of a watched process, a window message or a time-out.
 * The wake-up event is shared by the whole process, while the hidden window and the process handle
 * belong to one object. Handlers run inside Wait, on the thread that calls it, and that must be
 * the thread that constructed the object, because Windows delivers a window's messages to its
 * creator. If the window cannot be made, waiting still works, but no close or session-end request
 * arrives.
 */
#include "platform/event_wait.h"

#include <string>

#include "platform/win32/windows_include.h"

namespace bridge::platform {

namespace {
// Never closed: the console control handler may set it at any moment until the process ends.
HANDLE WakeHandle() {
    // Auto-reset and initially unset: a set that comes before the wait is kept and ends the next
    // one, which also clears it. Several sets before a wait count as one.
    static const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event;
}

constexpr wchar_t kWindowClassName[] = L"lumo_et_ft_bt_bridge hidden window";

std::string SystemError(const char* call) {
    return std::string(call) + " failed, error " + std::to_string(::GetLastError());
}
}  // namespace

void WakeEventWait() { ::SetEvent(WakeHandle()); }

class EventWait::Implementation {
public:
    explicit Implementation(Handlers handlers) : handlers_(std::move(handlers)) {
        // Creates the event now rather than at the first wake-up or wait.
        WakeHandle();
        const HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = WindowProcedure;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = kWindowClassName;
        // The class is registered once per process, so a second object finds it there and uses it.
        if (::RegisterClassExW(&windowClass) == 0 &&
            ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            windowProblem_ = SystemError("RegisterClassExW");
            return;
        }
        // Top-level, so that close requests and the end of the session reach it; never shown, and
        // a tool window, so it has no taskbar button even if something showed it.
        window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClassName, L"lumo_et_ft_bt_bridge",
                                    WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
        if (window_ == nullptr) {
            windowProblem_ = SystemError("CreateWindowExW");
            return;
        }
        ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }

    ~Implementation() {
        StopWatching();
        if (window_ != nullptr) ::DestroyWindow(window_);
    }

    bool Watch(ProcessId id, std::string& reason) {
        StopWatching();
        if (WakeHandle() == nullptr) {
            reason = "no wake-up event (CreateEventW failed)";
            return false;
        }
        // SYNCHRONIZE is the only right a wait needs. The open handle also keeps the id from being
        // reused for another process.
        process_ = ::OpenProcess(SYNCHRONIZE, FALSE, id);
        if (process_ == nullptr) {
            reason = SystemError("OpenProcess");
            return false;
        }
        return true;
    }

    Event Wait(std::chrono::milliseconds timeout) {
        const HANDLE handles[2] = {WakeHandle(), process_};
        // The count also fixes the index that stands for messages: WAIT_OBJECT_0 + 2 with a
        // watched process, WAIT_OBJECT_0 + 1 without. If several are ready, the lowest index is
        // reported, so a wake-up comes before a process end.
        const DWORD count = process_ != nullptr ? 2 : 1;
        const DWORD woken = ::MsgWaitForMultipleObjects(count, handles, FALSE,
                                                        timeout < std::chrono::milliseconds::zero()
                                                            ? INFINITE
                                                            : static_cast<DWORD>(timeout.count()),
                                                        QS_ALLINPUT);
        if (woken == WAIT_OBJECT_0) return Event::kWoken;
        if (count == 2 && woken == WAIT_OBJECT_0 + 1) {
            // An ended process stays signalled, so keeping its handle would end every later wait
            // at once.
            StopWatching();
            return Event::kWatchedProcessEnded;
        }
        if (woken == WAIT_OBJECT_0 + count) {
            DispatchMessages();
            return Event::kWoken;
        }
        if (woken == WAIT_TIMEOUT) return Event::kTimedOut;
        // WAIT_FAILED ("MsgWaitForMultipleObjects function"): a wait that failed would fail again
        // at once. Stop watching, and let the time-out pass all the same, so that a caller that
        // polls instead does so at its pace rather than in a tight loop.
        failureReason_ = SystemError("MsgWaitForMultipleObjects");
        StopWatching();
        if (timeout > std::chrono::milliseconds::zero()) {
            ::Sleep(static_cast<DWORD>(timeout.count()));
        }
        return Event::kFailed;
    }

    std::string failureReason_;
    std::string windowProblem_;

private:
    static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) {
        auto* self = reinterpret_cast<Implementation*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
            case WM_CLOSE:
                if (self != nullptr && self->handlers_.onCloseRequest) {
                    self->handlers_.onCloseRequest();
                }
                // Not passed to DefWindowProcW, which would destroy the window; the handler alone
                // decides what a close request does.
                return 0;
            case WM_QUERYENDSESSION: return TRUE;
            case WM_ENDSESSION:
                // wParam is FALSE when the session end was called off. Otherwise the process may
                // be ended once this returns, so the handler must finish its work first.
                if (wParam != FALSE && self != nullptr && self->handlers_.onSessionEnd) {
                    self->handlers_.onSessionEnd();
                }
                return 0;
            default: return ::DefWindowProcW(window, message, wParam, lParam);
        }
    }

    // Sent messages (the end of the session) are handled inside PeekMessageW itself.
    static void DispatchMessages() {
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }

    void StopWatching() {
        if (process_ != nullptr) ::CloseHandle(process_);
        process_ = nullptr;
    }

    Handlers handlers_;
    HWND window_ = nullptr;
    HANDLE process_ = nullptr;
};

EventWait::EventWait(Handlers handlers)
    : impl_(std::make_unique<Implementation>(std::move(handlers))) {}
EventWait::~EventWait() = default;
bool EventWait::Watch(ProcessId id, std::string& reason) { return impl_->Watch(id, reason); }
EventWait::Event EventWait::Wait(std::chrono::milliseconds timeout) { return impl_->Wait(timeout); }
const std::string& EventWait::FailureReason() const { return impl_->failureReason_; }
const std::string& EventWait::WindowProblem() const { return impl_->windowProblem_; }

}  // namespace bridge::platform
