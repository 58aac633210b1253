#include "platform/command_line.h"

int main(int argc, char** argv) {
    std::vector<bridge::platform::CommandLine::NativeString> arguments(argv, argv + argc);
    return bridge::platform::ProgramMain(bridge::platform::CommandLine(std::move(arguments)));
}
