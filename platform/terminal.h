#pragma once

namespace bridge::platform {

struct TerminalSize {
    int columns = 80;
    int rows = 24;
};

// True when standard output is a terminal. Also makes that terminal interpret the ANSI escape
// sequences of live views (Windows consoles have to be told). Call once, before writing any.
bool PrepareTerminalOutput();

// Current size of the terminal on standard output; 80 x 24 when it cannot be told.
TerminalSize StandardOutputSize();

}  // namespace bridge::platform
