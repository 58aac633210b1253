#include "platform/file_move.h"

#include "platform/win32/windows_include.h"

namespace bridge::platform {

bool MoveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    // "MoveFileExW function": MOVEFILE_REPLACE_EXISTING replaces a file, never a directory. The
    // move fails while another handle to either file lacks FILE_SHARE_DELETE ("CreateFileW
    // function", dwShareMode), as a log viewer's or another bridge's may.
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace bridge::platform
