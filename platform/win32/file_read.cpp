#include "platform/file_read.h"

#include <algorithm>
#include <array>
#include <cwctype>
#include <string_view>

#include "platform/win32/windows_include.h"

namespace bridge::platform {

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool SameLetters(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// Whether the path is one of a disk file, in the forms "Naming Files, Paths, and Namespaces"
// (https://learn.microsoft.com/windows/win32/fileio/naming-a-file) lists: not a device path
// ("\\.\", "\\?\", "\??\", either separator), not a UNC path (whose "\\host\pipe\name" is a
// named pipe on that host), and not one whose last part is a reserved device name ("CON",
// "NUL", "COM1", "CONIN$" ...), which Windows opens as that device even with an extension
// ("NUL.txt") or trailing spaces. A name given in another program's file can thus not name a
// pipe or a device, whose server or driver would see the tool open it.
bool IsDiskFilePath(std::wstring_view path) {
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) return false;
    if (path.size() >= 4 && IsSeparator(path[0]) && path[1] == L'?' && path[2] == L'?' &&
        IsSeparator(path[3])) {
        return false;
    }
    const std::size_t lastSeparator = path.find_last_of(L"\\/:");
    std::wstring_view last =
        lastSeparator == std::wstring_view::npos ? path : path.substr(lastSeparator + 1);
    last = last.substr(0, std::min(last.find(L'.'), last.size()));
    while (!last.empty() && last.back() == L' ') last.remove_suffix(1);
    for (const std::wstring_view device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
        if (SameLetters(last, device)) return false;
    }
    // COM0-9 and LPT0-9, and with a superscript digit (U+00B9, U+00B2, U+00B3).
    if (last.size() == 4 &&
        (SameLetters(last.substr(0, 3), L"COM") || SameLetters(last.substr(0, 3), L"LPT"))) {
        const wchar_t digit = last[3];
        if ((digit >= L'0' && digit <= L'9') || digit == 0x00B9 || digit == 0x00B2 ||
            digit == 0x00B3) {
            return false;
        }
    }
    return true;
}

}  // namespace

FileContent ReadRegularFile(const std::filesystem::path& file, std::size_t maxSize) {
    FileContent content;
    // The form is checked before anything is opened: opening a pipe's name already connects to
    // its server.
    if (!IsDiskFilePath(file.native())) {
        content.state = FileContent::State::NotRegular;
        return content;
    }
    // "CreateFileW function"
    // (https://learn.microsoft.com/windows/win32/api/fileapi/nf-fileapi-createfilew): opening a
    // pipe's name connects at once or fails (ERROR_PIPE_BUSY), it never waits; without
    // FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened at all. Others may go on writing and
    // renaming the file while it is read. Should a link still lead to a pipe, SECURITY_SQOS_PRESENT
    // with SECURITY_IDENTIFICATION lets its server learn who opened it but not act as that user
    // ("Impersonation Levels",
    // https://learn.microsoft.com/windows/win32/secauthz/impersonation-levels); without them the
    // server may impersonate at the default level, SecurityImpersonation.
    const HANDLE handle = ::CreateFileW(
        file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
        nullptr);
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
