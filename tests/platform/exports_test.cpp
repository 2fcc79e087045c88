// The shared library exports exactly the names of the export table, each under its
// version node (CORVUS_1 for the 89 names of the original interface, an added node for
// each added interface; the default version unless the table marks it nondefault),
// family by family, with the right SONAME, and needs nothing but the C library. The ELF
// file is read here directly, so the check needs no tools beside the test.
#include "tests/support/elf_reader.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using corvus::test::read_shared_object;
using corvus::test::SharedObject;
using corvus::test::Symbol;

struct TableEntry {
    std::string name;
    int ordinal;
    std::string family;
    std::string kind; // func, data or thread-data
    bool nondefault;  // exported as name@NODE only
    std::string node; // the version node: CORVUS_1, or the node line above the entry
};

constexpr const char *kVersionNode = "CORVUS_1";

std::vector<TableEntry> read_table(const char *path) {
    std::ifstream in(path);
    std::vector<TableEntry> entries;
    std::string line;
    std::string node = kVersionNode;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first == "node") {
            fields >> node;
            continue;
        }
        TableEntry entry;
        entry.name = first;
        std::string binding;
        fields >> entry.ordinal >> entry.family >> entry.kind >> binding;
        entry.nondefault = binding == "nondefault";
        entry.node = node;
        entries.push_back(entry);
    }
    return entries;
}

std::set<std::string> node_names(const std::vector<TableEntry> &table) {
    std::set<std::string> nodes;
    for (const TableEntry &entry : table)
        nodes.insert(entry.node);
    return nodes;
}

class Exports : public ::testing::Test {
  protected:
    void SetUp() override {
        table = read_table(CORVUS_EXPORT_TABLE);
        ASSERT_FALSE(table.empty()) << "cannot read " << CORVUS_EXPORT_TABLE;
        library = read_shared_object(CORVUS_SHARED_LIBRARY);
        ASSERT_EQ(library.error, "") << CORVUS_SHARED_LIBRARY;
        std::set<std::string> nodes = node_names(table);
        for (const Symbol &symbol : library.exports)
            if (!nodes.count(symbol.name))
                exported[symbol.name] = symbol;
        for (const TableEntry &entry : table)
            if (entry.node == kVersionNode)
                original.push_back(entry);
    }
    std::vector<TableEntry> table;
    std::vector<TableEntry> original; // the entries of CORVUS_1
    SharedObject library;
    std::map<std::string, Symbol> exported; // without the version nodes' own symbols
};

TEST_F(Exports, Corvus1HoldsEightySixFunctionsAndThreeDataWithOrdinalsOneToEightyNine) {
    ASSERT_EQ(original.size(), 89u);
    std::set<int> ordinals;
    std::set<std::string> names;
    int functions = 0, data = 0;
    for (const TableEntry &entry : original) {
        EXPECT_TRUE(ordinals.insert(entry.ordinal).second) << "ordinal twice: " << entry.ordinal;
        EXPECT_TRUE(names.insert(entry.name).second) << "name twice: " << entry.name;
        EXPECT_GE(entry.ordinal, 1) << entry.name;
        EXPECT_LE(entry.ordinal, 89) << entry.name;
        EXPECT_FALSE(entry.family.empty()) << entry.name;
        functions += entry.kind == "func";
        data += entry.kind == "data" || entry.kind == "thread-data";
    }
    EXPECT_EQ(ordinals.size(), 89u);
    EXPECT_EQ(functions, 86);
    EXPECT_EQ(data, 3);
}

TEST_F(Exports, LibraryExportsNothingOutsideTheTable) {
    std::set<std::string> listed;
    for (const TableEntry &entry : table)
        listed.insert(entry.name);
    for (const auto &[name, symbol] : exported)
        EXPECT_TRUE(listed.count(name)) << "exported but not in the table: " << name;
}

// Added interfaces: each name once in the whole table, each added node with ordinals
// of one block of a hundred that no other node uses, past those of CORVUS_1.
TEST_F(Exports, AddedNodesTakeNewNamesWithOrdinalsInABlockOfTheirOwn) {
    std::set<std::string> names;
    std::set<int> ordinals;
    std::map<std::string, std::set<int>> blocks; // node -> ordinal / 100
    for (const TableEntry &entry : table) {
        EXPECT_TRUE(names.insert(entry.name).second) << "name twice: " << entry.name;
        EXPECT_TRUE(ordinals.insert(entry.ordinal).second) << "ordinal twice: " << entry.ordinal;
        if (entry.node == kVersionNode)
            continue;
        EXPECT_GT(entry.ordinal, 99) << entry.name;
        EXPECT_FALSE(entry.family.empty()) << entry.name;
        blocks[entry.node].insert(entry.ordinal / 100);
    }
    std::set<int> used;
    for (const auto &[node, node_blocks] : blocks) {
        EXPECT_EQ(node_blocks.size(), 1u) << node << " spans several blocks of ordinals";
        EXPECT_TRUE(used.insert(*node_blocks.begin()).second)
            << node << " shares its block of ordinals";
    }
}

// The names shared with the C library (the identity queries) are not the default
// version, so that the link editor never binds a program's unversioned reference to them.
TEST_F(Exports, EveryExportIsOfItsNodeAndTheDefaultVersionUnlessMarkedNondefault) {
    EXPECT_FALSE(exported.empty());
    std::map<std::string, const TableEntry *> listed;
    for (const TableEntry &entry : table)
        listed[entry.name] = &entry;
    for (const auto &[name, symbol] : exported) {
        auto it = listed.find(name);
        if (it == listed.end())
            continue; // LibraryExportsNothingOutsideTheTable says so
        const TableEntry &entry = *it->second;
        EXPECT_EQ(symbol.version, entry.node) << name;
        if (entry.nondefault)
            EXPECT_FALSE(symbol.default_version)
                << name << " is not only " << name << "@" << entry.node;
        else
            EXPECT_TRUE(symbol.default_version) << name << " is not " << name << "@@" << entry.node;
    }
}

TEST_F(Exports, OnlyTheIdentityQueriesAreMarkedNondefault) {
    std::set<std::string> marked;
    for (const TableEntry &entry : table)
        if (entry.nondefault)
            marked.insert(entry.name);
    EXPECT_EQ(marked, (std::set<std::string>{"gethostname", "geteuid", "getegid", "getgroups"}));
}

TEST_F(Exports, FunctionsAreFunctionsAndDataIsData) {
    for (const TableEntry &entry : table) {
        auto it = exported.find(entry.name);
        if (it == exported.end())
            continue;
        unsigned expected = entry.kind == "data"          ? STT_OBJECT
                            : entry.kind == "thread-data" ? STT_TLS
                                                          : STT_FUNC;
        EXPECT_EQ(it->second.type, expected) << entry.name << " is listed as " << entry.kind;
    }
}

// Families land one by one; a family is never half there.
TEST_F(Exports, EachFamilyIsWhollyPresentOrWhollyAbsent) {
    std::map<std::string, std::vector<std::string>> present, missing;
    for (const TableEntry &entry : table)
        (exported.count(entry.name) ? present : missing)[entry.family].push_back(entry.name);
    for (const auto &[family, names] : present) {
        auto gap = missing.find(family);
        if (gap == missing.end())
            continue;
        std::string absent;
        for (const std::string &name : gap->second)
            absent += " " + name;
        ADD_FAILURE() << "family " << family << " is partly exported; missing:" << absent;
    }
}

// The families that have landed; each later family joins this list when it does. Once
// all of them are here, the library exports exactly the 89 names of the table.
TEST_F(Exports, EveryLandedFamilyIsExportedWhole) {
    const std::set<std::string> landed = {
        "xdr_scalar",  "xdr_opaque",  "xdr_array",   "xdrmem",    "xdrrec",    "xdrstdio",
        "rpc_prot",    "rpc_callmsg", "clnt_perror", "auth_none", "auth_unix", "identity",
        "svc_auth",    "pmap_prot",   "svc",         "svc_raw",   "clnt_raw",  "svc_udp",
        "svc_simple",  "svc_tcp",     "clnt_udp",    "pmap_clnt", "clnt_tcp",  "pmap_getmaps",
        "pmap_rmt",    "clnt_simple", "rpcb_prot",   "rpcb_addr", "rpcb_clnt", "tls_hook",
        "svc_control",
    };
    std::set<std::string> families;
    for (const TableEntry &entry : table) {
        families.insert(entry.family);
        if (landed.count(entry.family)) {
            EXPECT_TRUE(exported.count(entry.name))
                << entry.name << " of family " << entry.family << " is not exported";
        }
    }
    for (const std::string &family : landed)
        EXPECT_TRUE(families.count(family)) << "no family " << family << " in the table";
    if (landed.size() == families.size()) {
        EXPECT_EQ(exported.size(), table.size());
    }
}

// Each added node succeeds the one before it in the table, as the library defines it.
TEST_F(Exports, EachAddedNodeSucceedsTheOneBeforeIt) {
    std::vector<std::string> order;
    for (const TableEntry &entry : table)
        if (order.empty() || order.back() != entry.node)
            order.push_back(entry.node);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(library.version_parents.count(order[0]), 0u) << order[0] << " succeeds nothing";
    for (size_t i = 1; i < order.size(); ++i) {
        auto parent = library.version_parents.find(order[i]);
        ASSERT_NE(parent, library.version_parents.end()) << order[i] << " succeeds nothing";
        EXPECT_EQ(parent->second, order[i - 1]) << order[i];
    }
}

TEST_F(Exports, SonameCarriesTheInterfaceVersion) {
    EXPECT_EQ(library.soname, "libcorvus.so.1");
}

// "libstdc++.so.6" -> "libstdc++".
std::string library_stem(const std::string &file) {
    return file.substr(0, file.find(".so"));
}

// A C program that loads the library loads no C++ run time (libstdc++, libgcc_s) and no
// mathematics library with it: only the C library, and the system libraries the build
// found the C library lacks (the real-time library for shm_open on older systems).
TEST_F(Exports, NeedsOnlyTheCLibraryAtRunTime) {
    std::set<std::string> allowed = {"libc"};
    std::istringstream system_libraries(CORVUS_SYSTEM_LIBRARIES);
    for (std::string name; std::getline(system_libraries, name, ';');)
        allowed.insert("lib" + name);
#ifdef CORVUS_SANITIZED
    allowed.insert({"libasan", "libubsan"});
#endif
    std::set<std::string> needed;
    for (const std::string &file : library.needed)
        needed.insert(library_stem(file));
    EXPECT_TRUE(needed.count("libc"));
    for (const std::string &name : needed)
        EXPECT_TRUE(allowed.count(name)) << "libcorvus.so needs " << name;
}

} // namespace
