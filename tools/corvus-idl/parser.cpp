// Reads definitions (RFC 4506 section 6.3) and program definitions (RFC 5531 section
// 12) from the tokens. A syntax error is reported and the parser resumes at the next
// declaration or definition, so one run reports every error of a file.
//
// Inline bodies ("struct { ... } field;") become definitions of their own, named after
// the enclosing type and the field (outer_field), placed before the enclosing one.
#include "idl.h"

#include <set>

namespace corvus_idl {
namespace {

// These words arrive as ordinary identifier tokens, so it is identifier() and value() that refuse
// them as names.
const std::set<std::string> &keywords() {
    static const std::set<std::string> words = {
        "bool",     "case", "const",   "default", "double", "quadruple", "enum",    "float",
        "hyper",    "int",  "opaque",  "string",  "struct", "switch",    "typedef", "union",
        "unsigned", "void", "program", "version", "long",   "short"};
    return words;
}

// Used to find a point of resumption. The words struct, enum and union can also begin a member, so
// inside a list the narrower ends_unclosed_list() is used instead.
bool starts_definition(const Lexeme &t) {
    return t.kind == Token::identifier &&
           (t.text == "const" || t.text == "typedef" || t.text == "enum" || t.text == "struct" ||
            t.text == "union" || t.text == "program");
}

// Thrown after a syntax error has been reported, to the nearest point of resumption.
struct SyntaxError {};

// A recursive-descent parser: each method reads its construct from pos_ onwards and leaves pos_
// after it, or reports an error and throws SyntaxError. The lists and definition() catch that and
// skip ahead. Finished definitions gather in out_, which parse_all() moves out, so a Parser serves
// one call. The token list must not be empty and must end with an end token.
class Parser {
  public:
    Parser(const std::vector<Lexeme> &tokens, Diagnostics &diag, std::vector<std::string> &broken)
        : tokens_(tokens), diag_(diag), broken_(broken) {}

    // '%' lines travel with the definition that follows them (or, after the last one,
    // with the interface), so that the header has them at the same place.
    Interface parse_all() {
        std::vector<std::string> lines;
        while (peek().kind != Token::end) {
            if (peek().kind == Token::passthrough) {
                lines.push_back(take().text);
                continue;
            }
            // One call to definition() can add several entries, inline bodies first, or none after
            // an error. The lines go to the first new entry, so they stand before everything that
            // came from the definition; when nothing was added they wait for the next one.
            std::size_t first = out_.definitions.size();
            definition();
            if (out_.definitions.size() > first) {
                std::vector<std::string> &to = out_.definitions[first].passthrough;
                to.insert(to.begin(), lines.begin(), lines.end());
                lines.clear();
            }
        }
        out_.trailing_passthrough = std::move(lines);
        return std::move(out_);
    }

  private:
    // ---- Tokens ----

    const Lexeme &peek(std::size_t ahead = 0) const {
        // Looking past the end yields the last token, so lookahead needs no bounds check by its
        // callers.
        std::size_t i = pos_ + ahead;
        return i < tokens_.size() ? tokens_[i] : tokens_.back();
    }
    const Lexeme &take() {
        const Lexeme &t = peek();
        // The end token is never consumed, so loops that test for it will still find it. The
        // returned reference stays valid after pos_ moves, because it points into the caller's
        // token list.
        if (t.kind != Token::end)
            ++pos_;
        return t;
    }
    bool is(const char *text) const {
        const Lexeme &t = peek();
        // The kind is tested too, so a '%' line whose text happens to be a brace or a keyword does
        // not match.
        return (t.kind == Token::identifier || t.kind == Token::punct) && t.text == text;
    }
    bool accept(const char *text) {
        if (!is(text))
            return false;
        take();
        return true;
    }

    static std::string describe(const Lexeme &t) {
        if (t.kind == Token::end)
            return "end of file";
        if (t.kind == Token::passthrough)
            return "a '%' line (they stand between definitions)";
        return "'" + t.text + "'";
    }

    // The message is recorded before the throw, so a handler only has to resume and must not
    // report again.
    [[noreturn]] void fail(Location where, const std::string &message) {
        diag_.error(where, message);
        throw SyntaxError{};
    }
    [[noreturn]] void fail_expected(const std::string &what) {
        fail(peek().where, "expected " + what + ", found " + describe(peek()));
    }

    const Lexeme &expect(const char *text) {
        if (!is(text))
            fail_expected(std::string("'") + text + "'");
        return take();
    }

    // A ';' that ends a declaration or definition. When it is missing at the end of a
    // line it is reported where it belongs and taken as written, so the next line is
    // still read.
    void expect_semicolon() {
        if (accept(";"))
            return;
        // With "int a" on one line and "int b;" on the next, the error is placed right after a and
        // the call returns normally, so b is read as its own field. With both on one line it
        // throws, and the caller skips ahead.
        const Lexeme &last = tokens_[pos_ == 0 ? 0 : pos_ - 1];
        if (pos_ > 0 && peek().where.line > last.end.line) {
            diag_.error(last.end, "expected ';' after " + describe(last));
            return;
        }
        fail(pos_ > 0 ? last.end : peek().where,
             "expected ';' after " + describe(last) + ", found " + describe(peek()));
    }

    const Lexeme &identifier(const char *what) {
        const Lexeme &t = peek();
        if (t.kind != Token::identifier)
            fail_expected(what);
        if (keywords().count(t.text))
            fail(t.where, "'" + t.text + "' is a keyword and cannot be used as " + what);
        return take();
    }

    // Accepts a number or the name of a constant. A name is stored as written with is_name set; it
    // is not looked up here, so a constant may be unknown at this point.
    Value value(const char *what) {
        Value v;
        const Lexeme &t = peek();
        v.where = t.where;
        if (t.kind == Token::number) {
            v.number = take().number;
        } else if (t.kind == Token::identifier && !keywords().count(t.text)) {
            v.is_name = true;
            v.name = take().text;
        } else {
            fail_expected(what);
        }
        return v;
    }

    // ---- Resumption after an error ----

    // Skips to the end of the current member: past a ';' or up to the '}' that closes
    // the list, whichever comes first outside nested braces. False when it stopped where
    // it started, at a word that begins a definition: the list is not closed, and its
    // reader gives up on it.
    bool skip_member() {
        std::size_t start = pos_;
        int depth = 0;
        while (peek().kind != Token::end) {
            // A closing brace is left for the caller, which expects it. The result is false only
            // when nothing was skipped and the token is not that brace; a caller that looped on
            // would then meet the same token again.
            if (depth == 0 && (is("}") || ends_unclosed_list()))
                return pos_ != start || is("}");
            // A comma ends a member as well, since enumeration members are separated by commas.
            // Separators inside nested braces are passed over because depth is above 0 there.
            if (depth == 0 && (is(";") || is(","))) {
                take();
                return true;
            }
            if (is("{"))
                ++depth;
            else if (is("}"))
                --depth;
            take();
        }
        return true;
    }

    // A word no member can start with: the list before it was not closed.
    bool ends_unclosed_list() const { return is("typedef") || is("const") || is("program"); }

    // Skips to the next definition: past a ';' at the outer level, or up to a word that
    // starts a definition. A definition that failed at its very first token loses that
    // token, so that parsing always moves on.
    void skip_definition(std::size_t start) {
        int depth = 0;
        while (peek().kind != Token::end) {
            // If the failed definition consumed nothing, its first token is not accepted as the
            // resumption point even when it could start a definition; otherwise the same failure
            // would repeat without end.
            if (depth == 0 && pos_ != start && starts_definition(peek()))
                return;
            if (is("{")) {
                ++depth;
            } else if (is("}")) {
                // The error may have happened inside a body whose opening brace was already taken,
                // so a closing brace at depth 0 is normal here and must not drive depth negative.
                if (depth > 0)
                    --depth;
            } else if (depth == 0 && is(";")) {
                take();
                return;
            }
            take();
        }
    }

    // ---- Type specifiers and declarations ----

    // The name an inline body gets: the enclosing scope's name and the field's. While
    // the enclosing name is not known yet (an inline body inside an inline body, or a
    // typedef whose name follows its body), the scope is a placeholder that is replaced
    // once the name is read.
    std::string scope_name(const std::string &field) const { return scope_ + "_" + field; }

    // The control characters keep a placeholder apart from names in the source. The closing one
    // also keeps placeholders apart from each other: without it, number 1 would be a prefix of
    // number 10, and rename() would change names that belong to the other body.
    std::string new_placeholder() {
        std::string placeholder(1, '\x01');
        placeholder += std::to_string(++placeholders_);
        placeholder += '\x02';
        return placeholder;
    }

    // Only a leading placeholder is replaced, since scope_name() puts the scope in front. With
    // placeholder P and target outer_b, the name P_a becomes outer_b_a, and names that do not
    // start with P are left alone.
    static void rename(std::string &name, const std::string &placeholder, const std::string &to) {
        if (name.compare(0, placeholder.size(), placeholder) == 0)
            name = to + name.substr(placeholder.size());
    }
    static void rename(Declaration &decl, const std::string &placeholder, const std::string &to) {
        rename(decl.type.name, placeholder, to);
    }
    // Covers the places where a declaration, and so an inline type, can occur. Versions and
    // procedures are not visited because procedure_type() refuses inline bodies.
    static void rename(Definition &def, const std::string &placeholder, const std::string &to) {
        rename(def.name, placeholder, to);
        rename(def.body, placeholder, to);
        rename(def.discriminant, placeholder, to);
        for (Declaration &field : def.fields)
            rename(field, placeholder, to);
        for (UnionCase &c : def.cases)
            rename(c.arm, placeholder, to);
        if (def.fallback)
            rename(*def.fallback, placeholder, to);
    }
    // Gives the definitions read since index first their final names.
    void rename_since(std::size_t first, const std::string &placeholder, const std::string &to) {
        for (std::size_t i = first; i < out_.definitions.size(); ++i)
            rename(out_.definitions[i], placeholder, to);
    }

    // An inline body that has been read before the name of its field. Bodies nested in it are
    // already in out_ from index first_nested on, with names that begin with placeholder; def
    // itself is held back until adopt() can name it, which puts it after the types it uses.
    struct PendingBody {
        bool present = false;
        Definition def;
        std::size_t first_nested = 0;
        std::string placeholder;
    };

    // For an inline body the result is a Named type with an empty name and pending filled in. The
    // caller must then call adopt() once it has the declaration's name, or reject the body as
    // procedure_type() does.
    TypeSpec type_specifier(PendingBody &pending) {
        TypeSpec ts;
        const Lexeme &t = peek();
        ts.where = t.where;
        if (t.kind != Token::identifier)
            fail_expected("a type");
        if (accept("unsigned")) {
            // A bare "unsigned" is "unsigned int", as in C.
            if (accept("long")) {
                ts.base = Base::ULong;
            } else if (accept("short")) {
                ts.base = Base::UShort;
            } else if (is("hyper")) {
                fail(ts.where, "type 'unsigned hyper' is not supported: this library has no "
                               "filter for 64-bit integers");
            } else {
                // The word int is optional here, so the result of accept() does not matter.
                accept("int");
                ts.base = Base::UInt;
            }
            return ts;
        }
        static const std::map<std::string, Base> bases = {
            {"int", Base::Int},     {"long", Base::Long},     {"bool", Base::Bool},
            {"float", Base::Float}, {"double", Base::Double}, {"short", Base::Short},
        };
        if (auto it = bases.find(t.text); it != bases.end()) {
            take();
            ts.base = it->second;
            return ts;
        }
        if (t.text == "hyper")
            fail(t.where, "type 'hyper' is not supported: this library has no filter for "
                          "64-bit integers");
        if (t.text == "quadruple")
            fail(t.where, "type 'quadruple' is not supported: this library has no filter for "
                          "quadruple-precision numbers");
        if (t.text == "enum" || t.text == "struct" || t.text == "union") {
            std::string kind = take().text;
            // An identifier after the keyword makes this a reference, so an inline body cannot
            // carry a tag of its own: in "struct point { ... } p;" the brace after point is a
            // syntax error.
            if (peek().kind == Token::identifier && !keywords().count(peek().text)) {
                // "struct name" refers to a type defined by name.
                ts.base = Base::Named;
                ts.name = take().text;
                return ts;
            }
            pending.present = true;
            pending.def.where = ts.where;
            pending.def.synthesized = true;
            pending.first_nested = out_.definitions.size();
            pending.placeholder = new_placeholder();
            // While the body is read, its fields name their own inline bodies after the
            // placeholder. The outer scope has to be back before adopt() runs, since that builds
            // this body's name from scope_.
            std::string outer = scope_;
            scope_ = pending.placeholder;
            if (kind == "enum")
                enum_body(pending.def);
            else if (kind == "struct")
                struct_body(pending.def);
            else
                union_body(pending.def);
            scope_ = outer;
            ts.base = Base::Named;
            return ts;
        }
        if (t.text == "string" || t.text == "opaque")
            fail(t.where, "'" + t.text +
                              "' is not a type by itself; declare it with a size, as "
                              "in '" +
                              t.text + " name<>', or through a typedef");
        if (t.text == "void")
            fail(t.where, "'void' is not allowed here");
        ts.base = Base::Named;
        ts.name = identifier("a type").text;
        return ts;
    }

    // Registers an inline body under the name of the declaration that holds it.
    void adopt(PendingBody &pending, Declaration &decl) {
        if (!pending.present)
            return;
        // For struct outer { struct { struct { int x; } a; } b; }, the innermost body is first
        // stored as P_a, where P is the placeholder for b. Adopting b gives the name outer_b,
        // turns P_a into outer_b_a both in out_ and in the field that refers to it, and then
        // appends outer_b. The renames must come before the push, because pending.def is moved
        // away there.
        std::string name = scope_name(decl.name);
        rename_since(pending.first_nested, pending.placeholder, name);
        rename(pending.def, pending.placeholder, name);
        pending.def.name = name;
        decl.type.name = name;
        out_.definitions.push_back(std::move(pending.def));
        pending.present = false;
    }

    // The opening bracket has already been taken. Square brackets require a size, while an empty
    // pair of angle brackets leaves decl.size as it was. The size goes into decl.size as written,
    // so a named constant is still a name.
    void bound(Declaration &decl, const char *open) {
        if (std::string(open) == "[") {
            decl.size = value("a size");
            expect("]");
        } else {
            if (!is(">"))
                decl.size = value("a maximum size");
            expect(">");
        }
    }

    // Reads one declaration without its ';'. The void form, which only union arms permit, returns
    // early with an empty name. Otherwise where is moved from the first token to the name, so
    // later messages about the declaration point at the name.
    Declaration declaration(bool void_allowed) {
        Declaration decl;
        decl.where = peek().where;
        if (is("void")) {
            if (!void_allowed)
                fail(peek().where, "'void' is not allowed here");
            take();
            decl.shape = Shape::Void;
            return decl;
        }
        if (is("opaque") || is("string")) {
            bool opaque = take().text == "opaque";
            const Lexeme &name = identifier("a name");
            decl.name = name.text;
            decl.where = name.where;
            if (opaque && (is("[") || is("<"))) {
                // The shape must be chosen before the bracket is taken, since both tests look at
                // the current token.
                decl.shape = is("[") ? Shape::FixedOpaque : Shape::VarOpaque;
                bound(decl, take().text.c_str());
            } else if (!opaque && is("<")) {
                decl.shape = Shape::String;
                bound(decl, take().text.c_str());
            } else if (opaque) {
                fail(name.end, "opaque '" + decl.name +
                                   "' needs a size: '[N]' for fixed "
                                   "length or '<N>' or '<>' for variable length");
            } else {
                fail(name.end, "string '" + decl.name +
                                   "' needs a maximum size in angle "
                                   "brackets: '<N>', or '<>' for no maximum");
            }
            return decl;
        }
        PendingBody pending;
        decl.type = type_specifier(pending);
        if (accept("*"))
            decl.shape = Shape::Optional;
        const Lexeme &name = identifier("a name");
        decl.name = name.text;
        decl.where = name.where;
        if (decl.shape == Shape::Optional && (is("[") || is("<")))
            fail(peek().where, "optional '" + decl.name +
                                   "' cannot also be an array; name the optional type "
                                   "with a typedef and make an array of that");
        if (is("[") || is("<")) {
            decl.shape = is("[") ? Shape::FixedArray : Shape::VarArray;
            bound(decl, take().text.c_str());
        }
        // This waits until the name is known, and applies to optionals and arrays too: for "struct
        // { ... } p[3];" in outer, the element type becomes outer_p.
        adopt(pending, decl);
        return decl;
    }

    // ---- Bodies ----

    void enum_body(Definition &def) {
        // Each member needs an explicit value, unlike in C. The loop asks for a name before it
        // looks for the closing brace, so an empty list and a comma after the last member are both
        // syntax errors.
        def.kind = Definition::Enum;
        expect("{");
        do {
            try {
                EnumMember m;
                const Lexeme &name = identifier("an enumeration member");
                m.name = name.text;
                m.where = name.where;
                // Tested by hand and not through expect(), so that the message names the member
                // and points just behind it.
                if (!is("="))
                    fail(name.end,
                         "expected '=' and a value after enumeration member '" + m.name + "'");
                take();
                m.value = value("a value");
                def.members.push_back(m);
                if (!is(",") && !is("}"))
                    fail_expected("',' or '}'");
            } catch (SyntaxError &) {
                skip_member();
                if (tokens_[pos_ - 1].text == ",")
                    continue;
            }
        } while (accept(","));
        expect("}");
    }

    // Declarations up to the closing brace, each ended by ';'; false when one of them
    // had an error.
    bool member_list(std::vector<Declaration> &fields) {
        bool whole = true;
        while (!is("}") && peek().kind != Token::end && !ends_unclosed_list()) {
            try {
                // A field is stored before its ';' is checked, so one with a bad ending is still
                // in the list although the result is false.
                fields.push_back(declaration(false));
                expect_semicolon();
            } catch (SyntaxError &) {
                whole = false;
                if (!skip_member())
                    break;
            }
        }
        return whole;
    }

    void struct_body(Definition &def) {
        def.kind = Definition::Struct;
        expect("{");
        bool whole = member_list(def.fields);
        expect("}");
        // Stays quiet when a field failed to parse, since the list is then empty because of an
        // error already reported.
        if (def.fields.empty() && whole)
            diag_.error(def.where, "a struct needs at least one field");
    }

    void union_body(Definition &def) {
        def.kind = Definition::Union;
        expect("switch");
        expect("(");
        // Both words would be read by declaration() as a valid start, so they are caught here to
        // give a message about discriminants.
        if ((is("string") || is("opaque")) && peek(1).kind == Token::identifier)
            fail(peek(1).where, "the discriminant '" + peek(1).text +
                                    "' must be a single int, unsigned int, bool or enum");
        def.discriminant = declaration(false);
        expect(")");
        expect("{");
        while (is("case")) {
            try {
                UnionCase c;
                // Labels in a row share one arm: "case 1: case 2: int x;" becomes a single
                // UnionCase with the values 1 and 2.
                while (accept("case")) {
                    c.values.push_back(value("a case value"));
                    expect(":");
                }
                c.arm = declaration(true);
                expect_semicolon();
                def.cases.push_back(std::move(c));
            } catch (SyntaxError &) {
                // The result can be ignored, as the loop goes on only at another case label and at
                // least one label was consumed before the error.
                skip_member();
            }
        }
        // The default arm must come last; a case label after it meets the expected closing brace
        // and is a syntax error.
        if (accept("default")) {
            try {
                expect(":");
                def.fallback = declaration(true);
                expect_semicolon();
            } catch (SyntaxError &) {
                skip_member();
            }
        }
        if (def.cases.empty() && !def.fallback)
            diag_.error(def.where, "a union needs at least one case");
        expect("}");
    }

    // ---- Programs ----

    // "{", the parts read by read_one until "}", and "}".
    // False when one of the parts had an error.
    template <typename Part, typename Read>
    bool braced_list(std::vector<Part> &parts, Read read_one) {
        expect("{");
        bool whole = true;
        while (!is("}") && peek().kind != Token::end && !ends_unclosed_list()) {
            try {
                // A part enters the list only when read_one returned, so a procedure or version
                // that failed midway is left out entirely.
                parts.push_back(read_one());
            } catch (SyntaxError &) {
                whole = false;
                if (!skip_member())
                    break;
            }
        }
        expect("}");
        return whole;
    }

    // Sets is_void on every normal return, to false as well as true, so the caller can reuse one
    // flag. For void the returned type is a default TypeSpec and carries no information.
    TypeSpec procedure_type(bool &is_void) {
        is_void = accept("void");
        if (is_void)
            return TypeSpec{};
        PendingBody pending;
        TypeSpec t = type_specifier(pending);
        // The body has been read in full by now, so the parser stands behind it and the message
        // can point at its keyword.
        if (pending.present)
            fail(t.where, "define this type by name to use it in a procedure");
        return t;
    }

    Procedure procedure() {
        Procedure p;
        bool is_void = false;
        p.result = procedure_type(is_void);
        const Lexeme &name = identifier("a procedure name");
        p.name = name.text;
        p.where = name.where;
        expect("(");
        // This overwrites the flag from the result type, which is not needed. At least one type
        // must stand in the parentheses: "f()" is an error, and "f(void)" leaves args empty.
        TypeSpec first = procedure_type(is_void);
        if (!is_void)
            p.args.push_back(first);
        while (accept(",")) {
            if (is_void)
                fail(peek().where, "a procedure that takes 'void' takes nothing else");
            p.args.push_back(procedure_type(is_void));
            // For "(int, void)" the word void has just been consumed, so the location comes from
            // the token before pos_.
            if (is_void)
                fail(tokens_[pos_ - 1].where, "'void' cannot be one of several arguments");
        }
        expect(")");
        expect("=");
        p.number = value("a procedure number");
        expect_semicolon();
        return p;
    }

    Version version() {
        Version v;
        expect("version");
        const Lexeme &name = identifier("a version name");
        v.name = name.text;
        v.where = name.where;
        // The number follows the closing brace, so the procedures are read before the version
        // number is known.
        bool whole = braced_list(v.procedures, [this] { return procedure(); });
        if (v.procedures.empty() && whole)
            diag_.error(v.where, "version '" + v.name + "' needs at least one procedure");
        expect("=");
        v.number = value("a version number");
        expect_semicolon();
        return v;
    }

    // The ';' after the program number is left to definition(), which ends the other definitions
    // the same way.
    void program(Definition &def) {
        def.kind = Definition::Program;
        bool whole = braced_list(def.versions, [this] { return version(); });
        if (def.versions.empty() && whole)
            diag_.error(def.where, "program '" + def.name + "' needs at least one version");
        expect("=");
        def.number = value("a program number");
    }

    // ---- Definitions ----

    void definition() {
        Definition def;
        def.where = peek().where;
        std::size_t start = pos_;
        try {
            if (accept("const")) {
                def.kind = Definition::Const;
                name_definition(def);
                expect("=");
                def.value = value("a constant");
            } else if (accept("typedef")) {
                def.kind = Definition::Typedef;
                std::size_t first = out_.definitions.size();
                // The name of a typedef comes last, so bodies inside it are first named after this
                // placeholder, in the way the other definitions use their real name.
                std::string placeholder = new_placeholder();
                scope_ = placeholder; // inline bodies are named after the type
                def.body = declaration(false);
                def.name = def.body.name;
                def.where = def.body.where;
                // A match on the placeholder name can only come from an inline body adopted by
                // this very declaration, not from a reference to a type named in the source. The
                // Plain test leaves out arrays and optionals, which need both a typedef and a type
                // for the body.
                bool own_body =
                    def.body.shape == Shape::Plain && def.body.type.base == Base::Named &&
                    def.body.type.name == scope_name(def.name) && out_.definitions.size() > first;
                if (own_body) {
                    // "typedef struct { ... } name;": the body takes the name itself, and
                    // bodies inside it are named after it.
                    rename_since(first, scope_name(def.name), def.name);
                    out_.definitions.back().where = def.where;
                    return finish(def, false);
                }
                // Here the typedef remains beside its inline body, so the two need different
                // names: "typedef struct { int x; } pts<5>;" gives the element type pts_pts and
                // the typedef pts.
                rename_since(first, placeholder, def.name);
                rename(def.body, placeholder, def.name);
            } else if (accept("enum")) {
                name_definition(def);
                enum_body(def);
            } else if (accept("struct")) {
                name_definition(def);
                struct_body(def);
            } else if (accept("union")) {
                name_definition(def);
                union_body(def);
            } else if (accept("program")) {
                name_definition(def);
                program(def);
            } else {
                fail_expected("a definition ('const', 'typedef', 'enum', 'struct', 'union' or "
                              "'program')");
            }
            expect_semicolon();
        } catch (SyntaxError &) {
            if (!def.name.empty())
                broken_.push_back(def.name);
            skip_definition(start);
            return;
        }
        finish(def, true);
    }

    // Keeps a definition; one whose body became a definition of its own (keep false)
    // still needs its ';'.
    void finish(Definition &def, bool keep) {
        if (keep) {
            out_.definitions.push_back(std::move(def));
            return;
        }
        // The body was pushed last by adopt(), so back() is the definition that took the typedef's
        // name. It now has a name from the source, so it no longer counts as synthesized.
        out_.definitions.back().synthesized = false;
        try {
            expect_semicolon();
        } catch (SyntaxError &) {
            // No position equals SIZE_MAX, so the first-token rule is off. The body is already
            // stored and stays there even though its ending was wrong.
            skip_definition(SIZE_MAX); // may stop at the very next token
        }
    }

    void name_definition(Definition &def) {
        const Lexeme &name = identifier("a name");
        def.name = name.text;
        def.where = name.where;
        // Must be set before the body is read, since inline bodies take their names from it.
        scope_ = def.name;
    }

    const std::vector<Lexeme> &tokens_;
    Diagnostics &diag_;
    std::vector<std::string> &broken_;
    std::size_t pos_ = 0;
    std::string scope_;
    // Counts up for the whole parse and is never reset, so no two bodies share a placeholder.
    int placeholders_ = 0;
    Interface out_;
};

} // namespace

// After errors the result still holds the definitions that could be read, so a caller has to look
// at diag as well. Names of failed definitions are appended to broken without clearing it.
Interface parse(const std::vector<Lexeme> &tokens, Diagnostics &diag,
                std::vector<std::string> &broken) {
    return Parser(tokens, diag, broken).parse_all();
}

} // namespace corvus_idl
