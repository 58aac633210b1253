#include "steamvr/untrusted_json.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace bridge::steamvr {

namespace {
// The deepest nesting of arrays and objects in `text`, brackets inside strings not counting;
// stops counting past `limit`.
int NestingDepth(std::string_view text, int limit) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) return deepest;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}
}  // namespace

ParsedJson ParseUntrustedJson(std::string_view text) {
    ParsedJson parsed;
    if (NestingDepth(text, kMaxNesting) > kMaxNesting) {
        parsed.problem = "nested deeper than " + std::to_string(kMaxNesting) + " levels";
        return parsed;
    }
    try {
        parsed.value = Json::parse(text);
    } catch (const Json::parse_error& error) {
        parsed.problem = "a syntax error at byte " + std::to_string(error.byte);
    } catch (const Json::exception& error) {
        parsed.problem = error.what();
    }
    return parsed;
}

FileContent ReadBoundedFile(const std::filesystem::path& file) {
    FileContent content;
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    if (!std::filesystem::exists(status)) {
        content.state = FileContent::State::Missing;
        return content;
    }
    std::ifstream in(file, std::ios::binary);
    if (!std::filesystem::is_regular_file(status) || !in) {
        content.state = FileContent::State::Unreadable;
        return content;
    }
    // Read in pieces, so that a small file costs little; one byte more than allowed tells a
    // file at the limit from a larger one.
    char piece[64 * 1024];
    while (content.bytes.size() <= kMaxFileSize && in) {
        in.read(piece, sizeof piece);
        content.bytes.append(piece, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        content.state = FileContent::State::Unreadable;
        content.bytes.clear();
    } else if (content.bytes.size() > kMaxFileSize) {
        content.state = FileContent::State::TooLarge;
        content.bytes.clear();
    } else {
        content.state = FileContent::State::Read;
    }
    return content;
}

}  // namespace bridge::steamvr
