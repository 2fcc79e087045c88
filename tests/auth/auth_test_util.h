// Helpers for the authentication tests: bytes written as hexadecimal.
#ifndef CORVUS_TESTS_AUTH_AUTH_TEST_UTIL_H
#define CORVUS_TESTS_AUTH_AUTH_TEST_UTIL_H

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace corvus::test {

// "00000001 0000 0018" -> the bytes; blanks are ignored.
inline std::vector<char> from_hex(const std::string &text) {
    std::vector<char> bytes;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The bytes as lower-case hexadecimal, one blank after every four bytes.
inline std::string to_hex(const void *data, size_t length) {
    const auto *p = static_cast<const unsigned char *>(data);
    std::string text;
    char digits[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", p[i]);
        text += digits;
        if (i % 4 == 3 && i + 1 < length)
            text += ' ';
    }
    return text;
}

inline std::string to_hex(const std::vector<char> &bytes) {
    return to_hex(bytes.data(), bytes.size());
}

// One XDR unit as hexadecimal text.
inline std::string unit_hex(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

} // namespace corvus::test

#endif
