#include "platform/command_line.h"

// The program is built for the windows subsystem (no console window of its own) with -municode,
// so the C runtime calls wmain with the arguments as the system gave them, in UTF-16.
int wmain(int argc, wchar_t** argv) {
    std::vector<bridge::platform::CommandLine::NativeString> arguments(argv, argv + argc);
    return bridge::platform::ProgramMain(bridge::platform::CommandLine(std::move(arguments)));
}
