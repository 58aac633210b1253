#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

namespace bridge::app {

// A log file that is rotated by size, as spdlog's rotating file sink does and with its names
// (name.log, then name.1.log and name.2.log for the older files), but a rotation never destroys
// lines. spdlog's sink truncates the live file when a rename fails, which Windows refuses while
// another process (a second bridge, a log viewer) holds the file open without delete sharing.
// Here the file is first moved aside, then the older ones move up, then the fresh file begins;
// when any step is refused, what was moved goes back, lines go on being appended to the same
// file, and the next try comes once the file has grown by another `largestSize`.
// Thread-safe, as a multi-threaded spdlog sink.
class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens `file` for appending. With `rotates` false (while another bridge writes the same
    // file) the file is never rotated, however large it grows; with it true, a non-empty file is
    // rotated at once. `rotatedFiles` is at least 1. Throws spdlog::spdlog_ex when the file
    // cannot be opened.
    RotatingLogSink(const std::filesystem::path& file, std::size_t largestSize,
                    std::size_t rotatedFiles, bool rotates);

    // name.<index>.log; index 0 is the live file.
    std::filesystem::path FileName(std::size_t index) const;

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override;

private:
    // True when the older files moved up and a fresh file was begun; false when the system
    // refused a step, and then every file is as it was and the live one is open for appending.
    bool Rotate();

    const std::filesystem::path file_;
    const std::size_t largestSize_;
    const std::size_t rotatedFiles_;
    const bool rotates_;
    spdlog::details::file_helper output_;
    bool open_ = false;
    std::size_t size_ = 0;
    std::size_t nextRotationAt_;
};

}  // namespace bridge::app
