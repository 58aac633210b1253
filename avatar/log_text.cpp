/*
 * Makes foreign text fit for a log line in a single pass. ASCII bytes are settled one by one; any
 * other byte is decoded as the start of a UTF-8 sequence, and the resulting character is looked up
 * in a table of ranges to choose between copying and escaping. A sequence that does not decode
 * uses up one byte and the scan goes on behind it, so malformed input never ends it early.
 */
#include "avatar/log_text.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "avatar/oscquery.h"

namespace bridge::avatar {

namespace {

// C1 controls, the line and paragraph separators, and Unicode's format characters (general
// category Cf, Unicode 15), inclusive ranges in order.
constexpr std::array<std::pair<char32_t, char32_t>, 21> kEscaped = {{
    {0x0080, 0x009F},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

bool Escaped(char32_t c) {
    for (const auto& [first, last] : kEscaped) {
        // The ranges ascend, so the first one beginning above c settles it: U+00E9 passes 0x9F and
        // 0xAD, then stops at 0x0600.
        if (c < first) return false;
        if (c <= last) return true;
    }
    return false;
}

// The character of the well-formed UTF-8 sequence at the start of `text` and its length, or
// nothing for a stray, overlong, surrogate or cut sequence.
std::optional<std::pair<char32_t, std::size_t>> Decode(std::string_view text) {
    // Reads text[0] unchecked, so the caller must pass at least one byte.
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t c = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07u;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    // Each continuation byte adds six bits: E2 80 A8 goes 0x2, 0x80, 0x2028.
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0u) != 0x80u) return std::nullopt;
        c = (c << 6) | (next & 0x3Fu);
    }
    // Indexed by length: E0 80 80 decodes to 0, below 0x800, and is refused as overlong.
    constexpr std::array<char32_t, 5> kSmallest = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return std::nullopt;
    }
    return std::pair{c, length};
}

}  // namespace

std::string Printable(std::string_view text) {
    // The cut counts bytes and may split a character, whose leftover bytes then come out as \xNN.
    text = text.substr(0, kMaxPathLength);
    std::string printable;
    printable.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F) {
                printable += fmt::format("\\x{:02x}", byte);
            } else {
                printable += text[i];
            }
            ++i;
            continue;
        }
        const auto decoded = Decode(text.substr(i));
        if (!decoded) {
            printable += fmt::format("\\x{:02x}", byte);
            ++i;
        } else {
            const auto [c, length] = *decoded;
            if (Escaped(c)) {
                printable += fmt::format("\\u{{{:04X}}}", static_cast<std::uint32_t>(c));
            } else {
                printable += text.substr(i, length);
            }
            i += length;
        }
    }
    return printable;
}

}  // namespace bridge::avatar
