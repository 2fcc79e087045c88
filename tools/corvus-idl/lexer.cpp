// Splits an interface file into identifiers, numbers and punctuation, with the line
// and column (from 1) of each. Comments are "/* ... */" (RFC 4506 section 6.2).
#include "idl.h"

#include <cctype>

namespace corvus_idl {
namespace {

// Numbers beyond any 32-bit constant are kept as this, so the checker reports them
// instead of seeing a wrapped value.
constexpr int64_t kTooLarge = int64_t{1} << 40;

struct Cursor {
    const std::string &text;
    std::size_t at = 0;
    Location where{1, 1};

    bool done() const { return at >= text.size(); }
    char peek(std::size_t ahead = 0) const {
        return at + ahead < text.size() ? text[at + ahead] : '\0';
    }
    char take() {
        char c = text[at++];
        if (c == '\n') {
            ++where.line;
            where.column = 1;
        } else {
            ++where.column;
        }
        return c;
    }
};

bool is_identifier_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0;
}
bool is_identifier_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}
bool is_digit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// A character as a message shows it: itself when printable, else as \xHH.
std::string shown_character(char c) {
    auto byte = static_cast<unsigned char>(c);
    if (std::isprint(byte))
        return std::string(1, c);
    const char *digits = "0123456789abcdef";
    return std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
}

int digit_value(char c) {
    if (is_digit(c))
        return c - '0';
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// A decimal, hexadecimal (0x) or octal (leading 0) constant, with an optional minus.
bool read_number(Cursor &in, Lexeme &token, Diagnostics &diag) {
    bool negative = in.peek() == '-';
    if (negative)
        token.text += in.take();
    int radix = 10;
    if (in.peek() == '0' && (in.peek(1) == 'x' || in.peek(1) == 'X')) {
        radix = 16;
        token.text += in.take();
        token.text += in.take();
    } else if (in.peek() == '0') {
        radix = 8;
    }
    int64_t value = 0;
    bool bad = false;
    std::size_t digits = 0;
    while (is_identifier_char(in.peek())) {
        char c = in.take();
        token.text += c;
        bool ok = radix == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                              : is_digit(c) && digit_value(c) < radix;
        if (!ok) {
            bad = true;
            continue;
        }
        ++digits;
        value = value * radix + digit_value(c);
        if (value > kTooLarge)
            value = kTooLarge;
    }
    if (bad || (radix == 16 && digits == 0)) {
        diag.error(token.where, "malformed number '" + token.text + "'");
        return false;
    }
    token.number = negative ? -value : value;
    return true;
}

// Whether the cursor is at the first non-blank character of its line.
bool at_line_start(const Cursor &in) {
    for (std::size_t i = in.at; i > 0; --i) {
        char c = in.text[i - 1];
        if (c == '\n')
            return true;
        if (c != ' ' && c != '\t' && c != '\r')
            return false;
    }
    return true;
}

// Skips blanks and comments; false (with a diagnostic) for an unclosed comment.
bool skip_space(Cursor &in, Diagnostics &diag) {
    for (;;) {
        while (!in.done() && std::isspace(static_cast<unsigned char>(in.peek())))
            in.take();
        if (in.peek() != '/' || in.peek(1) != '*')
            return true;
        Location start = in.where;
        in.take();
        in.take();
        while (!in.done() && !(in.peek() == '*' && in.peek(1) == '/'))
            in.take();
        if (in.done()) {
            diag.error(start, "comment is not closed");
            return false;
        }
        in.take();
        in.take();
    }
}

} // namespace

std::vector<Lexeme> tokenize(const std::string &text, Diagnostics &diag) {
    std::vector<Lexeme> tokens;
    Cursor in{text};
    while (skip_space(in, diag) && !in.done()) {
        Lexeme token;
        token.where = in.where;
        char c = in.peek();
        if (c == '%' && at_line_start(in)) {
            token.kind = Token::passthrough;
            in.take();
            while (!in.done() && in.peek() != '\n')
                token.text += in.take();
            if (!token.text.empty() && token.text.back() == '\r')
                token.text.pop_back();
        } else if (is_identifier_start(c)) {
            token.kind = Token::identifier;
            while (is_identifier_char(in.peek()))
                token.text += in.take();
        } else if (is_digit(c) || (c == '-' && is_digit(in.peek(1)))) {
            token.kind = Token::number;
            // A malformed number is reported and read as 1, which every size and value
            // accepts, so that no second message is about the same place.
            if (!read_number(in, token, diag))
                token.number = 1;
        } else if (std::string("{}[]<>()=,;:*").find(c) != std::string::npos) {
            token.kind = Token::punct;
            token.text = in.take();
        } else {
            diag.error(in.where, "unexpected character '" + shown_character(c) + "'");
            in.take();
            continue;
        }
        token.end = in.where;
        tokens.push_back(token);
    }
    Lexeme end;
    end.where = in.where;
    end.end = in.where;
    tokens.push_back(end);
    return tokens;
}

} // namespace corvus_idl
