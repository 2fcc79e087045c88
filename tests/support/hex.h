// Bytes written as hexadecimal text, the way the tests state expected wire data.
#ifndef CORVUS_TESTS_SUPPORT_HEX_H
#define CORVUS_TESTS_SUPPORT_HEX_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace corvus::test {

using Bytes = std::vector<uint8_t>;

// Bytes from hexadecimal text; blanks, colons and line ends between digits are ignored,
// anything else (or an odd number of digits) throws std::invalid_argument:
// hex("80 00 00 1c  00 00 00 01").
Bytes hex(const std::string &text);

// The same, as chars, for buffers the library fills.
std::vector<char> from_hex(const std::string &text);

// The bytes of text as they stand: raw("abc").
Bytes raw(const std::string &text);

// The parts one after another: cat({hex("00 00 00 03"), raw("abc"), hex("00")}).
Bytes cat(std::initializer_list<Bytes> parts);

// A body of n bytes that differ from their neighbours, so a shifted copy shows.
std::string patterned(std::size_t n, uint8_t seed = 0x30);

// Upper-case pairs separated by single blanks: "00 00 00 03 61 62 63 00".
std::string to_hex(const void *bytes, std::size_t count);
inline std::string to_hex(const std::vector<char> &bytes) {
    return to_hex(bytes.data(), bytes.size());
}
inline std::string to_hex(const Bytes &bytes) {
    return to_hex(bytes.data(), bytes.size());
}

// Lower-case XDR units, a blank after every four bytes: "00000003 61626300".
std::string to_hex_units(const void *bytes, std::size_t count);
inline std::string to_hex_units(const std::vector<char> &bytes) {
    return to_hex_units(bytes.data(), bytes.size());
}

// Hexadecimal text (as hex() reads it) rewritten in to_hex_units' form.
std::string hex_units(const std::string &text);

// One XDR unit as lower-case hexadecimal text.
std::string unit_hex(uint32_t value);

// One XDR unit: the value's four bytes, most significant first.
Bytes unit(uint32_t value);

} // namespace corvus::test

#endif
