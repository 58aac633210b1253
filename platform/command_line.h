#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::platform {

// The program's arguments in the operating system's own encoding (wide on Windows).
class CommandLine {
public:
    using NativeString = std::filesystem::path::string_type;

    explicit CommandLine(std::vector<NativeString> arguments) : arguments_(std::move(arguments)) {}

    // Argument count including the program path, as argc counts it.
    int Count() const { return static_cast<int>(arguments_.size()); }

    // True when argument `index` equals the ASCII text `option` whole, letter case not counting.
    bool Equals(int index, std::string_view option) const;

    // True when argument `index` begins with `prefix`.
    bool StartsWith(int index, char prefix) const;

private:
    std::vector<NativeString> arguments_;
};

// The program's own main, called by the operating system's entry point once the arguments are
// gathered. Defined by the program, not by the platform layer.
int ProgramMain(const CommandLine& commandLine);

}  // namespace bridge::platform
