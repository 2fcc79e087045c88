// What the checker and the writers ask about the types of a checked interface: what a
// name stands for, the C layout of a type on this host, and whether a type is made of
// fixed-size scalars only (so its filter can move it through one stream window).
#ifndef CORVUS_IDL_MODEL_H
#define CORVUS_IDL_MODEL_H

#include "idl.h"

#include <map>
#include <string>

namespace corvus_idl {

// The one kind of XDR unit a flat type is made of, when all its units are of one kind:
// the kinds the library's array kernels move (xdr_kernels.h), each with the library
// filter that stands for it.
enum class UnitKind { none, word32, signed16, unsigned16, boolean };

struct Layout {
    int64_t size = 0;
    int64_t align = 1;
};

// Sizes beyond this are kept at it, so that sums and products cannot overflow.
inline constexpr int64_t kHugeSize = int64_t{1} << 40;

class Model {
  public:
    explicit Model(const Interface &idl);

    // The definition of a type name (typedef, enum, struct, union), or null.
    const Definition *type(const std::string &name) const;

    // The C layout of a type or declaration (the type graph must have no cycles).
    Layout layout(const TypeSpec &ts) const;
    Layout layout(const Declaration &decl) const;

    // The number of XDR units of a type made only of fixed-size scalars, or 0 when it
    // has a part of variable size or a union.
    int64_t units(const TypeSpec &ts) const;
    int64_t units(const Declaration &decl) const;

    // The kind of every unit of a flat type, or none when it is not flat or mixes kinds
    // (a double's two units are none).
    UnitKind unit_kind(const TypeSpec &ts) const;
    UnitKind unit_kind(const Declaration &decl) const;

    // The type ts after following typedefs of plain declarations ("typedef int age;").
    TypeSpec underlying(const TypeSpec &ts) const;

  private:
    std::map<std::string, const Definition *> types_;
    mutable std::map<std::string, Layout> layouts_;
};

// The C spelling of a type specifier and the name of its filter.
std::string c_type(const TypeSpec &ts);
std::string filter_name(const TypeSpec &ts);

// The library's filter for one unit of a kind ("xdr_long") and the size of its object.
const char *kind_filter(UnitKind kind);
int kind_size(UnitKind kind);

} // namespace corvus_idl

#endif
