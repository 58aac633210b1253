#include "platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace bridge::platform {

FileContent ReadRegularFile(const std::filesystem::path& file, std::size_t maxSize) {
    FileContent content;
    // Looked at before it is opened, so that a device, whose open(2) alone may act, is not opened
    // at all; the check on the opened file below catches a name swapped in between.
    struct stat status {};
    if (::stat(file.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
        content.state = FileContent::State::NotRegular;
        return content;
    }
    // O_NONBLOCK: open(2) of a FIFO otherwise waits for a writer, and a listed FIFO would hold
    // the reader for ever. A regular file's reads ignore the flag.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        content.state = errno == ENOENT || errno == ENOTDIR ? FileContent::State::Missing
                                                            : FileContent::State::Unreadable;
        return content;
    }
    if (::fstat(fd, &status) != 0) {
        content.state = FileContent::State::Unreadable;
    } else if (!S_ISREG(status.st_mode)) {
        content.state = FileContent::State::NotRegular;
    } else {
        content.state = FileContent::State::Read;
        // One byte more than allowed tells a file at the limit from a larger one.
        char piece[64 * 1024];
        while (content.bytes.size() <= maxSize) {
            const ssize_t count = ::read(fd, piece, sizeof piece);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) content.state = FileContent::State::Unreadable;
            if (count <= 0) break;
            content.bytes.append(piece, static_cast<std::size_t>(count));
        }
        if (content.state == FileContent::State::Read && content.bytes.size() > maxSize) {
            content.state = FileContent::State::TooLarge;
        }
    }
    ::close(fd);
    if (content.state != FileContent::State::Read) content.bytes.clear();
    return content;
}

}  // namespace bridge::platform
