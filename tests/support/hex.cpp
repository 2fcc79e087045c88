/*
 * Reads hexadecimal text into bytes, writes bytes back as text and assembles byte sequences from
 * smaller pieces. Reading goes through hex(), on which from_hex and hex_units build, so they throw
 * on the same input. Writing goes through digit_pairs, whose format and group size choose the
 * layout. The functions share no state, so they can be called in any order.
 */
#include "tests/support/hex.h"

#include <cstdio>
#include <stdexcept>

namespace corvus::test {

Bytes hex(const std::string &text) {
    Bytes bytes;
    // The first digit of a pair, or -1 while none is waiting. Blanks leave it alone, so "1 c"
    // still gives the one byte 1 << 4 | 12 = 0x1C.
    int high = -1;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c == ' ' || c == ':' || c == '\n' || c == '\t')
            continue;
        else
            throw std::invalid_argument("hex: not a hexadecimal digit in \"" + text + "\"");
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("hex: odd number of digits in \"" + text + "\"");
    return bytes;
}

std::vector<char> from_hex(const std::string &text) {
    Bytes bytes = hex(text);
    return std::vector<char>(bytes.begin(), bytes.end());
}

Bytes raw(const std::string &text) {
    return Bytes(text.begin(), text.end());
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::string patterned(std::size_t n, uint8_t seed) {
    std::string body(n, '\0');
    // The cast keeps the low eight bits: seed 0x30 gives 0x30, 0x37, 0x3E and so on, and the
    // sequence repeats after 256 bytes.
    for (std::size_t i = 0; i < n; ++i)
        body[i] = static_cast<char>(seed + i * 7);
    return body;
}

namespace {

// Two digits a byte in the printf format given, a blank between groups of group_size bytes.
std::string digit_pairs(const void *bytes, std::size_t count, const char *format,
                        std::size_t group_size) {
    const auto *p = static_cast<const unsigned char *>(bytes);
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        // Two digits and the terminating NUL, enough because p reads the bytes as unsigned, at
        // most 0xFF.
        char pair[3];
        std::snprintf(pair, sizeof pair, format, p[i]);
        if (i > 0 && i % group_size == 0)
            text += ' ';
        text += pair;
    }
    return text;
}

} // namespace

std::string to_hex(const void *bytes, std::size_t count) {
    return digit_pairs(bytes, count, "%02X", 1);
}

std::string to_hex_units(const void *bytes, std::size_t count) {
    return digit_pairs(bytes, count, "%02x", 4);
}

std::string hex_units(const std::string &text) {
    Bytes bytes = hex(text);
    return to_hex_units(bytes.data(), bytes.size());
}

std::string unit_hex(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

Bytes unit(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

} // namespace corvus::test
