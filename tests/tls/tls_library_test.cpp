// libcorvus-tls is a library of its own: it exports exactly the names of its table, in
// its version node, under its own SONAME, and needs only the C library, libcorvus and
// OpenSSL's two libraries; libcorvus itself needs none of OpenSSL.
#include "tests/support/elf_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace corvus::test {
namespace {

// name -> node, from a table of "name ordinal family kind" lines, in the library's first
// node up to the first "node NAME" line.
std::map<std::string, std::string> table_names(const char *path) {
    std::ifstream in(path);
    std::map<std::string, std::string> names;
    std::string line, node = "CORVUS_TLS_1";
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first;
        if (!(fields >> first) || first[0] == '#')
            continue;
        if (first == "node")
            fields >> node;
        else
            names[first] = node;
    }
    return names;
}

std::string library_stem(const std::string &file) {
    return file.substr(0, file.find(".so"));
}

TEST(TlsLibrary, ExportsTheNamesOfItsTableInItsNodeAsTheirDefaultVersion) {
    std::map<std::string, std::string> listed = table_names(CORVUS_TLS_EXPORT_TABLE);
    ASSERT_FALSE(listed.empty()) << CORVUS_TLS_EXPORT_TABLE;
    SharedObject library = read_shared_object(CORVUS_TLS_SHARED_LIBRARY);
    ASSERT_EQ(library.error, "") << CORVUS_TLS_SHARED_LIBRARY;
    std::set<std::string> nodes;
    for (const auto &[name, node] : listed)
        nodes.insert(node);
    std::set<std::string> exported;
    for (const Symbol &symbol : library.exports) {
        if (nodes.count(symbol.name))
            continue; // the node's own symbol
        exported.insert(symbol.name);
        auto it = listed.find(symbol.name);
        ASSERT_NE(it, listed.end()) << "exported but not in the table: " << symbol.name;
        EXPECT_EQ(symbol.version, it->second) << symbol.name;
        EXPECT_TRUE(symbol.default_version) << symbol.name;
    }
    for (const auto &[name, node] : listed)
        EXPECT_TRUE(exported.count(name)) << name << " is in the table but not exported";
}

TEST(TlsLibrary, HasItsOwnSonameAndNeedsOnlyTheCLibraryCorvusAndOpenssl) {
    SharedObject library = read_shared_object(CORVUS_TLS_SHARED_LIBRARY);
    ASSERT_EQ(library.error, "");
    EXPECT_EQ(library.soname, "libcorvus-tls.so.1");
    std::set<std::string> allowed = {"libc", "libcorvus", "libssl", "libcrypto"};
#ifdef CORVUS_SANITIZED
    allowed.insert({"libasan", "libubsan"});
#endif
    std::set<std::string> needed;
    for (const std::string &file : library.needed)
        needed.insert(library_stem(file));
    for (const std::string &name : needed)
        EXPECT_TRUE(allowed.count(name)) << "libcorvus-tls.so needs " << name;
}

TEST(TlsLibrary, TheCoreLibraryNeedsNoneOfOpenssl) {
    SharedObject core = read_shared_object(CORVUS_SHARED_LIBRARY);
    ASSERT_EQ(core.error, "");
    for (const std::string &file : core.needed) {
        EXPECT_NE(library_stem(file), "libssl");
        EXPECT_NE(library_stem(file), "libcrypto");
    }
}

} // namespace
} // namespace corvus::test
