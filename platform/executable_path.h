#pragma once

#include <filesystem>

namespace bridge::platform {

// The absolute path of the running program's executable file; empty when the system cannot
// tell. Never throws.
std::filesystem::path ExecutablePath();

}  // namespace bridge::platform
