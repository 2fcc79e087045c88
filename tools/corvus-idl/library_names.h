// The names generated code cannot use because the library's headers declare them: those
// of <corvus/corvus.h>, which every generated file includes, and those of
// <corvus/svc_control.h>, which the main of --server-main includes.
#ifndef CORVUS_IDL_LIBRARY_NAMES_H
#define CORVUS_IDL_LIBRARY_NAMES_H

#include <string>

namespace corvus_idl {

bool is_library_name(const std::string &name);

// The header that declares the name ("<corvus/corvus.h>", "<corvus/svc_control.h>"), or
// null for a name of neither.
const char *library_header_declaring(const std::string &name);

} // namespace corvus_idl

#endif
