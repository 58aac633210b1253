#include "platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace bridge::platform {

namespace {
std::string Failure(const char* what, const std::filesystem::path& path, int errorNumber) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errorNumber);
}

// Creates a temporary file of this call's own beside `file`: O_EXCL refuses a name that exists
// (another run's, or a link planted there), so a random suffix is tried again until one is new.
int CreateTemporary(const std::filesystem::path& file, mode_t mode,
                    std::filesystem::path& temporary) {
    std::random_device random;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".bridge-tmp-%08x%08x", random(), random());
        temporary = file;
        temporary += suffix;
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    return fd;
}
}  // namespace

bool MoveFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    // rename(2) replaces the target in one step.
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool ReplaceFileContent(const std::filesystem::path& file, std::string_view content,
                        std::string& error) {
    // A new file gets the usual mode of a user's file (the umask applies); a replaced one keeps
    // its own mode exactly.
    struct stat existing {};
    const bool replacing = ::stat(file.c_str(), &existing) == 0;
    if (replacing && !S_ISREG(existing.st_mode)) {
        error = "cannot replace " + file.string() + ": it is not a regular file";
        return false;
    }
    const mode_t mode = replacing ? existing.st_mode & 07777 : 0666;
    std::filesystem::path temporary;
    const int fd = CreateTemporary(file, mode, temporary);
    if (fd < 0) {
        error = Failure("cannot create", temporary, errno);
        return false;
    }
    bool written = true;
    int errorNumber = 0;
    if (replacing && ::fchmod(fd, mode) != 0) {
        errorNumber = errno;
        written = false;
    }
    for (std::size_t done = 0; written && done < content.size();) {
        const ssize_t count = ::write(fd, content.data() + done, content.size() - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            errorNumber = errno;
            written = false;
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    // Flushed before the rename, so that a crash cannot leave the new name on empty content.
    if (written && ::fsync(fd) != 0) {
        errorNumber = errno;
        written = false;
    }
    if (::close(fd) != 0 && written) {
        errorNumber = errno;
        written = false;
    }
    if (!written) {
        error = Failure("cannot write", temporary, errorNumber);
        ::unlink(temporary.c_str());
        return false;
    }
    if (!MoveFileReplacing(temporary, file)) {
        error = Failure("cannot rename over", file, errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace bridge::platform
