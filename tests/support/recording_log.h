#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace bridge::fixtures {

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
    bool operator==(const LogLine&) const = default;
    friend void PrintTo(const LogLine& line, std::ostream* out) {
        *out << "[" << spdlog::level::to_string_view(line.level).data() << "] \"" << line.text
             << "\"";
    }
};

// A log sink that keeps each message's level and text, without the line pattern.
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogLine> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> Texts() {
        std::vector<std::string> texts;
        for (const LogLine& line : Lines()) texts.push_back(line.text);
        return texts;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        lines_.push_back(
            {message.level, std::string(message.payload.begin(), message.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<LogLine> lines_;
};

// A logger at `level` that records into a fresh RecordingSink.
struct RecordingLog {
    explicit RecordingLog(spdlog::level::level_enum level = spdlog::level::trace)
        : sink(std::make_shared<RecordingSink>()), logger("test", sink) {
        logger.set_level(level);
    }
    std::shared_ptr<RecordingSink> sink;
    spdlog::logger logger;
};

}  // namespace bridge::fixtures
