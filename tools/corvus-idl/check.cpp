// Checks a parsed interface: one namespace for constants, types and program parts
// (RFC 4506 section 6.4), constants and sizes resolved, types known, unions well formed,
// no type containing itself except through optional data, unique program, version and
// procedure numbers (RFC 5531 section 12), and the limits of the 16-bit data model.
// Finally puts the definitions in an order in which C accepts them.
#include "idl.h"
#include "library_names.h"
#include "model.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>

namespace corvus_idl {
namespace {

// Works on a parsed Interface in place: check() builds a Checker, whose run() makes one pass after
// another, each leaving results in members for later ones. Names are collected first, then
// constant values, which evaluate() looks up again for sizes, case values and numbers. Structs for
// several arguments are added next, a Model is built over the outcome, and declarations get their
// bounds before sizes are measured. Errors go to the Diagnostics and the passes carry on, so one
// run can report several. At the end the definitions are replaced by a sorted copy.
constexpr int64_t kMaxBytes = 65535;
// The signed pair limits enumeration values and the cases of int discriminants; kUint16Max limits
// the cases of unsigned ones and the element counts of arrays.
constexpr int64_t kInt16Min = -32768;
constexpr int64_t kInt16Max = 32767;
constexpr int64_t kUint16Max = 65535;
constexpr int64_t kUint32Max = 4294967295;
constexpr int64_t kInt32Min = -2147483648;

std::string at(Location where) {
    return std::to_string(where.line) + ":" + std::to_string(where.column);
}

// Words the generated C cannot use as names.
const std::set<std::string> &c_keywords() {
    // Built on the first call and shared by later ones. Words of C++ such as class and typename
    // are refused as well, and the comparison is case-sensitive, so Class passes.
    static const std::set<std::string> words = {
        "auto",     "break",    "char",     "continue", "do",        "else",     "extern",
        "for",      "goto",     "if",       "inline",   "register",  "restrict", "return",
        "short",    "signed",   "sizeof",   "static",   "volatile",  "while",    "class",
        "delete",   "new",      "this",     "template", "namespace", "private",  "public",
        "operator", "throw",    "try",      "catch",    "virtual",   "friend",   "typename",
        "using",    "explicit", "mutable",  "true",     "false",     "nullptr",  "and",
        "or",       "not",      "xor",      "asm",      "typeid",    "export",   "protected",
        "_Bool",    "wchar_t",  "char16_t", "char32_t", "constexpr", "decltype", "noexcept",
        "alignas",  "alignof",  "requires", "concept",  "co_await",  "co_return"};
    return words;
}

std::string lower(std::string s) {
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char before the call.
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Serves a single run: the maps and cyclic_ start empty and are not reset. The interface and the
// diagnostics are held by reference, so both must outlive the object.
class Checker {
  public:
    Checker(Interface &idl, Diagnostics &diag, const std::vector<std::string> &broken)
        : idl_(idl), diag_(diag), broken_(broken.begin(), broken.end()) {}

    // The order matters. evaluate() consults names_ to tell a misused name from an unknown one,
    // argument structs need version numbers from constants_, and check_sizes() needs the bounds
    // set by check_types() and the verdict of order_types() on cycles.
    void run() {
        declare_names();
        resolve_constants();
        synthesize_argument_structs();
        // Built after the argument structs were added, so that looking up a type finds those too.
        Model model(idl_);
        model_ = &model;
        check_types();
        std::vector<std::size_t> order = order_types();
        // A type that contains itself by value has no finite size, so nothing is measured once a
        // cycle was found.
        if (!cyclic_)
            check_sizes();
        check_programs();
        model_ = nullptr;
        // order holds indices into the present definitions; nothing may add or remove one between
        // order_types() and this call.
        reorder(order);
    }

  private:
    // Other covers programs, versions and procedures: they occupy a name, but using one as a
    // constant or a type is an error.
    struct Name {
        Location where;
        enum { Constant, Type, Other } kind;
    };

    // ---- Names ----

    void declare(const std::string &name, Location where, decltype(Name::kind) kind) {
        // Every refusal returns before the name is stored, so one call reports at most one error
        // and a refused name does not enter names_.
        if (c_keywords().count(name)) {
            diag_.error(where, "'" + name + "' is a word of C and cannot be used as a name");
            return;
        }
        if (const char *header = library_header_declaring(name)) {
            diag_.error(where, "'" + name + "' is declared by the library's header " + header +
                                   " and cannot be used as a name");
            return;
        }
        // A type foo gets a filter called xdr_foo, so it is the derived name that must be free.
        // Constants and program parts have no filter and skip this test.
        if (kind == Name::Type && is_library_name("xdr_" + name)) {
            diag_.error(where, "type '" + name + "' would have the filter 'xdr_" + name +
                                   "', which the library already has");
            return;
        }
        // A type with one of these names would be hidden by the parameter inside its own filter.
        if (kind == Name::Type && (name == "stream" || name == "object")) {
            diag_.error(where, "'" + name +
                                   "' is a parameter of the generated filters and "
                                   "cannot name a type");
            return;
        }
        // emplace leaves an existing entry alone, so later duplicates are all reported against the
        // first definition.
        auto [it, added] = names_.emplace(name, Name{where, kind});
        if (!added) {
            std::string first = it->second.where.line == 0
                                    ? "it is built in"
                                    : "first defined at " + at(it->second.where);
            diag_.error(where, "duplicate name '" + name + "', " + first);
        }
    }

    void declare_names() {
        // Entered before any definition, so that an interface defining TRUE or FALSE itself gets
        // the duplicate error.
        names_.emplace("TRUE", Name{{}, Name::Constant});
        names_.emplace("FALSE", Name{{}, Name::Constant});
        for (Definition &def : idl_.definitions) {
            switch (def.kind) {
            case Definition::Const:
                declare(def.name, def.where, Name::Constant);
                break;
            case Definition::Enum:
                declare(def.name, def.where, Name::Type);
                // Members share the one namespace with everything else, so two enums cannot both
                // have a member RED.
                for (const EnumMember &m : def.members)
                    declare(m.name, m.where, Name::Constant);
                break;
            case Definition::Typedef:
            case Definition::Struct:
            case Definition::Union:
                declare(def.name, def.where, Name::Type);
                break;
            case Definition::Program: {
                declare(def.name, def.where, Name::Other);
                // A procedure name may come back in a later version of the same program
                // (check_programs makes sure it keeps its number there).
                std::set<std::string> procedures;
                for (const Version &v : def.versions) {
                    declare(v.name, v.where, Name::Other);
                    std::set<std::string> in_version;
                    for (const Procedure &p : v.procedures) {
                        // With PING in versions 1 and 2, the second version finds it in procedures
                        // but not in in_version, and it is not declared again. A second PING
                        // inside version 2 is already in in_version, so declare() runs and reports
                        // the duplicate.
                        bool earlier = procedures.count(p.name) && !in_version.count(p.name);
                        in_version.insert(p.name);
                        if (!earlier)
                            declare(p.name, p.where, Name::Other);
                    }
                    // Merged only after the version is finished; otherwise a repetition within it
                    // would look like one from an earlier version.
                    procedures.insert(in_version.begin(), in_version.end());
                }
                break;
            }
            }
        }
    }

    bool known_broken(const std::string &name) const { return broken_.count(name) != 0; }

    // ---- Constants ----

    void resolve_constants() {
        constants_["TRUE"] = 1;
        constants_["FALSE"] = 0;
        for (Definition &def : idl_.definitions) {
            // All names are gathered before any is evaluated, so a constant may refer to one
            // defined further down.
            if (def.kind == Definition::Const)
                pending_[def.name] = &def.value;
            if (def.kind == Definition::Enum)
                for (EnumMember &m : def.members)
                    pending_[m.name] = &m.value;
        }
        for (Definition &def : idl_.definitions) {
            if (def.kind == Definition::Const) {
                auto v = evaluate(def.value);
                if (v)
                    constants_[def.name] = *v;
                // The range joins signed and unsigned 32-bit numbers, -2147483648 to 4294967295. A
                // value outside it is reported here but stays in constants_, so its uses do not
                // also count as unknown.
                if (v && (*v < kInt32Min || *v > kUint32Max))
                    diag_.error(def.value.where,
                                "constant '" + def.name + "' does not fit in 32 bits");
            }
            if (def.kind == Definition::Enum) {
                for (EnumMember &m : def.members) {
                    auto v = evaluate(m.value);
                    if (v)
                        constants_[m.name] = *v;
                    // An enumeration value has the narrower 16-bit range: 40000 is accepted for a
                    // const but refused here.
                    if (v && (*v < kInt16Min || *v > kInt16Max))
                        diag_.error(m.value.where,
                                    "enumeration value " + std::to_string(*v) + " of '" + m.name +
                                        "' does not fit the 16-bit enumeration (-32768 to 32767)");
                }
            }
        }
        idl_.constants = constants_;
    }

    // The number a value stands for; nothing (after a diagnostic) when it has none.
    std::optional<int64_t> evaluate(const Value &v) {
        if (!v.is_name)
            return v.number;
        // Known values come first, so a name already resolved is not followed again.
        if (auto it = constants_.find(v.name); it != constants_.end())
            return it->second;
        // The failure was reported when the name was first followed; further uses stay silent.
        if (failed_.count(v.name))
            return std::nullopt;
        auto p = pending_.find(v.name);
        if (p == pending_.end()) {
            auto n = names_.find(v.name);
            // The name exists but stands for a type or a program part. A name that exists nowhere
            // is reported as unknown, unless it is listed in broken_.
            if (n != names_.end())
                diag_.error(v.where, "'" + v.name + "' is not a constant");
            else if (!known_broken(v.name))
                diag_.error(v.where, "unknown constant '" + v.name + "'");
            return std::nullopt;
        }
        // evaluating_ holds the names on the current chain. For A = B and B = A, evaluating A's
        // value enters B, then A, then meets B again and reports it. Both land in failed_, so the
        // pair gives one error, not two.
        if (!evaluating_.insert(v.name).second) {
            diag_.error(v.where, "constant '" + v.name + "' is defined through itself");
            return std::nullopt;
        }
        auto result = evaluate(*p->second);
        // Removed once the chain is done; left in, a later use of the name could be taken for a
        // cycle.
        evaluating_.erase(v.name);
        if (result)
            constants_[v.name] = *result;
        else
            failed_.insert(v.name);
        return result;
    }

    // A value for naming only, 0 when it has none; its errors are reported where it is
    // checked.
    int64_t quiet_value(const Value &v) const {
        // Unlike evaluate(), this follows no chain and reports nothing, so it depends on
        // resolve_constants() having run.
        if (!v.is_name)
            return v.number;
        auto it = constants_.find(v.name);
        return it == constants_.end() ? 0 : it->second;
    }

    // ---- Procedures with several arguments ----

    // RFC 5531 allows several arguments; they travel one after the other, which is the
    // encoding of a struct holding them, so the stub takes such a struct.
    void synthesize_argument_structs() {
        // New structs are collected here first, because appending to idl_.definitions inside the
        // loop could move the elements that def, v and p refer to.
        std::vector<Definition> made;
        for (Definition &def : idl_.definitions) {
            if (def.kind != Definition::Program)
                continue;
            for (Version &v : def.versions) {
                int64_t number = quiet_value(v.number);
                for (Procedure &p : v.procedures) {
                    if (p.args.size() <= 1) {
                        // With at most one argument no struct is needed: the stub's type is the
                        // argument itself, or a default TypeSpec when there is none.
                        p.arg = p.args.empty() ? TypeSpec{} : p.args[0];
                        continue;
                    }
                    Definition s;
                    s.kind = Definition::Struct;
                    s.synthesized = true;
                    // Procedure ADD in version 2 gives add_2_args. The version number keeps the
                    // structs apart when the same procedure name returns in another version.
                    s.name = lower(p.name) + "_" + std::to_string(number) + "_args";
                    s.where = p.where;
                    for (std::size_t i = 0; i < p.args.size(); ++i) {
                        Declaration field;
                        field.name = "arg" + std::to_string(i + 1);
                        // Each field keeps the place of its argument, so an error about its type
                        // points into the procedure's argument list.
                        field.where = p.args[i].where;
                        field.type = p.args[i];
                        s.fields.push_back(field);
                    }
                    // Goes through the same checks as a written name, so a clash with a type the
                    // interface defines is reported at the procedure.
                    declare(s.name, s.where, Name::Type);
                    p.arg.base = Base::Named;
                    p.arg.name = s.name;
                    p.arg.where = p.where;
                    made.push_back(std::move(s));
                }
            }
        }
        for (Definition &s : made)
            idl_.definitions.push_back(std::move(s));
    }

    // ---- Types ----

    // Whether ts names a type; reports it where it does not.
    bool known_type(const TypeSpec &ts) {
        // Built-in types need no lookup. For named ones the model decides, and names_ serves only
        // to word the error.
        if (ts.base != Base::Named || model_->type(ts.name))
            return true;
        auto n = names_.find(ts.name);
        if (n != names_.end() && n->second.kind != Name::Type)
            diag_.error(ts.where, "'" + ts.name + "' is not a type");
        else if (!known_broken(ts.name))
            diag_.error(ts.where, "unknown type '" + ts.name + "'");
        return false;
    }

    // The size or maximum of a declaration, which must be an unsigned constant.
    void resolve_bound(Declaration &decl) {
        if (!decl.size) {
            // -1 stands for no size given; check_size() later replaces it for variable arrays,
            // opaques and strings with the largest bound that fits.
            decl.bound = -1;
            return;
        }
        auto v = evaluate(*decl.size);
        if (!v) {
            // 1 takes the place of a size that has no value, so that the size check does not add
            // an error of its own.
            decl.bound = 1;
            return;
        }
        if (*v < 0) {
            diag_.error(decl.size->where, "the size of '" + decl.name +
                                              "' must be an unsigned constant, not " +
                                              std::to_string(*v));
            decl.bound = 1;
            return;
        }
        decl.bound = *v;
        // A maximum of 0 is accepted for variable-length data, but a fixed length of 0 is an
        // error, since C has no arrays without elements.
        if (decl.shape == Shape::FixedArray || decl.shape == Shape::FixedOpaque) {
            if (*v == 0)
                diag_.error(decl.size->where,
                            "fixed-length '" + decl.name + "' needs a size of at least 1");
        }
    }

    void check_declaration(Declaration &decl) {
        // The other shapes (opaque data, strings, void) have no element type to look up, but their
        // size is still resolved below.
        if (decl.shape == Shape::Plain || decl.shape == Shape::FixedArray ||
            decl.shape == Shape::VarArray || decl.shape == Shape::Optional)
            known_type(decl.type);
        resolve_bound(decl);
    }

    void check_unique_fields(const std::vector<const Declaration *> &decls) {
        // The scope is one struct or union, so different types may use the same field names.
        std::map<std::string, Location> seen;
        for (const Declaration *d : decls) {
            // A void arm has no field, so several of them do not clash.
            if (d->shape == Shape::Void)
                continue;
            if (c_keywords().count(d->name))
                diag_.error(d->where,
                            "'" + d->name + "' is a word of C and cannot be used as a name");
            auto [it, added] = seen.emplace(d->name, d->where);
            if (!added)
                diag_.error(d->where,
                            "duplicate name '" + d->name + "', first defined at " + at(it->second));
        }
    }

    // The discriminant's kind: the legal case values of its type.
    struct DiscriminantRange {
        bool valid = false;
        int64_t low = 0, high = 0;
        const Definition *enumeration = nullptr;
    };

    DiscriminantRange discriminant_range(const Declaration &disc) {
        DiscriminantRange r;
        if (disc.shape != Shape::Plain) {
            diag_.error(disc.where, "the discriminant '" + disc.name +
                                        "' must be a single int, unsigned int, bool or enum");
            return r;
        }
        TypeSpec t = model_->underlying(disc.type);
        r.valid = true;
        // int has 16 bits in this data model, so it shares the range of short: case 40000 is
        // refused for int but accepted for unsigned int.
        if (t.base == Base::Int || t.base == Base::Short) {
            r.low = kInt16Min, r.high = kInt16Max;
        } else if (t.base == Base::UInt || t.base == Base::UShort) {
            r.low = 0, r.high = kUint16Max;
        } else if (t.base == Base::Bool) {
            r.low = 0, r.high = 1;
        } else if (const Definition *e = t.base == Base::Named ? model_->type(t.name) : nullptr;
                   e && e->kind == Definition::Enum) {
            r.enumeration = e;
        } else {
            r.valid = false;
            // A named type the model does not know was already handled by known_type() through
            // check_declaration(), so it gets no second error here.
            if (t.base != Base::Named || model_->type(t.name))
                diag_.error(disc.type.where, "the discriminant '" + disc.name +
                                                 "' must be of type int, unsigned int, bool or "
                                                 "an enum");
        }
        return r;
    }

    bool legal_case(const DiscriminantRange &r, int64_t v) {
        if (!r.enumeration)
            return v >= r.low && v <= r.high;
        // An enum allows exactly the values of its members: with A = 1 and B = 5, case 3 is
        // refused although it lies between them. Members without a value are passed over, since
        // at() would throw for them.
        for (const EnumMember &m : r.enumeration->members)
            if (constants_.count(m.name) && constants_.at(m.name) == v)
                return true;
        return false;
    }

    void check_union(Definition &def) {
        check_declaration(def.discriminant);
        DiscriminantRange range = discriminant_range(def.discriminant);
        std::map<int64_t, Location> seen;
        // The discriminant heads the list, so an arm with the same name as it is reported too.
        std::vector<const Declaration *> decls{&def.discriminant};
        for (UnionCase &c : def.cases) {
            for (Value &value : c.values) {
                auto v = evaluate(value);
                // A value that could not be found, or a discriminant without a usable type, leaves
                // nothing to compare.
                if (!v || !range.valid)
                    continue;
                if (!legal_case(range, *v)) {
                    diag_.error(value.where, "case value " + std::to_string(*v) +
                                                 " is not a value of the discriminant '" +
                                                 def.discriminant.name + "'");
                    continue;
                }
                // One map serves all arms, so a value repeated in another arm is caught as well as
                // one repeated in the same arm. Values are compared as numbers: FALSE and 0 are
                // the same case.
                auto [it, added] = seen.emplace(*v, value.where);
                if (!added)
                    diag_.error(value.where, "case value " + std::to_string(*v) +
                                                 " is already used at " + at(it->second));
            }
            // Done once for each arm, however many case values lead to it.
            check_declaration(c.arm);
            decls.push_back(&c.arm);
        }
        if (def.fallback) {
            check_declaration(*def.fallback);
            decls.push_back(&*def.fallback);
        }
        check_unique_fields(decls);
    }

    void check_types() {
        for (Definition &def : idl_.definitions) {
            switch (def.kind) {
            case Definition::Typedef:
                check_declaration(def.body);
                break;
            case Definition::Struct: {
                std::vector<const Declaration *> decls;
                for (Declaration &field : def.fields) {
                    check_declaration(field);
                    decls.push_back(&field);
                }
                check_unique_fields(decls);
                break;
            }
            case Definition::Union:
                check_union(def);
                break;
            default:
                break;
            }
        }
    }

    // ---- Order and recursion ----

    // The types a definition needs defined before it in C, with the places of use. A
    // pointer to a struct or union needs only the forward declaration the header makes
    // for every struct and union, so optional data and variable arrays of those break
    // the chain; every other use is by value.
    std::vector<std::pair<const TypeSpec *, Location>> needs(const Definition &def) const {
        std::vector<std::pair<const TypeSpec *, Location>> out;
        auto add = [&](const Declaration &d) {
            // An unknown name is left out here; check_types() has dealt with it, and order_types()
            // could find no definition for it.
            if (d.type.base != Base::Named || !model_->type(d.type.name))
                return;
            if (d.shape == Shape::Optional || d.shape == Shape::VarArray) {
                // Only structs and unions have a forward declaration. A pointer to a typedef or an
                // enum still needs that definition first, so it stays in the list.
                Definition::Kind k = model_->type(d.type.name)->kind;
                if (k == Definition::Struct || k == Definition::Union)
                    return;
            }
            if (d.shape == Shape::Plain || d.shape == Shape::FixedArray ||
                d.shape == Shape::Optional || d.shape == Shape::VarArray)
                out.push_back({&d.type, d.type.where});
        };
        if (def.kind == Definition::Typedef)
            add(def.body);
        for (const Declaration &f : def.fields)
            add(f);
        if (def.kind == Definition::Union) {
            add(def.discriminant);
            for (const UnionCase &c : def.cases)
                add(c.arm);
            if (def.fallback)
                add(*def.fallback);
        }
        return out;
    }

    std::vector<std::size_t> order_types() {
        std::map<std::string, std::size_t> index;
        // For duplicate names emplace keeps the first definition, and uses of the name lead to
        // that one.
        for (std::size_t i = 0; i < idl_.definitions.size(); ++i)
            index.emplace(idl_.definitions[i].name, i);
        // fresh is not yet visited, open is on the path now being followed, closed is already in
        // order.
        enum State { fresh, open, closed };
        std::vector<State> state(idl_.definitions.size(), fresh);
        std::vector<std::size_t> order;
        // Depth first, adding a type after the types it needs. If struct a (index 0) holds struct
        // b (index 1), visit(0) opens a, visit(1) appends 1, then 0 follows: the order is 1, 0.
        std::function<void(std::size_t)> visit = [&](std::size_t i) {
            state[i] = open;
            for (auto [ts, where] : needs(idl_.definitions[i])) {
                std::size_t j = index[ts->name];
                // Meeting an open type means the path has come back to it by value. The walk does
                // not enter it again, which keeps the recursion finite, and every type still ends
                // up in order once.
                if (state[j] == open) {
                    cyclic_ = true;
                    diag_.error(where, "type '" + ts->name +
                                           "' contains itself; a recursive type refers to "
                                           "itself through optional data ('" +
                                           ts->name + " *')");
                } else if (state[j] == fresh) {
                    visit(j);
                }
            }
            state[i] = closed;
            order.push_back(i);
        };
        for (std::size_t i = 0; i < idl_.definitions.size(); ++i) {
            Definition::Kind k = idl_.definitions[i].kind;
            // Constants and programs are left out because reorder() places them itself.
            if (state[i] == fresh && k != Definition::Const && k != Definition::Program)
                visit(i);
        }
        return order;
    }

    // ---- 16-bit limits ----

    void limit_error(const Declaration &d, const std::string &what, int64_t bytes) {
        // Points at the written size when there is one, otherwise at the declaration.
        diag_.error(d.size ? d.size->where : d.where,
                    what + " '" + d.name + "' takes " + std::to_string(bytes) +
                        " bytes; the 16-bit data model allows at most 65535");
    }

    void check_size(Declaration &d) {
        switch (d.shape) {
        case Shape::FixedArray: {
            int64_t element = model_->layout(d.type).size;
            int64_t bytes = element * d.bound;
            // For elements of 8 bytes, 8191 take 65528 bytes and fit, while 8192 take 65536 and do
            // not. The separate test of the count still holds when the element size is 0 and the
            // product says nothing.
            if (d.bound > kUint16Max || bytes > kMaxBytes)
                limit_error(d, "fixed array", std::min(bytes, kHugeSize));
            break;
        }
        case Shape::VarArray: {
            // At least 1, because the division below would fail for an element of size 0.
            int64_t element = std::max<int64_t>(model_->layout(d.type).size, 1);
            if (d.bound < 0)
                d.bound = kMaxBytes / element;
            else if (d.bound > kUint16Max || element * d.bound > kMaxBytes)
                limit_error(d, "variable array of at most " + std::to_string(d.bound) + " elements",
                            std::min(element * d.bound, kHugeSize));
            break;
        }
        case Shape::FixedOpaque:
            if (d.bound > kMaxBytes)
                limit_error(d, "fixed opaque", d.bound);
            break;
        case Shape::VarOpaque:
        case Shape::String:
            if (d.bound < 0)
                d.bound = kMaxBytes;
            else if (d.bound > kMaxBytes)
                limit_error(d, d.shape == Shape::String ? "string" : "opaque", d.bound);
            break;
        default:
            break;
        }
    }

    // Every part within the limits first; a struct or union as a whole only when its
    // parts were.
    void check_sizes() {
        std::set<std::string> oversized_parts;
        for (Definition &def : idl_.definitions) {
            // check_size() returns nothing; a longer list of diagnostics after the calls shows
            // that one of this definition's parts was refused.
            std::size_t before = diag_.entries.size();
            if (def.kind == Definition::Typedef)
                check_size(def.body);
            for (Declaration &f : def.fields)
                check_size(f);
            if (def.kind == Definition::Union) {
                for (UnionCase &c : def.cases)
                    check_size(c.arm);
                if (def.fallback)
                    check_size(*def.fallback);
            }
            if (diag_.entries.size() != before)
                oversized_parts.insert(def.name);
        }
        for (Definition &def : idl_.definitions) {
            if (def.kind != Definition::Struct && def.kind != Definition::Union)
                continue;
            // The parts have been reported already, and the total would only repeat the same
            // error.
            if (oversized_parts.count(def.name))
                continue;
            // The model measures a TypeSpec, not a Definition, so the struct or union is asked for
            // by its name.
            TypeSpec self;
            self.base = Base::Named;
            self.name = def.name;
            int64_t bytes = model_->layout(self).size;
            if (bytes > kMaxBytes)
                diag_.error(def.where,
                            std::string(def.kind == Definition::Struct ? "struct" : "union") +
                                " '" + def.name + "' takes " + std::to_string(bytes) +
                                " bytes; the 16-bit data model allows at most 65535");
        }
    }

    // ---- Programs ----

    std::optional<int64_t> number(const Value &v, const char *what) {
        auto n = evaluate(v);
        // Narrower than the range for constants: a const of -1 is valid in itself but cannot
        // number a program, version or procedure.
        if (n && (*n < 0 || *n > kUint32Max)) {
            diag_.error(v.where, std::string(what) + " " + std::to_string(*n) +
                                     " is not a 32-bit unsigned number");
            return std::nullopt;
        }
        return n;
    }

    void check_procedure_type(const TypeSpec &t) {
        // void is a valid result or argument list and names no type.
        if (t.base != Base::Void)
            known_type(t);
    }

    // Numbers are unique among the programs, among a program's versions and among a
    // version's procedures; true when the number is good and new.
    template <typename Part>
    bool claim_number(std::map<int64_t, const Part *> &taken, const Value &v, const char *what,
                      const Part &part) {
        // The caller chooses the scope through the map it passes: one for all programs, a new one
        // for each program's versions, a new one for each version's procedures.
        auto n = number(v, what);
        if (!n)
            return false;
        // taken keeps the address of the part for the message, so the definitions must not move
        // while the map is in use.
        auto [it, added] = taken.emplace(*n, &part);
        if (!added)
            diag_.error(v.where, std::string(what) + " " + std::to_string(*n) +
                                     " is already used by '" + it->second->name + "' at " +
                                     at(it->second->where));
        return added;
    }

    // The C functions named after lower-cased program and procedure names must differ.
    void claim_function(const std::string &function, const std::string &owner, Location where) {
        // functions_ spans the whole interface. Get and GET are different names to declare(), but
        // in two programs with version 2 both would give get_2, which is reported here.
        auto [it, added] = functions_.emplace(function, std::make_pair(owner, where));
        if (!added)
            diag_.error(where, "'" + owner + "' makes the C function '" + function + "', as '" +
                                   it->second.first + "' at " + at(it->second.second) + " does");
    }

    // A procedure name in several versions of a program stands for one number (the
    // header defines it once).
    void
    check_same_number(std::map<std::string, std::pair<const Procedure *, const Version *>> &first,
                      const Procedure &p, const Version &v) {
        // The first use stays in the map, so each later version is compared with that one and not
        // with its immediate predecessor.
        auto [it, added] = first.emplace(p.name, std::make_pair(&p, &v));
        if (added || it->second.second == &v)
            return; // twice in one version is a duplicate name, reported as such
        const Procedure *earlier = it->second.first;
        auto here = evaluate(p.number);
        auto there = evaluate(earlier->number);
        // Compared by value, so a literal 3 in one version agrees with a constant equal to 3 in
        // another.
        if (here && there && *here != *there)
            diag_.error(p.number.where, "procedure '" + p.name + "' is number " +
                                            std::to_string(*here) + " in version '" + v.name +
                                            "' but number " + std::to_string(*there) + " at " +
                                            at(earlier->where) +
                                            "; a name used in several versions keeps its number");
    }

    void check_programs() {
        std::map<int64_t, const Definition *> programs;
        for (Definition &def : idl_.definitions) {
            if (def.kind != Definition::Program)
                continue;
            claim_number(programs, def.number, "program number", def);
            // Starts anew for each program, since a procedure name may come back only within the
            // program that defined it.
            std::map<std::string, std::pair<const Procedure *, const Version *>> first_of_name;
            std::map<int64_t, const Version *> versions;
            for (Version &v : def.versions) {
                bool new_version = claim_number(versions, v.number, "version number", v);
                std::string suffix(1, '_');
                // Version 2 gives _2, so procedure GET becomes get_2 and program CALC gets
                // calc_2_dispatch. The number comes from quiet_value(), which adds no diagnostic.
                suffix += std::to_string(quiet_value(v.number));
                // A repeated version number would produce the same dispatch function again; it was
                // reported as a number, so the function is not claimed a second time.
                if (new_version)
                    claim_function(lower(def.name) + suffix + "_dispatch", def.name, def.where);
                std::map<int64_t, const Procedure *> procedures;
                for (Procedure &p : v.procedures) {
                    check_procedure_type(p.result);
                    for (const TypeSpec &a : p.args)
                        check_procedure_type(a);
                    claim_number(procedures, p.number, "procedure number", p);
                    claim_function(lower(p.name) + suffix, p.name, p.where);
                    check_same_number(first_of_name, p, v);
                }
            }
        }
    }

    // Constants first, then the types in an order C accepts, then the programs.
    void reorder(const std::vector<std::size_t> &type_order) {
        // The definitions are copied, because the indices in type_order refer to the old vector
        // until the last line. Within constants and within programs the written order is kept.
        std::vector<Definition> sorted;
        for (Definition &def : idl_.definitions)
            if (def.kind == Definition::Const)
                sorted.push_back(def);
        for (std::size_t i : type_order)
            sorted.push_back(idl_.definitions[i]);
        for (Definition &def : idl_.definitions)
            if (def.kind == Definition::Program)
                sorted.push_back(def);
        idl_.definitions = std::move(sorted);
    }

    Interface &idl_;
    Diagnostics &diag_;
    // Names for which evaluate() and known_type() hold back the unknown-name error.
    std::set<std::string> broken_;
    // The first accepted definition of each name, with its place and kind.
    std::map<std::string, Name> names_;
    // Values found so far; resolve_constants() also copies them to idl_.constants.
    std::map<std::string, int64_t> constants_;
    std::map<std::string, Value *> pending_;
    std::set<std::string> evaluating_;
    // Names that were followed without finding a value, kept so that the cause is reported once.
    std::set<std::string> failed_;
    // For each generated function name, the program or procedure that claimed it first and where.
    std::map<std::string, std::pair<std::string, Location>> functions_;
    // Points to the local model in run() and is null outside the passes that use it, so
    // known_type(), needs() and check_size() may be called only in between.
    const Model *model_ = nullptr;
    // Set by order_types() and read by run() to decide whether sizes can be measured.
    bool cyclic_ = false;
};

} // namespace

// Changes idl even when errors are found: bounds are filled in, argument structs added and
// definitions sorted. Whether it passed is to be seen from diag, as nothing is returned.
void check(Interface &idl, Diagnostics &diag, const std::vector<std::string> &broken) {
    Checker(idl, diag, broken).run();
}

} // namespace corvus_idl
