#include "platform/shutdown_signal.h"

#include <atomic>

#include "platform/win32/windows_include.h"

namespace bridge::platform {

namespace {
std::atomic<void (*)()> shutdownCallback{nullptr};

// After a close, log-off or shut-down event the system ends the process once the handler
// returns (after 5 s at the latest); holding the handler lets the main thread finish in order,
// and its return from the entry point ends this thread with the process.
constexpr DWORD kOrderlyExitGraceMs = 4000;

BOOL WINAPI OnConsoleControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            if (auto callback = shutdownCallback.load()) callback();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (auto callback = shutdownCallback.load()) callback();
            ::Sleep(kOrderlyExitGraceMs);
            return TRUE;
        default: return FALSE;
    }
}
}  // namespace

void InstallShutdownHandler(void (*onShutdown)()) {
    // A windowless program has no console, so these events arrive only if one is attached to it
    // (Wine, too, turns SIGINT into Ctrl-C for console programs only). Its normal way to stop is
    // SteamVR's end; otherwise it is killed (Task Manager; wineserver -k under Wine).
    shutdownCallback.store(onShutdown);
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

}  // namespace bridge::platform
