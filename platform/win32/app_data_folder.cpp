#include "platform/app_data_folder.h"

#include "platform/win32/windows_include.h"
// After <windows.h>, which they need.
#include <knownfolders.h>
#include <shlobj.h>

namespace bridge::platform {

std::filesystem::path LocalAppDataFolder() {
    PWSTR folder = nullptr;
    std::filesystem::path result;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder))) {
        result = folder;
    }
    // The buffer is the caller's to free even when the call fails.
    ::CoTaskMemFree(folder);
    return result;
}

void CreateDirectoryQuietly(const std::filesystem::path& directory) {
    // Only the last level: the folder above it belongs to the user's profile.
    ::CreateDirectoryW(directory.c_str(), nullptr);
}

}  // namespace bridge::platform
