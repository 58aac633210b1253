#pragma once

#include <filesystem>
#include <string>

namespace bridge::platform {

// Where SteamVR keeps openvrpaths.vrpath, the file that names its config folder, for the current
// user: %LOCALAPPDATA%\openvr\ on Windows, $XDG_CONFIG_HOME/openvr/ (default ~/.config/openvr/)
// on Linux. Empty when the system cannot tell. The file need not exist.
std::filesystem::path OpenVrPathsFile();

// Why SteamVR would refuse to start a program that lies in `folder`, as one line with the fix;
// empty when it would start it.
std::string SteamVrProgramFolderProblem(const std::filesystem::path& folder);

}  // namespace bridge::platform
