/*
 * Turns on escape sequences for the console behind standard output and measures its visible
 * window. Both functions fetch the handle anew and keep no state between calls.
 */
#include "platform/terminal.h"

#include "platform/win32/windows_include.h"

namespace bridge::platform {

bool PrepareTerminalOutput() {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (output == INVALID_HANDLE_VALUE || !::GetConsoleMode(output, &mode)) return false;
    // Consoles older than Windows 10 refuse; they then print the escapes as they are.
    ::SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    return true;
}

TerminalSize StandardOutputSize() {
    TerminalSize size;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        // Both window edges are inclusive, so Left 0 and Right 119 make 120 columns.
        size.columns = info.srWindow.Right - info.srWindow.Left + 1;
        size.rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    }
    return size;
}

}  // namespace bridge::platform
