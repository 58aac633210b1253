#include "platform/ini_reader.h"

#include <string>

#include "platform/win32/utf8.h"
#include "platform/win32/windows_include.h"

namespace bridge::platform {

namespace {
// Section and key names are ASCII, so widening them byte by byte is exact.
std::wstring Widen(const char* ascii) {
    std::wstring wide;
    for (; *ascii != '\0'; ++ascii) wide.push_back(static_cast<wchar_t>(*ascii));
    return wide;
}
}  // namespace

std::uint32_t ReadProfileInt(const char* section, const char* key, std::uint32_t defaultValue,
                             const std::filesystem::path& file) {
    // The default travels as INT and comes back as UINT; the bits are kept either way.
    return ::GetPrivateProfileIntW(Widen(section).c_str(), Widen(key).c_str(),
                                   static_cast<INT>(defaultValue), file.c_str());
}

std::string ReadProfileText(const char* section, const char* key,
                            const std::filesystem::path& file) {
    // GetPrivateProfileStringW,
    // learn.microsoft.com/windows/win32/api/winbase/nf-winbase-getprivateprofilestringw: with an
    // empty default, a missing file, section or key copies nothing; the answer is the number of
    // characters copied, without the terminating NUL.
    wchar_t buffer[30] = {};
    const DWORD copied = ::GetPrivateProfileStringW(Widen(section).c_str(), Widen(key).c_str(), L"",
                                                    buffer, 30, file.c_str());
    return Utf8FromWide(std::wstring_view(buffer, copied));
}

}  // namespace bridge::platform
