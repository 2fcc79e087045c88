/*
 * Loads a whole ELF file into memory and gathers its exported symbols, their versions, its SONAME
 * and its needed libraries. read_shared_object checks the header, finds the four sections it uses
 * by type, then names the versions before it walks the symbols, which look their version up by
 * index. File structures are copied out through ElfFile, which refuses reads past the end. A bad
 * header, unreadable section headers or a missing symbol table set error and end the reading; a
 * table cut short later just yields the entries read so far.
 */
#include "tests/support/elf_reader.h"

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace corvus::test {
namespace {

// A reader of the few 64-bit little-endian ELF parts the checks need, bounds checked.
class ElfFile {
  public:
    explicit ElfFile(std::vector<char> bytes) : bytes_(std::move(bytes)) {}

    // Copies instead of casting a pointer, because an offset in the file need not be aligned for
    // T. On false, out is left untouched.
    template <typename T>
    bool read(uint64_t offset, T *out) const {
        // The offset is compared first so that the subtraction cannot wrap. In a 100-byte file, 8
        // bytes at offset 98 fail because 2 < 8.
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
        // The string stops at its terminator, or at the end of the table or the file, whichever
        // comes first, so a missing terminator cannot lead the scan outside the buffer.
        size_t limit = std::min<uint64_t>(table.sh_size - index, bytes_.size() - offset);
        return std::string(start, strnlen(start, limit));
    }

    size_t size() const { return bytes_.size(); }

  private:
    std::vector<char> bytes_;
};

// Version indexes to names, from the version definitions; each definition's parent (its
// second auxiliary entry), by name, into parents.
std::map<uint16_t, std::string> version_names(const ElfFile &elf, const Elf64_Shdr &verdef,
                                              const Elf64_Shdr &strings,
                                              std::map<std::string, std::string> *parents) {
    std::map<uint16_t, std::string> names;
    // Definitions form a chain of relative offsets: vd_next and vd_aux count from the definition
    // they stand in, vda_next from its auxiliary entry.
    uint64_t offset = verdef.sh_offset;
    // For this section type sh_info holds the number of definitions, which also bounds the walk if
    // the chain loops.
    for (uint64_t i = 0; i < verdef.sh_info; ++i) {
        Elf64_Verdef definition;
        Elf64_Verdaux aux;
        if (!elf.read(offset, &definition) || !elf.read(offset + definition.vd_aux, &aux))
            break;
        std::string name = elf.string_at(strings, aux.vda_name);
        names[definition.vd_ndx] = name;
        Elf64_Verdaux parent;
        // The first auxiliary entry names the version itself, so a parent exists only when there
        // are at least two.
        if (definition.vd_cnt > 1 && aux.vda_next != 0 &&
            elf.read(offset + definition.vd_aux + aux.vda_next, &parent))
            (*parents)[name] = elf.string_at(strings, parent.vda_name);
        if (definition.vd_next == 0)
            break;
        offset += definition.vd_next;
    }
    return names;
}

} // namespace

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
    // With no section headers this stays empty, and the file is then refused for having no dynamic
    // symbol table.
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    for (size_t i = 0; i < sections.size(); ++i)
        if (!elf.read(header.e_shoff + i * sizeof(Elf64_Shdr), &sections[i])) {
            result.error = "section headers out of the file";
            return result;
        }
    // These point into sections, which must not be resized from here on.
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
    // sh_link is the index of the section holding the symbols' names, so it is checked before it
    // is used as a subscript.
    if (!dynsym || dynsym->sh_link >= sections.size()) {
        result.error = "no dynamic symbol table";
        return result;
    }
    const Elf64_Shdr &dynstr = sections[dynsym->sh_link];
    std::map<uint16_t, std::string> versions;
    // Version definitions are optional; without them the map stays empty and symbols are reported
    // with no version name.
    if (verdef && verdef->sh_link < sections.size())
        versions = version_names(elf, *verdef, sections[verdef->sh_link], &result.version_parents);

    size_t count = dynsym->sh_size / sizeof(Elf64_Sym);
    // Entry 0 of an ELF symbol table is a reserved null symbol.
    for (size_t i = 1; i < count; ++i) {
        Elf64_Sym symbol;
        if (!elf.read(dynsym->sh_offset + i * sizeof(Elf64_Sym), &symbol))
            break;
        unsigned binding = ELF64_ST_BIND(symbol.st_info);
        // Undefined symbols are imports, and local ones cannot be linked against, so neither is an
        // export.
        if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK))
            continue;
        Symbol entry{elf.string_at(dynstr, symbol.st_name), "", false,
                     ELF64_ST_TYPE(symbol.st_info)};
        uint16_t index = 0;
        // The version table runs parallel to the symbol table, one 16-bit word per symbol, hence
        // the same i.
        if (versym && elf.read(versym->sh_offset + i * sizeof(uint16_t), &index)) {
            // The low 15 bits are the version index and the top bit marks a hidden, non-default
            // version: 0x8003 is index 3 and not default, 0x0003 is index 3 and default.
            auto it = versions.find(static_cast<uint16_t>(index & 0x7fff));
            // Indexes 0 and 1 are reserved for local and unversioned global symbols. Index 1 can
            // still be in the map, as the library's own base definition, so it is excluded here.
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
            // DT_NULL ends the dynamic table, and entries after it are padding.
            if (!elf.read(dynamic->sh_offset + i * sizeof(Elf64_Dyn), &tag) || tag.d_tag == DT_NULL)
                break;
            // For both tags d_val is an offset into the linked string table, not an address.
            if (tag.d_tag == DT_SONAME)
                result.soname = elf.string_at(sections[dynamic->sh_link], tag.d_un.d_val);
            else if (tag.d_tag == DT_NEEDED)
                result.needed.push_back(elf.string_at(sections[dynamic->sh_link], tag.d_un.d_val));
        }
    }
    return result;
}

} // namespace corvus::test
