#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace bridge::platform {

namespace {
constexpr char kLockFileName[] = "lumo_et_ft_bt_bridge.lock";
}

class InstanceLock::Implementation {
public:
    explicit Implementation(const std::filesystem::path& directory) {
        descriptor_ =
            ::open((directory / kLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (descriptor_ < 0) return;
        // The lock goes with the process, however it ends.
        anotherRuns_ = ::flock(descriptor_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    }
    ~Implementation() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }

    bool AnotherRuns() const { return anotherRuns_; }

private:
    int descriptor_ = -1;
    bool anotherRuns_ = false;
};

InstanceLock::InstanceLock(const std::filesystem::path& directory)
    : impl_(std::make_unique<Implementation>(directory)) {}
InstanceLock::~InstanceLock() = default;
bool InstanceLock::AnotherRuns() const { return impl_->AnotherRuns(); }

}  // namespace bridge::platform
