// Reads what the linking tests check in an ELF file: its defined dynamic symbols with
// their versions, its SONAME and the libraries it needs. Only the few 64-bit
// little-endian parts these need, bounds checked, so the tests need no tools.
#ifndef CORVUS_TESTS_SUPPORT_ELF_READER_H
#define CORVUS_TESTS_SUPPORT_ELF_READER_H

#include <map>
#include <string>
#include <vector>

namespace corvus::test {

struct Symbol {
    std::string name;
    std::string version;  // empty when unversioned
    bool default_version; // name@@version rather than name@version
    unsigned type;        // STT_FUNC, STT_OBJECT, ...
};

struct SharedObject {
    std::vector<Symbol> exports; // defined global or weak dynamic symbols
    std::string soname;
    std::vector<std::string> needed; // DT_NEEDED entries, in order
    std::string error;
    // The version nodes that inherit another: node name to the parent's name.
    std::map<std::string, std::string> version_parents;
};

// The shared object or program at path; error says why it could not be read.
SharedObject read_shared_object(const char *path);

} // namespace corvus::test

#endif
