/*
 * Answers questions about the types of an interface by walking its definitions: C size and
 * alignment, number and kind of XDR units, and the C and filter names to write. The constructor
 * indexes the type definitions by name, and the queries then recurse between two overloads, one
 * for a type specifier and one for a declaration, until they reach a base type or a shape that
 * settles the answer. Layouts of named types are remembered, so a Model describes the definitions
 * as they were when first asked. It holds pointers into the interface, which must outlive it and
 * keep its definitions in place.
 */
#include "model.h"

#include <algorithm>

namespace corvus_idl {
namespace {

int64_t capped(int64_t n) {
    return std::min(n, kHugeSize);
}

// Rounds n up to a multiple of align, which must be at least 1: 5 with align 4 gives (5 + 3) / 4 *
// 4 = 8, and 8 stays 8.
int64_t round_up(int64_t n, int64_t align) {
    return (n + align - 1) / align * align;
}

// The C types the header uses for counted data: a 16-bit count and a pointer.
constexpr Layout kCountedLayout{16, 8};
// Strings and optional data are a bare pointer. Both layouts assume a host with 8-byte pointers;
// in the counted one the pointer's alignment puts 6 bytes of padding after the 2-byte count.
constexpr Layout kPointerLayout{8, 8};

} // namespace

// Stores addresses of elements of idl.definitions, so that vector must not grow or be reordered
// while the Model is in use. emplace keeps the first definition when a name occurs twice.
Model::Model(const Interface &idl) {
    for (const Definition &def : idl.definitions)
        if (def.kind != Definition::Const && def.kind != Definition::Program)
            types_.emplace(def.name, &def);
}

const Definition *Model::type(const std::string &name) const {
    auto it = types_.find(name);
    return it == types_.end() ? nullptr : it->second;
}

// Stops at the first name that is not a plain typedef, so a typedef of an array or a pointer is
// returned under its own name. The hop limit ends the loop when typedefs refer to each other in a
// circle.
TypeSpec Model::underlying(const TypeSpec &ts) const {
    TypeSpec t = ts;
    for (int hops = 0; t.base == Base::Named && hops < 64; ++hops) {
        const Definition *def = type(t.name);
        if (def == nullptr || def->kind != Definition::Typedef || def->body.shape != Shape::Plain)
            break;
        t = def->body.type;
    }
    return t;
}

Layout Model::layout(const TypeSpec &ts) const {
    switch (ts.base) {
    case Base::Int:
    case Base::UInt:
    case Base::Short:
    case Base::UShort:
    case Base::Bool:
        return {2, 2};
    case Base::Long:
    case Base::ULong:
    case Base::Float:
        return {4, 4};
    case Base::Double:
        return {8, 8};
    case Base::Void:
        return {0, 1};
    case Base::Named:
        break;
    }
    // A named type is worked out once. A change to its definition or to a bound after that is not
    // seen.
    if (auto it = layouts_.find(ts.name); it != layouts_.end())
        return it->second;
    const Definition *def = type(ts.name);
    Layout result{0, 1};
    if (def == nullptr)
        return result;
    switch (def->kind) {
    case Definition::Enum:
        result = {2, 2};
        break;
    case Definition::Typedef:
        result = layout(def->body);
        break;
    case Definition::Struct:
        for (const Declaration &field : def->fields) {
            Layout f = layout(field);
            // Places fields as C does: for an int, a long and a bool the size goes 2, then 4 + 4 =
            // 8, then 10, and the final rounding to the alignment of 4 makes it 12.
            result.size = capped(round_up(result.size, f.align) + f.size);
            result.align = std::max(result.align, f.align);
        }
        result.size = round_up(result.size, result.align);
        break;
    case Definition::Union: {
        Layout arms{0, 1};
        auto widen = [&](const Declaration &arm) {
            Layout a = layout(arm);
            arms.size = std::max(arms.size, a.size);
            arms.align = std::max(arms.align, a.align);
        };
        for (const UnionCase &c : def->cases)
            widen(c.arm);
        if (def->fallback)
            widen(*def->fallback);
        Layout disc = layout(def->discriminant);
        result.align = std::max(disc.align, arms.align);
        result.size = disc.size;
        // The discriminant is padded to the arms' alignment and the widest arm to its own
        // multiple. With an int discriminant and arms of opaque[5] and long, arms are size 5,
        // align 4, so the result is 4 + 8 = 12. When all arms are void only the discriminant
        // counts.
        if (arms.size > 0)
            result.size = capped(round_up(disc.size, arms.align) + round_up(arms.size, arms.align));
        result.size = round_up(result.size, result.align);
        break;
    }
    case Definition::Const:
    case Definition::Program:
        break;
    }
    layouts_[ts.name] = result;
    return result;
}

Layout Model::layout(const Declaration &decl) const {
    switch (decl.shape) {
    case Shape::Plain:
        return layout(decl.type);
    case Shape::FixedArray: {
        Layout element = layout(decl.type);
        return {capped(element.size * decl.bound), element.align};
    }
    case Shape::VarArray:
    case Shape::VarOpaque:
        // The element type is not looked at here, nor for optional data below. That lets a struct
        // hold a pointer to its own type without endless recursion.
        return kCountedLayout;
    case Shape::Optional:
    case Shape::String:
        return kPointerLayout;
    case Shape::FixedOpaque:
        return {decl.bound, 1};
    case Shape::Void:
        return {0, 1};
    }
    return {0, 1};
}

int64_t Model::units(const TypeSpec &ts) const {
    switch (ts.base) {
    case Base::Int:
    case Base::UInt:
    case Base::Short:
    case Base::UShort:
    case Base::Bool:
    case Base::Long:
    case Base::ULong:
    case Base::Float:
        return 1;
    case Base::Double:
        return 2;
    case Base::Void:
        return 0;
    case Base::Named:
        break;
    }
    const Definition *def = type(ts.name);
    if (def == nullptr)
        return 0;
    switch (def->kind) {
    case Definition::Enum:
        return 1;
    case Definition::Typedef:
        return units(def->body);
    case Definition::Struct: {
        int64_t total = 0;
        for (const Declaration &field : def->fields) {
            int64_t n = units(field);
            // One field without a fixed count makes the whole struct not flat, so 0 must not be
            // added as if it were a size. An int, a double and a long[3] give 1 + 2 + 3 = 6.
            if (n == 0)
                return 0;
            total = capped(total + n);
        }
        return total;
    }
    default:
        return 0;
    }
}

int64_t Model::units(const Declaration &decl) const {
    if (decl.shape == Shape::Plain)
        return units(decl.type);
    if (decl.shape == Shape::FixedArray)
        return capped(units(decl.type) * decl.bound);
    // Opaque data gives 0 even at a fixed size, as do strings, optional data and counted arrays.
    return 0;
}

UnitKind Model::unit_kind(const TypeSpec &ts) const {
    switch (ts.base) {
    case Base::Int:
    case Base::Short:
        return UnitKind::signed16;
    case Base::UInt:
    case Base::UShort:
        return UnitKind::unsigned16;
    case Base::Bool:
        return UnitKind::boolean;
    case Base::Long:
    case Base::ULong:
    case Base::Float:
        return UnitKind::word32;
    case Base::Double:
    case Base::Void:
        return UnitKind::none;
    case Base::Named:
        break;
    }
    const Definition *def = type(ts.name);
    if (def == nullptr)
        return UnitKind::none;
    switch (def->kind) {
    case Definition::Enum:
        return UnitKind::signed16;
    case Definition::Typedef:
        return unit_kind(def->body);
    case Definition::Struct: {
        UnitKind kind = UnitKind::none;
        for (const Declaration &field : def->fields) {
            UnitKind k = unit_kind(field);
            // Here none in kind means that no field has been seen yet; a field that is itself none
            // has already ended the loop. An int and a short[2] give signed16, and adding a long
            // gives none.
            if (k == UnitKind::none || (kind != UnitKind::none && k != kind))
                return UnitKind::none;
            kind = k;
        }
        return kind;
    }
    default:
        return UnitKind::none;
    }
}

UnitKind Model::unit_kind(const Declaration &decl) const {
    // An array of length 0 has no units, so it has no kind either, in step with units() returning
    // 0.
    if (decl.shape == Shape::Plain || (decl.shape == Shape::FixedArray && decl.bound > 0))
        return unit_kind(decl.type);
    return UnitKind::none;
}

// The filter stands for the width and sign of the unit, not for the declared type: a float or
// unsigned long also gets "xdr_long", and a short gets "xdr_int". Rule out none first, as its
// empty string names no filter.
const char *kind_filter(UnitKind kind) {
    switch (kind) {
    case UnitKind::word32:
        return "xdr_long";
    case UnitKind::signed16:
        return "xdr_int";
    case UnitKind::unsigned16:
        return "xdr_u_int";
    case UnitKind::boolean:
        return "xdr_bool";
    case UnitKind::none:
        break;
    }
    return "";
}

int kind_size(UnitKind kind) {
    return kind == UnitKind::word32 ? 4 : 2;
}

std::string c_type(const TypeSpec &ts) {
    switch (ts.base) {
    case Base::Int:
        return "int16_t";
    case Base::UInt:
    case Base::UShort:
        return "uint16_t";
    case Base::Short:
        return "int16_t";
    case Base::Long:
        return "int32_t";
    case Base::ULong:
        return "uint32_t";
    case Base::Bool:
        return "rpc_bool";
    case Base::Float:
        return "float";
    case Base::Double:
        return "double";
    case Base::Void:
        return "void";
    case Base::Named:
        break;
    }
    return ts.name;
}

// Unlike c_type(), this keeps int and short apart although both are int16_t in C. A named type
// "stat" gets "xdr_stat".
std::string filter_name(const TypeSpec &ts) {
    switch (ts.base) {
    case Base::Int:
        return "xdr_int";
    case Base::UInt:
        return "xdr_u_int";
    case Base::Short:
        return "xdr_short";
    case Base::UShort:
        return "xdr_u_short";
    case Base::Long:
        return "xdr_long";
    case Base::ULong:
        return "xdr_u_long";
    case Base::Bool:
        return "xdr_bool";
    case Base::Float:
        return "xdr_float";
    case Base::Double:
        return "xdr_double";
    case Base::Void:
        return "xdr_void";
    case Base::Named:
        break;
    }
    return "xdr_" + ts.name;
}

} // namespace corvus_idl
