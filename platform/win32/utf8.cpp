#include "platform/win32/utf8.h"

#include <iterator>

#include "platform/win32/windows_include.h"

namespace bridge::platform {

std::string Utf8FromWide(std::wstring_view wide) {
    if (wide.empty()) return {};
    // "WideCharToMultiByte function": with CP_UTF8 and no flags an invalid code unit becomes
    // U+FFFD; a first call with no buffer gives the size.
    const int wideLength = static_cast<int>(wide.size());
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string utf8(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, utf8.data(), length, nullptr,
                          nullptr);
    return utf8;
}

std::string SystemMessageUtf8(unsigned long code) {
    // "FormatMessageW function": the wide form gives the text as the system holds it, in any
    // language; the "A" form would squeeze it into the local code page, which the UTF-8 log
    // would show garbled.
    wchar_t text[512];
    DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                         0, text, static_cast<DWORD>(std::size(text)), nullptr);
    while (length > 0 && (text[length - 1] == L'\n' || text[length - 1] == L'\r' ||
                          text[length - 1] == L' ' || text[length - 1] == L'.')) {
        --length;
    }
    return Utf8FromWide(std::wstring_view(text, length));
}

}  // namespace bridge::platform
