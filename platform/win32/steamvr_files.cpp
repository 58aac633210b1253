#include "platform/steamvr_files.h"

#include "platform/app_data_folder.h"

namespace bridge::platform {

std::filesystem::path OpenVrPathsFile() {
    // The OpenVR runtime keeps the file in the user's local application-data folder
    // (FOLDERID_LocalAppData), in openvr\.
    const std::filesystem::path localAppData = LocalAppDataFolder();
    if (localAppData.empty()) return {};
    return localAppData / L"openvr" / L"openvrpaths.vrpath";
}

std::string SteamVrProgramFolderProblem(const std::filesystem::path&) {
    // SteamVR for Windows starts a registered program from any folder.
    return {};
}

}  // namespace bridge::platform
