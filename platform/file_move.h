#pragma once

#include <filesystem>

namespace bridge::platform {

// Renames file `from` to `to`, replacing a file named `to`, in one step. False when the system
// refuses: for example on Windows while another process holds `from` or `to` open without
// delete sharing, or when `to` is a directory. Never throws.
bool MoveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace bridge::platform
