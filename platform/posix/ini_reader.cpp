#include "platform/ini_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "platform/posix/ini_text.h"

namespace bridge::platform {
namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const { return fd_; }

private:
    int fd_;
};

// The whole file, or nothing when it cannot be opened or read to its end (a directory, say).
std::optional<std::string> ReadWholeFile(const std::filesystem::path& file) {
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) return std::nullopt;
    std::string bytes;
    char chunk[16384];
    for (;;) {
        const ssize_t count = ::read(fd.Get(), chunk, sizeof chunk);
        if (count == 0) return bytes;
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        bytes.append(chunk, static_cast<std::size_t>(count));
    }
}

}  // namespace

std::uint32_t ReadProfileInt(const char* section, const char* key, std::uint32_t defaultValue,
                             const std::filesystem::path& file) {
    if (section == nullptr || key == nullptr) return defaultValue;
    try {
        const std::optional<std::string> bytes = ReadWholeFile(file);
        if (!bytes) return defaultValue;
        return ProfileIntFromBytes(*bytes, section, key, defaultValue);
    } catch (...) {
        // Out of memory for a huge file: Windows answers the default then too.
        return defaultValue;
    }
}

std::string ReadProfileText(const char* section, const char* key,
                            const std::filesystem::path& file) {
    if (section == nullptr || key == nullptr) return {};
    try {
        const std::optional<std::string> bytes = ReadWholeFile(file);
        if (!bytes) return {};
        return ProfileTextFromBytes(*bytes, section, key);
    } catch (...) {
        // Out of memory for a huge file: nothing read, as for the numbers.
        return {};
    }
}

}  // namespace bridge::platform
