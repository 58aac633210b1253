#include "platform/posix/ini_text.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace bridge::platform {
namespace {

// The file is handled as UTF-16 code units, as Windows sees it once decoded: every count and
// every cut below is in these units.
using Text = std::u16string;
using TextView = std::u16string_view;

// GetPrivateProfileIntW reads the value into a buffer of 30 units: at most 29 and a NUL.
constexpr std::size_t kValueBufferUnits = 30;
constexpr char16_t kReplacementCharacter = 0xFFFD;
constexpr std::uint32_t kInvalidSequence = 0xFFFFFFFF;

// Windows-1252 (the ANSI code page of English and Western European systems) for bytes
// 0x80-0x9F; every other byte is the code point of the same value.
constexpr std::array<char16_t, 32> kWindows1252From80 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Blanks trimmed from lines, names and values: TAB to CR, the space, and ^Z (DOS end of file).
bool IsProfileSpace(char16_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x1A || c == 0x20; }

TextView TrimStart(TextView s) {
    while (!s.empty() && IsProfileSpace(s.front())) s.remove_prefix(1);
    return s;
}

TextView TrimEnd(TextView s) {
    while (!s.empty() && IsProfileSpace(s.back())) s.remove_suffix(1);
    return s;
}

TextView Trim(TextView s) { return TrimEnd(TrimStart(s)); }

// Names and values are kept as C strings, so a NUL ends them.
TextView CutAtNul(TextView s) { return s.substr(0, s.find(u'\0')); }

char16_t FoldAsciiCase(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Only ASCII letters compare without regard to case; `wanted` is already trimmed.
bool NameMatches(TextView stored, TextView wanted) {
    stored = CutAtNul(stored);
    if (stored.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (FoldAsciiCase(stored[i]) != FoldAsciiCase(wanted[i])) return false;
    }
    return true;
}

Text DecodeWindows1252(std::string_view bytes) {
    Text text;
    text.reserve(bytes.size());
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        text.push_back(value >= 0x80 && value < 0xA0 ? kWindows1252From80[value - 0x80u]
                                                     : static_cast<char16_t>(value));
    }
    return text;
}

// One multi-byte UTF-8 sequence after its lead byte, decoded as Windows' converter does: `pos`
// moves past the continuation bytes that were accepted, so a malformed sequence costs only
// them, except that a sequence cut short by the end of the input swallows the rest of it.
std::uint32_t DecodeUtf8Sequence(std::uint32_t lead, std::string_view bytes, std::size_t& pos) {
    constexpr std::array<std::uint32_t, 4> kLeadMask = {0x7F, 0x1F, 0x0F, 0x07};
    const std::size_t trailing = lead < 0xC2   ? 0
                                 : lead < 0xE0 ? 1
                                 : lead < 0xF0 ? 2
                                 : lead < 0xF5 ? 3
                                               : 0;
    std::uint32_t value = lead & kLeadMask[trailing];
    if (trailing > bytes.size() - pos) {
        pos = bytes.size();
        return kInvalidSequence;
    }
    const std::size_t end = pos + trailing;
    const auto continuation = [&](std::size_t index, std::uint32_t& bits) {
        bits = static_cast<unsigned char>(bytes[index]) ^ 0x80u;
        return bits < 0x40;
    };
    std::uint32_t bits = 0;
    switch (trailing) {
        case 3:
            if (!continuation(end - 3, bits)) return kInvalidSequence;
            value = (value << 6) | bits;
            ++pos;
            if (value < 0x10) return kInvalidSequence;
            [[fallthrough]];
        case 2:
            if (!continuation(end - 2, bits)) return kInvalidSequence;
            value = (value << 6) | bits;
            if (value >= (0x110000u >> 6)) return kInvalidSequence;
            ++pos;
            if (value < 0x20) return kInvalidSequence;
            if (value >= (0xD800u >> 6) && value <= (0xDFFFu >> 6)) return kInvalidSequence;
            [[fallthrough]];
        case 1:
            if (!continuation(end - 1, bits)) return kInvalidSequence;
            value = (value << 6) | bits;
            ++pos;
            if (value < 0x80) return kInvalidSequence;
            return value;
        default: return kInvalidSequence;
    }
}

Text DecodeUtf8(std::string_view bytes) {
    Text text;
    text.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::uint32_t lead = static_cast<unsigned char>(bytes[pos++]);
        if (lead < 0x80) {
            text.push_back(static_cast<char16_t>(lead));
            continue;
        }
        const std::uint32_t codePoint = DecodeUtf8Sequence(lead, bytes, pos);
        if (codePoint <= 0xFFFF) {
            text.push_back(static_cast<char16_t>(codePoint));
        } else if (codePoint <= 0x10FFFF) {
            const std::uint32_t offset = codePoint - 0x10000;
            text.push_back(static_cast<char16_t>(0xD800 | (offset >> 10)));
            text.push_back(static_cast<char16_t>(0xDC00 | (offset & 0x3FF)));
        } else {
            text.push_back(kReplacementCharacter);
        }
    }
    return text;
}

// Windows pairs a dangling odd byte at the end with whatever lies past its buffer; in a fresh
// process that unit has acted as neither ASCII nor blank, so it becomes U+FFFD here.
Text DecodeUtf16(std::string_view bytes, bool bigEndian) {
    Text text;
    text.reserve(bytes.size() / 2 + 1);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        text.push_back(bigEndian ? static_cast<char16_t>((first << 8) | second)
                                 : static_cast<char16_t>((second << 8) | first));
    }
    if (bytes.size() % 2 != 0) text.push_back(kReplacementCharacter);
    return text;
}

// Only a byte-order mark at the very start selects UTF-8 or UTF-16; anything else is ANSI text.
Text DecodeFile(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return DecodeUtf8(bytes.substr(3));
    if (bytes.substr(0, 2) == "\xFF\xFE") return DecodeUtf16(bytes.substr(2), false);
    if (bytes.substr(0, 2) == "\xFE\xFF") return DecodeUtf16(bytes.substr(2), true);
    return DecodeWindows1252(bytes);
}

// The raw value of the first `key` in the first section named `section`; nothing when either is
// missing or when that key has no '='. Any run of CR and LF ends a line, a header ends at the
// last ']' of its line, and there is no comment syntax: ";x=1" is the key ";x".
std::optional<TextView> FindRawValue(TextView text, TextView section, TextView key) {
    // Lines before the first header form a section with an empty name.
    bool inSection = section.empty();
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        while (pos < text.size() && text[pos] != u'\n' && text[pos] != u'\r') ++pos;
        while (pos < text.size() && (text[pos] == u'\n' || text[pos] == u'\r')) ++pos;
        const TextView line = Trim(text.substr(start, pos - start));
        if (line.empty()) continue;

        if (line.front() == u'[') {
            if (const std::size_t close = line.rfind(u']'); close != TextView::npos) {
                if (inSection) return std::nullopt;
                inSection = NameMatches(Trim(line.substr(1, close - 1)), section);
                continue;
            }
            // Without a ']' the line is an ordinary key line.
        }
        if (!inSection) continue;

        const std::size_t equals = line.find(u'=');
        if (equals == TextView::npos) {
            if (NameMatches(line, key)) return std::nullopt;
            continue;
        }
        if (NameMatches(TrimEnd(line.substr(0, equals)), key)) {
            return TrimStart(line.substr(equals + 1));
        }
    }
    return std::nullopt;
}

// The part of the value that lands in the 30-unit buffer. One pair of matching quotes is
// removed; Windows drops the last copied unit whenever the unquoted value has at most 30 units,
// even when the cut has already taken the closing quote.
TextView BufferedValue(TextView value) {
    value = CutAtNul(value);
    const bool quoted = value.size() >= 2 && (value.front() == u'\'' || value.front() == u'"') &&
                        value.back() == value.front();
    if (quoted) value.remove_prefix(1);
    TextView copied = value.substr(0, kValueBufferUnits - 1);
    if (quoted && value.size() <= kValueBufferUnits) copied.remove_suffix(1);
    return copied;
}

// Windows' RtlUnicodeStringToInteger with base 0: units up to 0x20 skipped, one sign, a
// lower-case 0x/0o/0b prefix, digits up to the first unit that is not one; wraps modulo 2^32.
std::uint32_t ParseInteger(TextView s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] <= u' ') ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
        negative = s[i] == u'-';
        ++i;
    }
    std::uint32_t base = 10;
    if (s.size() - i >= 2 && s[i] == u'0') {
        if (s[i + 1] == u'b') base = 2;
        if (s[i + 1] == u'o') base = 8;
        if (s[i + 1] == u'x') base = 16;
        if (base != 10) i += 2;
    }
    std::uint32_t total = 0;
    for (; i < s.size(); ++i) {
        const char16_t c = s[i];
        std::uint32_t digit = 0;
        if (c >= u'0' && c <= u'9') {
            digit = static_cast<std::uint32_t>(c - u'0');
        } else if (c >= u'A' && c <= u'Z') {
            digit = static_cast<std::uint32_t>(c - u'A') + 10;
        } else if (c >= u'a' && c <= u'z') {
            digit = static_cast<std::uint32_t>(c - u'a') + 10;
        } else {
            break;
        }
        if (digit >= base) break;
        total = total * base + digit;
    }
    return negative ? 0u - total : total;
}

// What lands in the 30-unit buffer for `key` of `section`; empty when nothing does.
Text BufferedText(std::string_view fileBytes, std::string_view section, std::string_view key) {
    const Text text = DecodeFile(fileBytes);
    const Text sectionName = DecodeUtf8(section.substr(0, section.find('\0')));
    const Text keyName = DecodeUtf8(key.substr(0, key.find('\0')));
    const std::optional<TextView> value = FindRawValue(text, Trim(sectionName), Trim(keyName));
    return value ? Text(BufferedValue(*value)) : Text();
}

void AppendUtf8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

std::string Utf8FromText(TextView text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            AppendUtf8(out, 0x10000 + ((unit - 0xD800u) << 10) + (text[i + 1] - 0xDC00u));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(out, kReplacementCharacter);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace

std::uint32_t ProfileIntFromBytes(std::string_view fileBytes, std::string_view section,
                                  std::string_view key, std::uint32_t defaultValue) noexcept {
    try {
        const Text buffered = BufferedText(fileBytes, section, key);
        if (buffered.empty()) return defaultValue;
        return ParseInteger(buffered);
    } catch (...) {
        // Only running out of memory gets here; Windows answers the default then too.
        return defaultValue;
    }
}

std::string ProfileTextFromBytes(std::string_view fileBytes, std::string_view section,
                                 std::string_view key) {
    return Utf8FromText(BufferedText(fileBytes, section, key));
}

}  // namespace bridge::platform
