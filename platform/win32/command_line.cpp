#include "platform/command_line.h"

#include <cwchar>

namespace bridge::platform {

namespace {
// The options are ASCII, so widening them byte by byte is exact.
std::wstring Widen(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }
}  // namespace

bool CommandLine::Equals(int index, std::string_view option) const {
    const NativeString& argument = arguments_.at(static_cast<std::size_t>(index));
    return ::_wcsicmp(argument.c_str(), Widen(option).c_str()) == 0;
}

bool CommandLine::StartsWith(int index, char prefix) const {
    const NativeString& argument = arguments_.at(static_cast<std::size_t>(index));
    return !argument.empty() && argument.front() == static_cast<wchar_t>(prefix);
}

}  // namespace bridge::platform
