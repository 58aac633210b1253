/*
 * Parses JSON text written by other programs and reports a failure as text in `problem`, leaving
 * `value` empty. A flat scan measures the nesting first, and only text within the limit reaches
 * the JSON library, whose exceptions are caught.
 */
#include "steamvr/untrusted_json.h"

#include <algorithm>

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
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string.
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
            // For [{"a":[]}] the depth goes 1, 2, 3, and 3 is the result.
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) return deepest;
        } else if (c == ']' || c == '}') {
            // May fall below zero on stray closing brackets; the parser rejects such text
            // afterwards.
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

}  // namespace bridge::steamvr
