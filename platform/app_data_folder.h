#pragma once

#include <filesystem>

namespace bridge::platform {

// The current user's local application-data folder (AppData\Local on Windows, the XDG data
// home on POSIX). Empty when the system cannot tell.
std::filesystem::path LocalAppDataFolder();

// Creates `directory` if it is missing. Failures are not reported: opening a file in it decides.
void CreateDirectoryQuietly(const std::filesystem::path& directory);

}  // namespace bridge::platform
