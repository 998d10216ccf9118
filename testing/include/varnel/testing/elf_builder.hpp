#pragma once
// Builds little-endian ELF32 objects in memory for tests: sections (also
// compressed ones), a symbol table with optional extended section indices,
// REL and RELA relocation sections and program headers. The output is
// deliberately unchecked, so tests can describe broken objects too, and
// `put_u16`/`put_u32` patch single fields afterwards.

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::testing::elf {

using Bytes = std::vector<std::byte>;

Bytes bytes(std::string_view text);
Bytes bytes(std::initializer_list<std::uint8_t> values);
Bytes words(std::initializer_list<std::uint32_t> values);  // little-endian 32-bit words

void put_u16(Bytes& image, std::size_t offset, std::uint16_t value);
void put_u32(Bytes& image, std::size_t offset, std::uint32_t value);
std::uint32_t get_u32(const Bytes& image, std::size_t offset);
// The file offset of section `index`'s header in an object, for patching it.
inline std::size_t section_header(const Bytes& image, std::size_t index) {
    return get_u32(image, offsetof(Elf32_Ehdr, e_shoff)) + index * sizeof(Elf32_Shdr);
}

inline constexpr std::uint16_t kColossus = 0xF8;

struct SectionFields {
    std::string name{};
    std::uint32_t type = SHT_PROGBITS;
    std::uint32_t flags = 0;
    std::uint32_t addralign = 1;
    Bytes data{};                         // file bytes before any compression
    std::optional<std::uint32_t> size{};  // sh_size instead of the data's length
    std::optional<std::uint32_t> link{};  // REL/RELA sections default to the symbol table
    std::uint32_t info = 0;
    std::uint32_t entsize = 0;
    bool compress = false;  // zlib with an ELF compression header, SHF_COMPRESSED set
};

struct SymbolFields {
    std::string name{};
    std::uint32_t value = 0;
    std::uint32_t size = 0;
    std::uint8_t type = STT_NOTYPE;
    std::uint8_t bind = STB_GLOBAL;
    std::uint16_t shndx = SHN_UNDEF;
    // With a value, st_shndx is SHN_XINDEX and the index goes to the
    // extended section index table.
    std::optional<std::uint32_t> extended_index{};
    std::optional<std::uint32_t> name_offset{};  // st_name instead of the name's offset
};

struct RelocationFields {
    std::uint32_t offset = 0;
    std::uint32_t symbol = 0;
    std::uint8_t type = 0;
    std::int32_t addend = 0;
};

struct SegmentFields {
    std::uint32_t type = PT_LOAD;
    std::uint32_t vaddr = 0;
    std::uint32_t memsz = 0;
    Bytes data{};                           // file bytes
    std::optional<std::uint32_t> offset{};  // p_offset instead of where the data lands
    std::optional<std::uint32_t> filesz{};  // p_filesz instead of the data's length
    std::uint32_t flags = PF_R | PF_W | PF_X;
};

class ElfBuilder {
public:
    ElfBuilder& machine(std::uint16_t value);
    ElfBuilder& object_type(std::uint16_t value);
    ElfBuilder& entry(std::uint32_t value);

    // Each returns the new section's header index (the null section is 0).
    std::uint16_t section(SectionFields fields);
    std::uint16_t text(std::string name, Bytes data, std::uint32_t align = 4);
    std::uint16_t data(std::string name, Bytes data, std::uint32_t align = 4);
    std::uint16_t rodata(std::string name, Bytes data, std::uint32_t align = 4);
    std::uint16_t bss(std::string name, std::uint32_t size, std::uint32_t align = 4);
    // A REL or RELA section named ".rel"/".rela" + the target's name.
    std::uint16_t relocations(std::uint16_t target, std::vector<RelocationFields> entries, bool rela = true);

    // Each returns the new symbol's index (the null symbol is 0).
    std::uint32_t symbol(SymbolFields fields);
    std::uint32_t function(std::string name, std::uint16_t section, std::uint32_t value = 0,
                           std::uint8_t bind = STB_GLOBAL);
    std::uint32_t object(std::string name, std::uint16_t section, std::uint32_t value = 0,
                         std::uint8_t bind = STB_GLOBAL);
    std::uint32_t undefined(std::string name);
    std::uint32_t absolute(std::string name, std::uint32_t value, std::uint8_t bind = STB_GLOBAL);
    std::uint32_t section_symbol(std::uint16_t section);

    void segment(SegmentFields fields);

    // Header indices of the sections that build() appends after the
    // caller's ones (the symbol table only when there are symbols or
    // relocation sections).
    std::uint16_t symtab_index() const;
    std::uint16_t shstrtab_index() const;

    Bytes build() const;

private:
    bool has_symtab() const;
    bool has_extended() const;

    std::uint16_t machine_ = kColossus;
    std::uint16_t type_ = ET_REL;
    std::uint32_t entry_ = 0;
    std::vector<SectionFields> sections_;
    std::vector<SymbolFields> symbols_;
    std::vector<SegmentFields> segments_;
};

}  // namespace varnel::testing::elf
