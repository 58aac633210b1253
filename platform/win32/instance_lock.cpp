/*
 * Tells whether another process in the session already holds the same named mutex. The mutex is
 * never owned or waited on: its name exists while some handle to it is open, so closing the last
 * one, or a crash, frees it.
 */
#include "platform/instance_lock.h"

#include "platform/win32/windows_include.h"

namespace bridge::platform {

namespace {
// Local: one user's session, as the log folder is one user's.
constexpr wchar_t kMutexName[] = L"Local\\lumo_et_ft_bt_bridge";
}  // namespace

class InstanceLock::Implementation {
public:
    Implementation() {
        mutex_ = ::CreateMutexW(nullptr, FALSE, kMutexName);
        // Creation succeeds for an existing name too; only the last error differs.
        anotherRuns_ = mutex_ != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS;
    }
    ~Implementation() {
        if (mutex_ != nullptr) ::CloseHandle(mutex_);
    }

    bool AnotherRuns() const { return anotherRuns_; }

private:
    HANDLE mutex_ = nullptr;
    bool anotherRuns_ = false;
};

InstanceLock::InstanceLock(const std::filesystem::path&)
    : impl_(std::make_unique<Implementation>()) {}
InstanceLock::~InstanceLock() = default;
bool InstanceLock::AnotherRuns() const { return impl_->AnotherRuns(); }

}  // namespace bridge::platform
