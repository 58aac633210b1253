#include "platform/file_move.h"

#include <cstdio>

namespace bridge::platform {

bool MoveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace bridge::platform
