#include "platform/executable_path.h"

#include <string>

#include "platform/win32/windows_include.h"

namespace bridge::platform {

std::filesystem::path ExecutablePath() {
    // GetModuleFileNameW (learn.microsoft.com, libloaderapi.h): with a null module it names the
    // executable of the current process; a result that fills the buffer may be cut short, so
    // the buffer grows until the path fits (paths may exceed MAX_PATH).
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
    return {};
}

}  // namespace bridge::platform
