#pragma once

#include <filesystem>
#include <vector>

namespace bridge::fixtures {

// A name whose reader would wait for a writer for ever, and no writer comes. POSIX: a FIFO made
// at `wanted`. Windows has no such files in folders: a named pipe (\\.\pipe\...) with a few free
// instances, wherever `wanted` is; Path() then differs from it. Path() is empty when it could not
// be made.
class WaitingFile {
public:
    explicit WaitingFile(const std::filesystem::path& wanted);
    ~WaitingFile();
    WaitingFile(const WaitingFile&) = delete;
    WaitingFile& operator=(const WaitingFile&) = delete;

    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
    std::vector<void*> pipes_;  // Windows: the pipe's instances, held until the end
};

}  // namespace bridge::fixtures
