#pragma once

#include <filesystem>
#include <memory>

namespace bridge::platform {

// Tells a start of the program whether another process of it already runs for this user, and
// holds the mark that later starts look for until this process ends: an advisory lock on a file
// in `directory` on POSIX, a named mutex of the session on Windows (which ignores `directory`).
class InstanceLock {
public:
    explicit InstanceLock(const std::filesystem::path& directory);
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // True when another process held the mark as this one started. When the mark cannot be made
    // at all, nothing is known and this is false.
    bool AnotherRuns() const;

private:
    class Implementation;
    std::unique_ptr<Implementation> impl_;
};

}  // namespace bridge::platform
