#include <cstdio>

#include "platform/command_line.h"
#include "platform/win32/windows_include.h"

namespace {
// Whether `handle` leads somewhere: a file, a pipe or a console the parent handed over.
bool Usable(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// A windowless program has no console, and gets standard handles only when its parent passes
// them, as it does when output is redirected to a file or a pipe ("GetStdHandle function",
// "GetFileType function"): those stay as they are. Otherwise, when the program was started from
// a console (cmd.exe, PowerShell), its lines go to that console ("AttachConsole function",
// ATTACH_PARENT_PROCESS). Without one they go nowhere, as before; no console of its own is ever
// opened (no AllocConsole).
void UseParentConsoleForUnconnectedOutput() {
    const bool outputUsable = Usable(::GetStdHandle(STD_OUTPUT_HANDLE));
    const bool errorUsable = Usable(::GetStdHandle(STD_ERROR_HANDLE));
    if (outputUsable && errorUsable) return;
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;
    // "Console Handles": CONOUT$ opens the attached console's output.
    FILE* reopened = nullptr;
    if (!outputUsable) ::freopen_s(&reopened, "CONOUT$", "w", stdout);
    if (!errorUsable) ::freopen_s(&reopened, "CONOUT$", "w", stderr);
}
}  // namespace

// The program is built for the windows subsystem (no console window of its own) with -municode,
// so the C runtime calls wmain with the arguments as the system gave them, in UTF-16.
int wmain(int argc, wchar_t** argv) {
    UseParentConsoleForUnconnectedOutput();
    std::vector<bridge::platform::CommandLine::NativeString> arguments(argv, argv + argc);
    return bridge::platform::ProgramMain(bridge::platform::CommandLine(std::move(arguments)));
}
