#include "app/supervisor.h"
#include "platform/command_line.h"

int bridge::platform::ProgramMain(const CommandLine& commandLine) {
    return bridge::app::RunBridge(commandLine);
}
