#include "platform/shutdown_signal.h"

#include <csignal>

namespace bridge::platform {

namespace {
void (*shutdownCallback)() = nullptr;

void OnSignal(int) { shutdownCallback(); }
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
