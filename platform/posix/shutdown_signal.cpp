#include "platform/shutdown_signal.h"

#include <cerrno>
#include <csignal>

namespace bridge::platform {

namespace {
void (*shutdownCallback)() = nullptr;

// The callback may make system calls (waking the receive loop sets errno), and the interrupted code
// must find errno as it left it.
void OnSignal(int) {
    const int savedErrno = errno;
    shutdownCallback();
    errno = savedErrno;
}
}  // namespace

void InstallShutdownHandler(void (*onShutdown)()) {
    shutdownCallback = onShutdown;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace bridge::platform
