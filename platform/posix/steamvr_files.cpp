#include "platform/steamvr_files.h"

#include <cstdlib>

namespace bridge::platform {

std::filesystem::path OpenVrPathsFile() {
    // The XDG base-directory rules: a relative XDG_CONFIG_HOME is invalid and must be ignored.
    std::filesystem::path configHome;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
        configHome = config;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        configHome = std::filesystem::path(home) / ".config";
    } else {
        return {};
    }
    return configHome / "openvr" / "openvrpaths.vrpath";
}

std::string SteamVrProgramFolderProblem(const std::filesystem::path& folder) {
    // SteamVR for Linux runs inside the Steam runtime container, which does not see the host's
    // /usr: it skips such a program with "binary_path ... is invalid. Skipping"
    // (ValveSoftware/SteamVR-for-Linux#895).
    const std::filesystem::path normal = folder.lexically_normal();
    const auto first = ++normal.begin();
    if (normal.is_absolute() && first != normal.end() && *first == "usr") {
        return "SteamVR cannot start a program under /usr (" + folder.string() +
               "): its Steam runtime container skips such paths; build the bridge or unpack it "
               "under your home folder and run this tool from there";
    }
    return {};
}

}  // namespace bridge::platform
