#include "support/waiting_file.h"

#include <random>
#include <string>

#include "platform/win32/windows_include.h"

namespace bridge::fixtures {

namespace {
// Each open of the name takes one instance until this end disconnects it, which it never does.
constexpr int kInstances = 8;
}  // namespace

WaitingFile::WaitingFile(const std::filesystem::path&) {
    std::random_device random;
    const std::wstring name = L"\\\\.\\pipe\\bridge-test-" + std::to_wstring(random());
    // "CreateNamedPipeW function": each call with the same name makes one more instance.
    for (int instance = 0; instance < kInstances; ++instance) {
        const HANDLE pipe =
            ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                               kInstances, 4096, 4096, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) break;
        pipes_.push_back(pipe);
    }
    if (!pipes_.empty()) path_ = name;
}

WaitingFile::~WaitingFile() {
    for (void* pipe : pipes_) ::CloseHandle(pipe);
}

}  // namespace bridge::fixtures
