#pragma once

#include "platform/command_line.h"

namespace bridge::app {

// The whole life of the bridge on the main thread: log and settings, the command line, then while
// SteamVR's server runs the receiver thread, and an orderly shutdown. Returns the exit code.
int RunBridge(const platform::CommandLine& commandLine);

}  // namespace bridge::app
