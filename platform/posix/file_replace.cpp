#include "platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bridge::platform {

namespace {
std::string Failure(const char* what, const std::filesystem::path& path, int errorNumber) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errorNumber);
}
}  // namespace

bool ReplaceFileContent(const std::filesystem::path& file, std::string_view content,
                        std::string& error) {
    std::filesystem::path temporary = file;
    temporary += ".bridge-tmp";
    // A new file gets the usual mode of a user's file (the umask applies); a replaced one keeps
    // its own mode exactly.
    struct stat existing {};
    const bool replacing = ::stat(file.c_str(), &existing) == 0;
    const mode_t mode = replacing ? existing.st_mode & 07777 : 0666;
    ::unlink(temporary.c_str());  // left by an interrupted run
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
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
    // rename(2) replaces the target in one step.
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        error = Failure("cannot rename over", file, errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace bridge::platform
