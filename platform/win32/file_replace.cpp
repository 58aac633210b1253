#include "platform/file_replace.h"

#include <algorithm>
#include <string>

#include "platform/win32/windows_include.h"

namespace bridge::platform {

namespace {
std::string Failure(const char* what, const std::filesystem::path& path) {
    const DWORD code = ::GetLastError();
    const auto name = path.u8string();
    return std::string(what) + " " + std::string(name.begin(), name.end()) + " (error " +
           std::to_string(code) + ")";
}
}  // namespace

bool ReplaceFileContent(const std::filesystem::path& file, std::string_view content,
                        std::string& error) {
    std::filesystem::path temporary = file;
    temporary += L".bridge-tmp";
    // CreateFileW (learn.microsoft.com, fileapi.h): CREATE_ALWAYS truncates a temporary file an
    // interrupted run left behind. The new file inherits the folder's permissions.
    HANDLE handle = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = Failure("cannot create", temporary);
        return false;
    }
    bool written = true;
    for (std::size_t done = 0; written && done < content.size();) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
        DWORD count = 0;
        written = ::WriteFile(handle, content.data() + done, chunk, &count, nullptr) && count > 0;
        done += count;
    }
    // FlushFileBuffers (learn.microsoft.com, fileapi.h): the content reaches the disk before the
    // rename makes it the file.
    written = written && ::FlushFileBuffers(handle);
    if (!written) error = Failure("cannot write", temporary);
    ::CloseHandle(handle);
    if (!written) {
        ::DeleteFileW(temporary.c_str());
        return false;
    }
    // MoveFileExW (learn.microsoft.com, winbase.h): MOVEFILE_REPLACE_EXISTING replaces an existing
    // file in the same folder; MOVEFILE_WRITE_THROUGH returns only once the move is on the disk.
    if (!::MoveFileExW(temporary.c_str(), file.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = Failure("cannot rename over", file);
        ::DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace bridge::platform
