#include "platform/file_read.h"

#include "platform/win32/windows_include.h"

namespace bridge::platform {

FileContent ReadRegularFile(const std::filesystem::path& file, std::size_t maxSize) {
    FileContent content;
    // "CreateFileW function": opening a pipe's name connects at once or fails (ERROR_PIPE_BUSY),
    // it never waits; without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened at all.
    // Others may go on writing and renaming the file while it is read.
    const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        const DWORD attributes = ::GetFileAttributesW(file.c_str());
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            content.state = FileContent::State::Missing;
        } else if (attributes != INVALID_FILE_ATTRIBUTES &&
                   (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            content.state = FileContent::State::NotRegular;
        } else {
            content.state = FileContent::State::Unreadable;
        }
        return content;
    }
    // "GetFileType function": FILE_TYPE_DISK is a file on a disk; a pipe (FILE_TYPE_PIPE) or a
    // character device such as NUL or a serial port (FILE_TYPE_CHAR) could make a read wait for
    // ever, so nothing is read from them.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        content.state = FileContent::State::NotRegular;
    } else {
        content.state = FileContent::State::Read;
        // One byte more than allowed tells a file at the limit from a larger one.
        char piece[64 * 1024];
        while (content.bytes.size() <= maxSize) {
            DWORD count = 0;
            if (!::ReadFile(handle, piece, sizeof piece, &count, nullptr)) {
                content.state = FileContent::State::Unreadable;
                break;
            }
            if (count == 0) break;
            content.bytes.append(piece, count);
        }
        if (content.state == FileContent::State::Read && content.bytes.size() > maxSize) {
            content.state = FileContent::State::TooLarge;
        }
    }
    ::CloseHandle(handle);
    if (content.state != FileContent::State::Read) content.bytes.clear();
    return content;
}

}  // namespace bridge::platform
