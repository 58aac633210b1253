#include "platform/command_line.h"

#include <strings.h>

namespace bridge::platform {

bool CommandLine::Equals(int index, std::string_view option) const {
    const NativeString& argument = arguments_.at(static_cast<std::size_t>(index));
    return argument.size() == option.size() &&
           ::strncasecmp(argument.c_str(), option.data(), option.size()) == 0;
}

bool CommandLine::StartsWith(int index, char prefix) const {
    const NativeString& argument = arguments_.at(static_cast<std::size_t>(index));
    return !argument.empty() && argument.front() == prefix;
}

}  // namespace bridge::platform
