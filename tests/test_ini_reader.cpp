/*
 * Runs ReadProfileInt and ReadProfileText on small files written to disk and compares the answers
 * with recorded ones. The first test takes its rows from the tab-separated file named by
 * BRIDGE_INI_CASES_FILE: LoadCases splits each line, decodes the file's bytes from hex and parses
 * the default and the answer, and the test then writes those bytes out and reads the key back. The
 * other tests hold their inputs in code. Each row gets a fresh directory, so no row depends on
 * another or on their order.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/ini_reader.h"
#include "support/temp_dir.h"

namespace bridge::platform {
namespace {

namespace fs = std::filesystem;
using fixtures::TempDir;

// One row of the table: a Tracking.ini and what Windows answers for one key of [Function].
struct IniCase {
    std::string id;
    std::string description;
    // Keeps a missing file apart from an empty one: fileBytes is empty in both cases, but only the
    // empty file is written to disk.
    bool fileMissing = false;
    std::string fileBytes;
    std::string key;
    std::uint32_t defaultValue = 0;
    std::uint32_t expected = 0;
};

// Every tab ends a field and the rest of the line is the last one, so n tabs give n + 1 fields.
// Empty fields are kept, which the column count in LoadCases relies on.
std::vector<std::string> SplitTabs(std::string_view line) {
    std::vector<std::string> fields;
    for (;;) {
        const std::size_t tab = line.find('\t');
        fields.emplace_back(line.substr(0, tab));
        if (tab == std::string_view::npos) return fields;
        line.remove_prefix(tab + 1);
    }
}

// Reads two digits a byte, in either case: "4F6b" gives the two bytes of "Ok". Empty text succeeds
// with no bytes, which is how a row describes an empty file. After a failure `bytes` may hold the
// part decoded so far.
bool HexToBytes(std::string_view hex, std::string& bytes) {
    if (hex.size() % 2 != 0) return false;
    bytes.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        // from_chars stops without an error at the first character that is no digit, so "5g"
        // yields 5; only the comparison of `end` rejects it.
        if (error != std::errc() || end != hex.data() + i + 2) return false;
        bytes.push_back(static_cast<char>(value));
    }
    return true;
}

// Accepts negative numbers too, taking their 32 bits as the unsigned value.
bool ParseNumber(std::string_view text, std::uint32_t& value) {
    // Wide enough for both ways of writing the same 32 bits: 4294967295 and -1 both end up as
    // 0xFFFFFFFF.
    long long number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    value = static_cast<std::uint32_t>(number);
    return true;
}

// Columns: id, group, description, file_bytes_hex (MISSING: no file), key, default,
// result_unsigned, result_signed. An empty `error` means every row was understood.
std::vector<IniCase> LoadCases(const fs::path& table, std::string& error) {
    std::ifstream stream(table, std::ios::binary);
    if (!stream) {
        error = "cannot open " + table.string();
        return {};
    }
    std::vector<IniCase> cases;
    std::string line;
    std::getline(stream, line);  // the header
    for (int lineNumber = 2; std::getline(stream, line); ++lineNumber) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A blank line is skipped but still counted, so the number in an error message matches the
        // line in the file.
        if (line.empty()) continue;
        const std::vector<std::string> fields = SplitTabs(line);
        IniCase c;
        // The group and the signed result are not read, but their columns must be there; the check
        // also guards the indexing below.
        bool understood = fields.size() == 8;
        if (understood) {
            c.id = fields[0];
            c.description = fields[2];
            c.fileMissing = fields[3] == "MISSING";
            if (!c.fileMissing) understood = HexToBytes(fields[3], c.fileBytes);
            c.key = fields[4];
            understood = understood && ParseNumber(fields[5], c.defaultValue) &&
                         ParseNumber(fields[6], c.expected);
        }
        if (!understood) {
            error = table.string() + ":" + std::to_string(lineNumber) + ": malformed row";
            // One bad row throws away the rows already read, so the test stops instead of passing
            // on part of the table.
            return {};
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

// Flushing before the result is taken brings a failed write to light here; a file that did not
// open gives false too, as its stream has already failed. The stream closes on return, before the
// reader opens the file.
bool WriteFile(const fs::path& file, const std::string& bytes) {
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(stream.flush());
}

// Each file sits in a directory of its own, so that a reader that caches files by name (as
// Windows does) sees every row afresh.
TEST(IniReader, AnswersAsWindowsForEveryFileOfTheTable) {
    std::string error;
    const std::vector<IniCase> cases = LoadCases(BRIDGE_INI_CASES_FILE, error);
    ASSERT_TRUE(error.empty()) << error;
    // Without rows the loop below would check nothing and the test would pass.
    ASSERT_FALSE(cases.empty()) << "no rows in " << BRIDGE_INI_CASES_FILE;

    for (const IniCase& c : cases) {
        const TempDir dir;
        ASSERT_FALSE(dir.Path().empty()) << "cannot create a temporary directory";
        const fs::path file = dir.Path() / "Tracking.ini";
        if (!c.fileMissing) {
            ASSERT_TRUE(WriteFile(file, c.fileBytes)) << "row " << c.id;
        }
        EXPECT_EQ(ReadProfileInt("Function", c.key.c_str(), c.defaultValue, file), c.expected)
            << "row " << c.id << ": " << c.description;
    }
}

// ASCII text widened to UTF-16, with a byte-order mark when `withMark` is set.
std::string Utf16(std::string_view ascii, bool bigEndian, bool withMark) {
    std::string bytes = withMark ? (bigEndian ? "\xFE\xFF" : "\xFF\xFE") : "";
    for (const char c : ascii) {
        // The braces build a string of exactly two characters, NUL included: 'O' (0x4F) becomes 00
        // 4F in big-endian order and 4F 00 in little-endian.
        bytes += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    return bytes;
}

// Behaviours the table leaves out, whose answers were taken from Wine 8.0 the same way.
TEST(IniReader, AnswersAsWindowsForFilesBeyondTheTable) {
    using namespace std::string_literals;
    struct Case {
        const char* description;
        std::string fileBytes;
        const char* section;
        const char* key;
        std::uint32_t expected;
    };
    const std::string header = "[Function]\n";
    // Twenty-nine ones, for the rows whose value outgrows the buffer. The quoted 29 digits come
    // back as 28 ones, which modulo 2^32 are 1461481927. The quoted 30 come back as 29 ones:
    // 1461481927 * 10 + 1 = 14614819271, less three times 2^32, is 1729917383.
    const std::string digits29(29, '1');
    const Case cases[] = {
        {"UTF-16BE with BOM", Utf16("[Function]\r\nOscPort=5\r\n", true, true), "Function",
         "OscPort", 5},
        {"UTF-16LE without BOM is ANSI text full of NULs",
         Utf16("[Function]\r\nOscPort=5\r\n", false, false), "Function", "OscPort", 9000},
        {"quoted 29 digits lose their last digit as well as the quotes",
         header + "OscPort='" + digits29 + "'\n", "Function", "OscPort", 1461481927},
        {"quoted 30 digits are only cut after 29", header + "OscPort='" + digits29 + "1'\n",
         "Function", "OscPort", 1729917383},
        {"UTF-8 sequence cut short at the end swallows the closing quote",
         "\xEF\xBB\xBF" + header + "OscPort='5\xE2'", "Function", "OscPort", 0},
        {"the same bytes read as ANSI keep the closing quote", header + "OscPort='5\xE2'",
         "Function", "OscPort", 5},
        {"Ctrl-Z after the closing quote is trimmed", header + "OscPort='5'\x1A\n", "Function",
         "OscPort", 5},
        {"blanks inside the quotes are kept and skipped by the parser", header + "OscPort=' 42 '\n",
         "Function", "OscPort", 42},
        {"NUL ends the key name", header + "OscPort\0junk=5\n"s, "Function", "OscPort", 5},
        {"NUL ends the section name", "[Function\0junk]\nOscPort=5\n"s, "Function", "OscPort", 5},
        {"header without ']' is a key line; the next [Function] is the first",
         "[Function\nOscPort=5\n[Function]\nOscPort=6\n", "Function", "OscPort", 6},
        {"only ASCII letters ignore case: KELVIN SIGN is no 'k'",
         "\xEF\xBB\xBF" + header + "Lin\xE2\x84\xAA=5\n", "Function", "Link", 9000},
        {"blanks around the names asked for are ignored", header + "OscPort=5\n", " Function\t",
         "\toscport ", 5},
    };
    for (const Case& c : cases) {
        const TempDir dir;
        ASSERT_FALSE(dir.Path().empty()) << "cannot create a temporary directory";
        const fs::path file = dir.Path() / "Tracking.ini";
        ASSERT_TRUE(WriteFile(file, c.fileBytes)) << c.description;
        // The default is 9000 in every row, so an expected 9000 means that the default was used,
        // while 0 is an answer read from the file: a quote left in front of the 5 is no number.
        EXPECT_EQ(ReadProfileInt(c.section, c.key, 9000, file), c.expected) << c.description;
    }
}

// The text of a key as GetPrivateProfileString reads it into the 30-character buffer that the
// integer reading uses: the same cuts, quotes and blanks, in UTF-8. These run on both targets,
// so the Windows answers under Wine check the POSIX rules.
TEST(IniReader, TextIsWhatTheIntegerIsReadFrom) {
    const std::string header = "[Function]\n";
    const std::string chars40(40, '7');
    const struct {
        const char* description;
        bool fileMissing;
        std::string fileBytes;
        const char* key;
        // Empty for a missing file, a missing key and an empty value alike; the text reading takes
        // no default that could tell them apart.
        std::string expected;
    } cases[] = {
        {"missing file", true, "", "gazein", ""},
        {"missing key", false, header + "gazeout=33\n", "gazein", ""},
        {"empty value", false, header + "gazein=\n", "gazein", ""},
        {"a decimal", false, header + "gazein=35.92\n", "gazein", "35.92"},
        {"blanks and Ctrl-Z around it are trimmed", false, header + "gazein= \t-3.85 \x1A\r\n",
         "GazeIn", "-3.85"},
        {"one pair of quotes is removed", false, header + "gazein=\"+4\"\n", "gazein", "+4"},
        {"blanks inside quotes are kept", false, header + "gazein=' 4 '\n", "gazein", " 4 "},
        {"a long value keeps 29 characters", false, header + "gazein=" + chars40 + "\n", "gazein",
         chars40.substr(0, 29)},
        {"a comment after the value is part of it", false, header + "gazein=4 ; four\n", "gazein",
         "4 ; four"},
        {"ANSI text becomes UTF-8", false, header + "gazein=4\xB0\n", "gazein", "4\xC2\xB0"},
        {"UTF-8 with BOM stays UTF-8", false, "\xEF\xBB\xBF" + header + "gazein=4\xC2\xB0\n",
         "gazein", "4\xC2\xB0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        const TempDir dir;
        ASSERT_FALSE(dir.Path().empty()) << "cannot create a temporary directory";
        const fs::path file = dir.Path() / "Tracking.ini";
        if (!c.fileMissing) {
            ASSERT_TRUE(WriteFile(file, c.fileBytes));
        }
        EXPECT_EQ(ReadProfileText("Function", c.key, file), c.expected);
    }
}

// Something exists under the file's name but cannot be read as a file; both functions must then
// answer as they do for a missing one, with the default or with empty text.
TEST(IniReader, DirectoryInPlaceOfTheFileGivesTheDefault) {
    const TempDir dir;
    ASSERT_FALSE(dir.Path().empty()) << "cannot create a temporary directory";
    const fs::path file = dir.Path() / "Tracking.ini";
    ASSERT_TRUE(fs::create_directory(file));
    EXPECT_EQ(ReadProfileInt("Function", "OscPort", 9000, file), 9000u);
    EXPECT_EQ(ReadProfileText("Function", "OscPort", file), "");
}

}  // namespace
}  // namespace bridge::platform
