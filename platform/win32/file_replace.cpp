#include "platform/file_replace.h"

#include <algorithm>
#include <cstdio>
#include <random>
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

// Creates a temporary file of this call's own beside `file`. "CreateFileW function": CREATE_NEW
// fails with ERROR_FILE_EXISTS on a name that exists (another run's), so a random suffix is tried
// again until one is new. The new file inherits the folder's permissions.
HANDLE CreateTemporary(const std::filesystem::path& file, std::filesystem::path& temporary) {
    std::random_device random;
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        wchar_t suffix[32];
        std::swprintf(suffix, 32, L".bridge-tmp-%08x%08x", random(), random());
        temporary = file;
        temporary += suffix;
        handle = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    return handle;
}

bool Move(const std::filesystem::path& from, const std::filesystem::path& to, DWORD flags) {
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | flags) != 0;
}
}  // namespace

bool MoveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    // "MoveFileExW function": MOVEFILE_REPLACE_EXISTING replaces a file, never a directory. The
    // move fails while another handle to either file lacks FILE_SHARE_DELETE ("CreateFileW
    // function", dwShareMode), as a log viewer's or another bridge's may.
    return Move(from, to, 0);
}

bool ReplaceFileContent(const std::filesystem::path& file, std::string_view content,
                        std::string& error) {
    std::filesystem::path temporary;
    HANDLE handle = CreateTemporary(file, temporary);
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
    // "FlushFileBuffers function": the content reaches the disk before the move makes it the
    // file.
    written = written && ::FlushFileBuffers(handle);
    if (!written) error = Failure("cannot write", temporary);
    ::CloseHandle(handle);
    if (!written) {
        ::DeleteFileW(temporary.c_str());
        return false;
    }
    // "MoveFileExW function": MOVEFILE_WRITE_THROUGH returns only once the move is on the disk.
    // Another run's move at the same moment can make this one fail (a sharing violation); the
    // file is then the other run's, whole.
    if (!Move(temporary, file, MOVEFILE_WRITE_THROUGH)) {
        error = Failure("cannot rename over", file);
        ::DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace bridge::platform
