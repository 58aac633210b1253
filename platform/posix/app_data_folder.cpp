#include "platform/app_data_folder.h"

#include <sys/stat.h>

#include <cstdlib>

namespace bridge::platform {

std::filesystem::path LocalAppDataFolder() {
    // The XDG base-directory rules: a relative XDG_DATA_HOME is invalid and must be ignored.
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome && dataHome[0] == '/') {
        return dataHome;
    }
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        return std::filesystem::path(home) / ".local" / "share";
    }
    return {};
}

void CreateDirectoryQuietly(const std::filesystem::path& directory) {
    // Missing parents are created private to the user, as the XDG rules ask of the data home.
    std::filesystem::path partial;
    for (const auto& part : directory) {
        partial /= part;
        ::mkdir(partial.c_str(), 0700);
    }
}

}  // namespace bridge::platform
