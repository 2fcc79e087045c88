// corvus-idl: the interface compiler's parts. An interface file in the XDR language
// (RFC 4506 section 6) with program definitions (RFC 5531 section 12) is read into a list
// of definitions, checked, and written as C: a header with the types and prototypes, the
// filters, the client stubs and the server skeleton, all for this library's widths
// (int 16 bits, long 32 bits, lengths and counts 16-bit unsigned).
#ifndef CORVUS_IDL_IDL_H
#define CORVUS_IDL_IDL_H

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace corvus_idl {

struct Location {
    int line = 0;
    int column = 0;
};

// Every problem found in one file, in the order found; reported as FILE:LINE:COLUMN.
struct Diagnostics {
    struct Entry {
        Location where;
        std::string message;
    };
    std::vector<Entry> entries;
    void error(Location where, std::string message) {
        entries.push_back({where, std::move(message)});
    }
    bool empty() const { return entries.empty(); }
};

// ---- Tokens ----------------------------------------------------------------------

// passthrough: a line whose first non-blank character is '%'; its text is the rest of
// the line, copied into the header.
enum class Token { end, identifier, number, punct, passthrough };

struct Lexeme {
    Token kind = Token::end;
    std::string text; // identifier, punctuation or the number as written
    int64_t number = 0;
    Location where;
    Location end; // just past the last character
};

std::vector<Lexeme> tokenize(const std::string &text, Diagnostics &diag);

// ---- Definitions -----------------------------------------------------------------

// A number as written: a literal or the name of a constant, resolved by the checker.
struct Value {
    bool is_name = false;
    int64_t number = 0;
    std::string name;
    Location where;
};

enum class Base { Int, UInt, Short, UShort, Long, ULong, Bool, Float, Double, Named, Void };

struct TypeSpec {
    Base base = Base::Void;
    std::string name; // Base::Named
    Location where;
};

enum class Shape { Plain, FixedArray, VarArray, Optional, String, FixedOpaque, VarOpaque, Void };

// A declaration of RFC 4506 section 6.3: a field, an arm, a typedef's body.
struct Declaration {
    std::string name;
    Location where;
    Shape shape = Shape::Plain;
    TypeSpec type;             // Plain, FixedArray, VarArray, Optional
    std::optional<Value> size; // fixed size, or maximum (absent: no maximum)
    int64_t bound = 0;         // the size or maximum after checking
};

struct EnumMember {
    std::string name;
    Location where;
    Value value;
};

struct UnionCase {
    std::vector<Value> values;
    Declaration arm;
};

struct Procedure {
    std::string name;
    Location where;
    TypeSpec result;
    std::vector<TypeSpec> args; // empty for void
    TypeSpec arg;               // the one argument after checking (Void: none)
    Value number;
};

struct Version {
    std::string name;
    Location where;
    std::vector<Procedure> procedures;
    Value number;
};

struct Definition {
    enum Kind { Const, Typedef, Enum, Struct, Union, Program };
    Kind kind = Const;
    std::string name;
    Location where;
    Value value;                          // Const
    Declaration body;                     // Typedef: the declaration (its name is the type's)
    std::vector<EnumMember> members;      // Enum
    std::vector<Declaration> fields;      // Struct
    Declaration discriminant;             // Union
    std::vector<UnionCase> cases;         // Union
    std::optional<Declaration> fallback;  // Union: the default arm
    std::vector<Version> versions;        // Program
    Value number;                         // Program
    bool synthesized = false;             // made from an inline body or an argument list
    std::vector<std::string> passthrough; // '%' lines just before it, for the header
};

struct Interface {
    std::vector<Definition> definitions; // in the order the header needs them after checking
    std::map<std::string, int64_t> constants;
    std::vector<std::string> trailing_passthrough; // '%' lines after the last definition
};

// Reads the definitions; syntax errors go to diag, and parsing goes on after each.
// broken receives the names of definitions that could not be read whole.
Interface parse(const std::vector<Lexeme> &tokens, Diagnostics &diag,
                std::vector<std::string> &broken);

// Resolves names and constants, checks the rules of the language and the limits of the
// 16-bit data model, and puts the definitions in an order that C accepts.
void check(Interface &idl, Diagnostics &diag, const std::vector<std::string> &broken);

// ---- Output ----------------------------------------------------------------------

struct Options {
    bool server_main = false;
};

struct Outputs {
    std::string header, xdr, clnt, svc;
};

// The four files for NAME.x; base is NAME.
Outputs generate(const Interface &idl, const std::string &base, const Options &options);

// Everything for one file: true and the outputs, or false with diag filled.
bool compile(const std::string &text, const std::string &base, const Options &options,
             Outputs &outputs, Diagnostics &diag);

// The command line: corvus-idl [--server-main] [-o DIR] FILE.x... (or --help,
// --version). Help and the version go to out, everything else to err. 0 done, 1 errors
// in a file or a file that could not be read or written, 2 a wrong command line.
int run(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);
// The same with one stream for both.
int run(const std::vector<std::string> &args, std::ostream &err);

} // namespace corvus_idl

#endif
