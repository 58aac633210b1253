// Text that other programs choose reaches the log only through Printable: no byte or character in
// it may end a line, start another, or make the line render otherwise than it reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avatar/log_text.h"
#include "avatar/oscquery.h"

namespace bridge::avatar {
namespace {

TEST(LogText, LineBreaksControlsAndFormatCharactersAreWrittenOut) {
    struct Case {
        std::string text;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"avtr_1234-abcd", "avtr_1234-abcd"},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
        {"a\nb\r\tc\x1B[2J\x7F", "a\\x0ab\\x0d\\x09c\\x1b[2J\\x7f"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"a\xC2\x85"
         "b",
         "a\\u{0085}b"},  // NEL
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9",
         "a\\u{2028}b\\u{2029}"},  // line, paragraph separators
        {"\xE2\x80\xAE"
         "exe.txt",
         "\\u{202E}exe.txt"},  // right-to-left override
        {"\xE2\x80\xAA\xE2\x80\xAD\xE2\x81\xA6\xE2\x81\xA9",
         "\\u{202A}\\u{202D}\\u{2066}\\u{2069}"},  // embeddings and isolates
        {"a\xE2\x80\x8B\xE2\x80\x8F\xEF\xBB\xBF"
         "b",
         "a\\u{200B}\\u{200F}\\u{FEFF}b"},
        {"\xC2\xAD\xD8\x9C\xF3\xA0\x80\x81", "\\u{00AD}\\u{061C}\\u{E0001}"},
        // Not UTF-8: a stray continuation, an overlong NUL, a surrogate, a cut sequence.
        {"a\x85"
         "b",
         "a\\x85b"},
        {"\xC0\x80", "\\xc0\\x80"},
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"ab\xE2\x80", "ab\\xe2\\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(Printable(c.text), c.printed);
    }
    EXPECT_EQ(Printable(std::string(kMaxPathLength + 10, 'x')).size(), kMaxPathLength);
}

}  // namespace
}  // namespace bridge::avatar
