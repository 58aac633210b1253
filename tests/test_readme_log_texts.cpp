// The log texts that the user documents quote are the ones the bridge writes: a quote that drifts
// from the code sends a user looking for a line that never comes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace bridge {
namespace {

const std::filesystem::path kSourceDir = BRIDGE_SOURCE_DIR;
// Where a quoted text stands for what varies: <address> in a document, {} in a format string.
constexpr char kAnything = '\x01';

std::string ReadText(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    std::string text = content.str();
    std::erase(text, '\r');
    return text;
}

// The string literals of C++ source, adjacent ones joined as the compiler joins them, with
// comments and character literals skipped and the common escapes read.
std::vector<std::string> StringLiterals(const std::string& code) {
    std::vector<std::string> literals;
    std::string current;
    bool joinable = false;  // only blanks since the last literal
    auto finish = [&] {
        if (joinable) literals.push_back(current);
        current.clear();
        joinable = false;
    };
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '/' && i + 1 < code.size() && code[i + 1] == '/') {
            i = std::min(code.find('\n', i), code.size());
        } else if (c == '/' && i + 1 < code.size() && code[i + 1] == '*') {
            i = std::min(code.find("*/", i + 2), code.size()) + 1;
        } else if (c == '\'') {
            // A digit separator (4'096) is no character literal.
            if (i > 0 && std::isalnum(static_cast<unsigned char>(code[i - 1]))) continue;
            for (++i; i < code.size() && code[i] != '\''; ++i) {
                if (code[i] == '\\') ++i;
            }
            finish();
        } else if (c == '"') {
            for (++i; i < code.size() && code[i] != '"'; ++i) {
                if (code[i] != '\\' || i + 1 >= code.size()) {
                    current += code[i];
                    continue;
                }
                const char escaped = code[++i];
                current += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
            }
            joinable = true;
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            finish();
        }
    }
    finish();
    return literals;
}

// A format string with its replacement fields as kAnything, without the line feed some end in.
std::string AsPattern(std::string literal) {
    while (!literal.empty() && literal.back() == '\n') literal.pop_back();
    static const std::regex kField(R"(\{[^{}]*\})");
    return std::regex_replace(literal, kField, std::string(1, kAnything));
}

// A quoted text with its placeholders (<address>, <n>) and a trailing "..." as kAnything.
std::string QuoteAsPattern(std::string quote) {
    static const std::regex kPlaceholder(R"(<[^<>]+>)");
    quote = std::regex_replace(quote, kPlaceholder, std::string(1, kAnything));
    for (const std::string ellipsis : {"...", "\xE2\x80\xA6"}) {
        if (quote.ends_with(ellipsis)) {
            quote.resize(quote.size() - ellipsis.size());
            quote += kAnything;
        }
    }
    return quote;
}

// How many of the quote's own characters a text that both patterns describe can take from the
// code's own characters, rather than from a field; -1 when no text fits both.
int SharedCharacters(const std::string& quote, const std::string& code) {
    const std::size_t m = quote.size(), n = code.size();
    // best[i][j]: for quote[i..] and code[j..].
    std::vector<int> best((m + 1) * (n + 1), -1);
    auto at = [&](std::size_t i, std::size_t j) -> int& { return best[i * (n + 1) + j]; };
    at(m, n) = 0;
    for (std::size_t i = m + 1; i-- > 0;) {
        for (std::size_t j = n + 1; j-- > 0;) {
            if (i == m && j == n) continue;
            int value = -1;
            if (i < m && quote[i] == kAnything) {
                value = std::max(value, at(i + 1, j));
                if (j < n) value = std::max(value, at(i, j + 1));
            }
            if (j < n && code[j] == kAnything) {
                value = std::max(value, at(i, j + 1));
                if (i < m && at(i + 1, j) >= 0) value = std::max(value, at(i + 1, j));
            }
            if (i < m && j < n && quote[i] != kAnything && quote[i] == code[j] &&
                at(i + 1, j + 1) >= 0) {
                value = std::max(value, at(i + 1, j + 1) + 1);
            }
            at(i, j) = value;
        }
    }
    return at(0, 0);
}

// Whether some log text of the code reads as `quote`, with at least half of the quote's own
// characters written in the code itself (a game's name may come from a field, as in
// "VRChat found at ...").
bool WrittenByTheCode(const std::string& quote, const std::vector<std::string>& patterns) {
    const std::string wanted = QuoteAsPattern(quote);
    const auto own = static_cast<int>(
        std::count_if(wanted.begin(), wanted.end(), [](char c) { return c != kAnything; }));
    for (const std::string& pattern : patterns) {
        if (2 * SharedCharacters(wanted, pattern) >= own) return true;
    }
    return false;
}

std::vector<std::string> CodePatterns() {
    std::vector<std::string> patterns;
    for (const char* folder :
         {"app", "avatar", "discovery", "face", "platform", "tracking", "wire"}) {
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(kSourceDir / folder)) {
            const std::string extension = entry.path().extension().string();
            if (extension != ".cpp" && extension != ".h") continue;
            for (std::string& literal : StringLiterals(ReadText(entry.path()))) {
                if (literal.size() >= 4) patterns.push_back(AsPattern(std::move(literal)));
            }
        }
    }
    return patterns;
}

// README.md quotes log texts in ```log blocks, a line each, and in the first column of the
// tables headed "the log says", in backticks.
std::vector<std::string> MarkdownQuotes(const std::string& text) {
    std::vector<std::string> quotes;
    std::istringstream lines(text);
    bool inLogBlock = false, inLogTable = false;
    static const std::regex kCode("`([^`]+)`");
    for (std::string line; std::getline(lines, line);) {
        const auto start = line.find_first_not_of(' ');
        const std::string trimmed = start == std::string::npos ? "" : line.substr(start);
        if (inLogBlock) {
            if (trimmed == "```") {
                inLogBlock = false;
            } else if (!trimmed.empty()) {
                quotes.push_back(trimmed);
            }
            continue;
        }
        if (trimmed == "```log") {
            inLogBlock = true;
            continue;
        }
        if (trimmed.starts_with("| the log says |")) {
            inLogTable = true;
            continue;
        }
        if (!trimmed.starts_with("|")) inLogTable = false;
        if (!inLogTable || trimmed.starts_with("|---")) continue;
        const std::string firstCell = trimmed.substr(1, trimmed.find('|', 1) - 1);
        for (std::sregex_iterator it(firstCell.begin(), firstCell.end(), kCode), end; it != end;
             ++it) {
            quotes.push_back((*it)[1]);
        }
    }
    return quotes;
}

// README.txt quotes them in double quotes after "The log says".
std::vector<std::string> PlainTextQuotes(const std::string& text) {
    std::vector<std::string> quotes;
    static const std::regex kQuote(R"(log says "([^"]+)\")");
    for (std::sregex_iterator it(text.begin(), text.end(), kQuote), end; it != end; ++it) {
        quotes.push_back((*it)[1]);
    }
    return quotes;
}

TEST(UserDocuments, EveryQuotedLogTextIsWrittenByTheCodeAsQuoted) {
    const std::vector<std::string> patterns = CodePatterns();
    ASSERT_GT(patterns.size(), 100u);
    struct Document {
        std::filesystem::path file;
        std::vector<std::string> (*quotes)(const std::string&);
        std::size_t atLeast;  // so that a change of markup cannot empty the check
    };
    const Document documents[] = {
        {"README.md", MarkdownQuotes, 10},
        {"packaging/windows/README.txt", PlainTextQuotes, 3},
    };
    for (const Document& document : documents) {
        SCOPED_TRACE(document.file.string());
        const std::vector<std::string> quotes =
            document.quotes(ReadText(kSourceDir / document.file));
        EXPECT_GE(quotes.size(), document.atLeast);
        for (const std::string& quote : quotes) {
            EXPECT_TRUE(WrittenByTheCode(quote, patterns))
                << "no log text reads \"" << quote << '"';
        }
    }
}

// The check itself: a quote that differs from the code by a word is caught, placeholders and
// format fields meet, and a field cannot stand for most of a quote.
TEST(UserDocuments, TheQuoteCheckTellsADriftedQuoteFromAFaithfulOne) {
    const std::vector<std::string> code = {
        AsPattern("29765 port is occupy"), AsPattern("{} found at {}"),
        AsPattern("tracking data arriving from {}:{}"), AsPattern("error {}"),
        AsPattern(" vrchat osc port ={: d}\n")};
    struct Case {
        std::string quote;
        bool written;
    };
    const Case cases[] = {
        {"29765 port is occupy", true},
        {"port 29765 is in use", false},
        {"VRChat found at <address>:<port>", true},
        {"tracking data arriving from <address>:<port>", true},
        {"tracking data arrives from <address>:<port>", false},
        {"error msg head", false},
        {"vrchat osc port = 9000", false},
        {" vrchat osc port = 9000", true},
        {"29765 port is...", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WrittenByTheCode(c.quote, code), c.written) << c.quote;
    }
}

TEST(UserDocuments, StringLiteralsAreReadAsTheCompilerJoinsThem) {
    const std::string code =
        "log.warn(\"nothing listens \" // a comment \"not this\"\n"
        "         \"on {}\", '\"', x); /* \"nor this\" */ f(\"a\\\"b\\n\"); int n = 4'096;";
    EXPECT_EQ(StringLiterals(code), (std::vector<std::string>{"nothing listens on {}", "a\"b\n"}));
}

}  // namespace
}  // namespace bridge
