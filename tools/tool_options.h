#pragma once

#include <charconv>
#include <optional>
#include <string_view>

// Command-line helpers shared by the tool executables.
namespace bridge::tools {

// The whole of `text` read as a number within [low, high]; nothing when it is not one ("nan"
// included, which no comparison with the bounds would catch).
template <typename Number>
std::optional<Number> ParseNumber(std::string_view text, Number low, Number high) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || !(value >= low) ||
        !(value <= high)) {
        return std::nullopt;
    }
    return value;
}

// Walks "--name value" arguments: Next() moves to the next name, Value() takes the argument after
// it (empty when there is none, which ParseNumber rejects).
class OptionWalker {
public:
    OptionWalker(int argc, char** argv) : argc_(argc), argv_(argv) {}

    bool Next() { return ++index_ < argc_; }
    std::string_view Name() const { return argv_[index_]; }
    std::string_view Value() { return index_ + 1 < argc_ ? argv_[++index_] : std::string_view{}; }

private:
    int argc_;
    char** argv_;
    int index_ = 0;
};

}  // namespace bridge::tools
