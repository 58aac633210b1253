#pragma once

namespace bridge::platform {

// Calls `onShutdown` when the user or the system asks the process to end (SIGINT and SIGTERM on
// POSIX; Ctrl-C, console close and log-off on Windows). `onShutdown` runs in a signal handler or
// a system thread: it may only store atomics and call async-signal-safe operations.
void InstallShutdownHandler(void (*onShutdown)());

}  // namespace bridge::platform
