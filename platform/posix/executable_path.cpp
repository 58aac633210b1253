#include "platform/executable_path.h"

#include <system_error>

namespace bridge::platform {

std::filesystem::path ExecutablePath() {
    // The kernel's link to the file the process runs, symbolic links already resolved.
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

}  // namespace bridge::platform
