// The shared library exports exactly the names of the export table, each under the
// version node CORVUS_1, family by family, with the right SONAME. The ELF file is read
// here directly, so the check needs no tools beside the test.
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

struct TableEntry {
    std::string name;
    int ordinal;
    std::string family;
    std::string kind; // func, data or thread-data
};

std::vector<TableEntry> read_table(const char *path) {
    std::ifstream in(path);
    std::vector<TableEntry> entries;
    std::string line;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        std::istringstream fields(line);
        TableEntry entry;
        fields >> entry.name >> entry.ordinal >> entry.family >> entry.kind;
        entries.push_back(entry);
    }
    return entries;
}

struct Symbol {
    std::string name;
    std::string version;  // empty when unversioned
    bool default_version; // name@@version rather than name@version
    unsigned type;        // STT_FUNC, STT_OBJECT, ...
};

struct SharedObject {
    std::vector<Symbol> exports; // defined global or weak dynamic symbols
    std::string soname;
    std::string error;
};

// A reader of the few 64-bit little-endian ELF parts the checks need, bounds checked.
class ElfFile {
  public:
    explicit ElfFile(std::vector<char> bytes) : bytes_(std::move(bytes)) {}

    template <typename T>
    bool read(uint64_t offset, T *out) const {
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T))
            return false;
        std::memcpy(out, bytes_.data() + offset, sizeof(T));
        return true;
    }

    std::string string_at(const Elf64_Shdr &table, uint64_t index) const {
        uint64_t offset = table.sh_offset + index;
        if (index >= table.sh_size || offset >= bytes_.size())
            return "";
        const char *start = bytes_.data() + offset;
        size_t limit = std::min<uint64_t>(table.sh_size - index, bytes_.size() - offset);
        return std::string(start, strnlen(start, limit));
    }

    size_t size() const { return bytes_.size(); }

  private:
    std::vector<char> bytes_;
};

// Version indexes to names, from the version definitions.
std::map<uint16_t, std::string> version_names(const ElfFile &elf, const Elf64_Shdr &verdef,
                                              const Elf64_Shdr &strings) {
    std::map<uint16_t, std::string> names;
    uint64_t offset = verdef.sh_offset;
    for (uint64_t i = 0; i < verdef.sh_info; ++i) {
        Elf64_Verdef definition;
        Elf64_Verdaux aux;
        if (!elf.read(offset, &definition) || !elf.read(offset + definition.vd_aux, &aux))
            break;
        names[definition.vd_ndx] = elf.string_at(strings, aux.vda_name);
        if (definition.vd_next == 0)
            break;
        offset += definition.vd_next;
    }
    return names;
}

SharedObject read_shared_object(const char *path) {
    SharedObject result;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        result.error = std::string("cannot open ") + path;
        return result;
    }
    ElfFile elf{std::vector<char>(std::istreambuf_iterator<char>(in), {})};
    Elf64_Ehdr header;
    if (!elf.read(0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        result.error = "not a 64-bit little-endian ELF file";
        return result;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    for (size_t i = 0; i < sections.size(); ++i)
        if (!elf.read(header.e_shoff + i * sizeof(Elf64_Shdr), &sections[i])) {
            result.error = "section headers out of the file";
            return result;
        }
    const Elf64_Shdr *dynsym = nullptr, *versym = nullptr, *verdef = nullptr, *dynamic = nullptr;
    for (const Elf64_Shdr &section : sections) {
        if (section.sh_type == SHT_DYNSYM)
            dynsym = &section;
        else if (section.sh_type == SHT_GNU_versym)
            versym = &section;
        else if (section.sh_type == SHT_GNU_verdef)
            verdef = &section;
        else if (section.sh_type == SHT_DYNAMIC)
            dynamic = &section;
    }
    if (!dynsym || dynsym->sh_link >= sections.size()) {
        result.error = "no dynamic symbol table";
        return result;
    }
    const Elf64_Shdr &dynstr = sections[dynsym->sh_link];
    std::map<uint16_t, std::string> versions;
    if (verdef && verdef->sh_link < sections.size())
        versions = version_names(elf, *verdef, sections[verdef->sh_link]);

    size_t count = dynsym->sh_size / sizeof(Elf64_Sym);
    for (size_t i = 1; i < count; ++i) {
        Elf64_Sym symbol;
        if (!elf.read(dynsym->sh_offset + i * sizeof(Elf64_Sym), &symbol))
            break;
        unsigned binding = ELF64_ST_BIND(symbol.st_info);
        if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK))
            continue;
        Symbol entry{elf.string_at(dynstr, symbol.st_name), "", false,
                     ELF64_ST_TYPE(symbol.st_info)};
        uint16_t index = 0;
        if (versym && elf.read(versym->sh_offset + i * sizeof(uint16_t), &index)) {
            auto it = versions.find(static_cast<uint16_t>(index & 0x7fff));
            if (it != versions.end() && (index & 0x7fff) > 1)
                entry.version = it->second;
            entry.default_version = (index & 0x8000) == 0;
        }
        result.exports.push_back(entry);
    }

    if (dynamic && dynamic->sh_link < sections.size()) {
        size_t entries = dynamic->sh_size / sizeof(Elf64_Dyn);
        for (size_t i = 0; i < entries; ++i) {
            Elf64_Dyn tag;
            if (!elf.read(dynamic->sh_offset + i * sizeof(Elf64_Dyn), &tag) || tag.d_tag == DT_NULL)
                break;
            if (tag.d_tag == DT_SONAME)
                result.soname = elf.string_at(sections[dynamic->sh_link], tag.d_un.d_val);
        }
    }
    return result;
}

constexpr const char *kVersionNode = "CORVUS_1";

class Exports : public ::testing::Test {
  protected:
    void SetUp() override {
        table = read_table(CORVUS_EXPORT_TABLE);
        ASSERT_FALSE(table.empty()) << "cannot read " << CORVUS_EXPORT_TABLE;
        library = read_shared_object(CORVUS_SHARED_LIBRARY);
        ASSERT_EQ(library.error, "") << CORVUS_SHARED_LIBRARY;
        for (const Symbol &symbol : library.exports)
            if (symbol.name != kVersionNode)
                exported[symbol.name] = symbol;
    }
    std::vector<TableEntry> table;
    SharedObject library;
    std::map<std::string, Symbol> exported; // without the version node's own symbol
};

TEST_F(Exports, TableHoldsEightySixFunctionsAndThreeDataWithOrdinalsOneToEightyNine) {
    ASSERT_EQ(table.size(), 89u);
    std::set<int> ordinals;
    std::set<std::string> names;
    int functions = 0, data = 0;
    for (const TableEntry &entry : table) {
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

TEST_F(Exports, EveryExportIsTheDefaultVersionOfCorvus1) {
    EXPECT_FALSE(exported.empty());
    for (const auto &[name, symbol] : exported) {
        EXPECT_EQ(symbol.version, kVersionNode) << name;
        EXPECT_TRUE(symbol.default_version) << name << " is not " << name << "@@" << kVersionNode;
    }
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
        "xdr_scalar", "xdr_opaque",  "xdr_array",   "xdrmem",    "xdrrec",    "xdrstdio",
        "rpc_prot",   "rpc_callmsg", "clnt_perror", "auth_none", "auth_unix", "identity",
        "svc_auth",   "pmap_prot",   "svc",         "svc_raw",   "clnt_raw",  "svc_udp",
        "svc_simple", "svc_tcp",     "clnt_udp",    "pmap_clnt", "clnt_tcp",  "pmap_getmaps",
        "pmap_rmt",   "clnt_simple",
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

TEST_F(Exports, SonameCarriesTheInterfaceVersion) {
    EXPECT_EQ(library.soname, "libcorvus.so.1");
}

} // namespace
