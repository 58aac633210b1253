#include "app/rotating_log_sink.h"

#include <string>

#include "platform/file_replace.h"

namespace bridge::app {

RotatingLogSink::RotatingLogSink(const std::filesystem::path& file, std::size_t largestSize,
                                 std::size_t rotatedFiles, bool rotates)
    : file_(file),
      largestSize_(largestSize),
      rotatedFiles_(rotatedFiles),
      rotates_(rotates),
      nextRotationAt_(largestSize) {
    output_.open(file_.native());
    open_ = true;
    size_ = output_.size();
    if (rotates_ && size_ > 0 && Rotate()) size_ = 0;
    if (size_ > 0) nextRotationAt_ = size_ + largestSize_;
}

std::filesystem::path RotatingLogSink::FileName(std::size_t index) const {
    if (index == 0) return file_;
    std::filesystem::path name = file_;
    name.replace_filename(file_.stem().native() +
                          std::filesystem::path("." + std::to_string(index)).native() +
                          file_.extension().native());
    return name;
}

void RotatingLogSink::sink_it_(const spdlog::details::log_msg& message) {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    // A failed reopen after a refused rotation is tried again at the next line; its exception
    // reaches the logger's error handler.
    if (!open_) {
        output_.reopen(false);
        open_ = true;
    }
    if (rotates_ && size_ + formatted.size() > nextRotationAt_) {
        output_.flush();
        if (Rotate()) {
            size_ = 0;
            nextRotationAt_ = largestSize_;
        } else {
            nextRotationAt_ = size_ + largestSize_;
        }
    }
    output_.write(formatted);
    size_ += formatted.size();
}

void RotatingLogSink::flush_() {
    if (open_) output_.flush();
}

bool RotatingLogSink::Rotate() {
    // Windows cannot rename a file that is open, this process's own handle included.
    output_.close();
    open_ = false;
    std::filesystem::path aside = file_;
    aside += ".rotating";
    bool rotated = platform::MoveFileReplacing(file_, aside);
    if (rotated) {
        // From the oldest kept to the newest, each replacing the next; the oldest goes.
        for (std::size_t index = rotatedFiles_; index > 1 && rotated; --index) {
            std::error_code ignored;
            if (std::filesystem::exists(FileName(index - 1), ignored)) {
                rotated = platform::MoveFileReplacing(FileName(index - 1), FileName(index));
            }
        }
        if (rotated) rotated = platform::MoveFileReplacing(aside, FileName(1));
        // The live file back in its place; older files that moved up stay moved up.
        if (!rotated) platform::MoveFileReplacing(aside, file_);
    }
    output_.reopen(rotated);  // a fresh file, or the same one to append to
    open_ = true;
    return rotated;
}

}  // namespace bridge::app
