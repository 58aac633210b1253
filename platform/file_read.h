#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace bridge::platform {

// A file another program may have put anywhere, read whole.
struct FileContent {
    enum class State {
        Read,
        Missing,
        // It exists but is no regular file: a FIFO, a device, a folder, a pipe. Nothing was read
        // from it, so a reader that would wait for a writer forever costs no wait.
        NotRegular,
        Unreadable,
        TooLarge,  // more than the `maxSize` asked for
    };
    State state = State::Missing;
    std::string bytes;  // only when Read
};

// Reads `file` whole if it is a regular file of at most `maxSize` bytes. Opening never waits:
// the file's type is checked on the opened handle, so a name swapped in between cannot slip past.
// On Windows a name in the form of a device, a pipe or a UNC path is NotRegular before anything
// is opened. Never throws.
FileContent ReadRegularFile(const std::filesystem::path& file, std::size_t maxSize);

}  // namespace bridge::platform
