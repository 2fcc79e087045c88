// The names generated code cannot use because the library's header declares them.
#ifndef CORVUS_IDL_LIBRARY_NAMES_H
#define CORVUS_IDL_LIBRARY_NAMES_H

#include <string>

namespace corvus_idl {

bool is_library_name(const std::string &name);

} // namespace corvus_idl

#endif
