/*
 * Assembles 32-bit ELF images in memory for tests that need well-formed or deliberately odd object
 * files. Callers describe sections, symbols, relocations and segments on ElfBuilder, and each call
 * returns the index the item will have in the finished file. build() then adds a symbol table, its
 * string table, an optional extended-index table and the section name table. It lays out section
 * data, segment data and the section header table, and writes the ELF header and program headers
 * into space kept at the front. The free helpers fill byte vectors with range-checked 16- and
 * 32-bit values.
 */
#include "varnel/testing/elf_builder.hpp"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "ipu/base/bytes.hpp"

namespace varnel::testing::elf {

// Copies the characters only; no terminating NUL is added.
Bytes bytes(std::string_view text) {
    Bytes out(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

Bytes bytes(std::initializer_list<std::uint8_t> values) {
    Bytes out;
    for (auto value : values) out.push_back(std::byte{value});
    return out;
}

// Each value takes 4 bytes, in the order put_u32 stores them.
Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes out(values.size() * 4);
    std::size_t at = 0;
    for (auto value : values) {
        put_u32(out, at, value);
        at += 4;
    }
    return out;
}

void put_u16(Bytes& image, std::size_t offset, std::uint16_t value) {
    // at() throws std::out_of_range when the last byte of the value would fall past the end,
    // before the unchecked store runs.
    image.at(offset + 1);
    ipu::bytes::store_u16(image, offset, value);
}

void put_u32(Bytes& image, std::size_t offset, std::uint32_t value) {
    image.at(offset + 3);
    ipu::bytes::store_u32(image, offset, value);
}

std::uint32_t get_u32(const Bytes& image, std::size_t offset) {
    image.at(offset + 3);
    return ipu::bytes::load_u32(image, offset);
}

ElfBuilder& ElfBuilder::machine(std::uint16_t value) {
    machine_ = value;
    return *this;
}

ElfBuilder& ElfBuilder::object_type(std::uint16_t value) {
    type_ = value;
    return *this;
}

ElfBuilder& ElfBuilder::entry(std::uint32_t value) {
    entry_ = value;
    return *this;
}

// Returns the section's header index. build puts a null header at index 0 and the added sections
// after it in order, so the first section added is 1.
std::uint16_t ElfBuilder::section(SectionFields fields) {
    sections_.push_back(std::move(fields));
    return static_cast<std::uint16_t>(sections_.size());
}

std::uint16_t ElfBuilder::text(std::string name, Bytes data, std::uint32_t align) {
    return section({.name = std::move(name), .flags = SHF_ALLOC | SHF_EXECINSTR, .addralign = align,
                    .data = std::move(data)});
}

std::uint16_t ElfBuilder::data(std::string name, Bytes data, std::uint32_t align) {
    return section({.name = std::move(name), .flags = SHF_ALLOC | SHF_WRITE, .addralign = align,
                    .data = std::move(data)});
}

std::uint16_t ElfBuilder::rodata(std::string name, Bytes data, std::uint32_t align) {
    return section({.name = std::move(name), .flags = SHF_ALLOC, .addralign = align, .data = std::move(data)});
}

// A NOBITS section carries no data. Its size comes from the size field, and build writes no file
// bytes for it.
std::uint16_t ElfBuilder::bss(std::string name, std::uint32_t size, std::uint32_t align) {
    return section({.name = std::move(name), .type = SHT_NOBITS, .flags = SHF_ALLOC | SHF_WRITE,
                    .addralign = align, .size = size});
}

// Packs each entry as offset, info (symbol and type) and, for RELA, the addend, taking 8 or 12
// bytes each. The section is named after its target, so a target named .text gives .rela.text; a
// target index that names no added section leaves just .rel or .rela. No link is set here, so
// build points it at the symbol table.
std::uint16_t ElfBuilder::relocations(std::uint16_t target, std::vector<RelocationFields> entries, bool rela) {
    const std::size_t entry_size = rela ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel);
    Bytes data(entries.size() * entry_size);
    std::size_t at = 0;
    for (const auto& entry : entries) {
        put_u32(data, at, entry.offset);
        put_u32(data, at + 4, ELF32_R_INFO(entry.symbol, entry.type));
        if (rela) put_u32(data, at + 8, static_cast<std::uint32_t>(entry.addend));
        at += entry_size;
    }
    std::string target_name = target >= 1 && target <= sections_.size() ? sections_[target - 1].name : "";
    return section({.name = (rela ? ".rela" : ".rel") + target_name,
                    .type = rela ? std::uint32_t{SHT_RELA} : std::uint32_t{SHT_REL},
                    .flags = SHF_INFO_LINK,
                    .addralign = 4,
                    .data = std::move(data),
                    .info = target,
                    .entsize = static_cast<std::uint32_t>(entry_size)});
}

// Returns the symbol's index in .symtab, which starts with a null symbol at index 0, so the first
// symbol added is 1.
std::uint32_t ElfBuilder::symbol(SymbolFields fields) {
    symbols_.push_back(std::move(fields));
    return static_cast<std::uint32_t>(symbols_.size());
}

std::uint32_t ElfBuilder::function(std::string name, std::uint16_t section, std::uint32_t value, std::uint8_t bind) {
    return symbol({.name = std::move(name), .value = value, .type = STT_FUNC, .bind = bind, .shndx = section});
}

std::uint32_t ElfBuilder::object(std::string name, std::uint16_t section, std::uint32_t value, std::uint8_t bind) {
    return symbol({.name = std::move(name), .value = value, .type = STT_OBJECT, .bind = bind, .shndx = section});
}

std::uint32_t ElfBuilder::undefined(std::string name) { return symbol({.name = std::move(name)}); }

std::uint32_t ElfBuilder::absolute(std::string name, std::uint32_t value, std::uint8_t bind) {
    return symbol({.name = std::move(name), .value = value, .bind = bind, .shndx = SHN_ABS});
}

std::uint32_t ElfBuilder::section_symbol(std::uint16_t section) {
    return symbol({.type = STT_SECTION, .bind = STB_LOCAL, .shndx = section});
}

void ElfBuilder::segment(SegmentFields fields) { segments_.push_back(std::move(fields)); }

// Relocation sections need a symbol table to link to, so one is produced even when no symbols were
// added.
bool ElfBuilder::has_symtab() const {
    if (!symbols_.empty()) return true;
    for (const auto& section : sections_) {
        if (section.type == SHT_REL || section.type == SHT_RELA) return true;
    }
    return false;
}

bool ElfBuilder::has_extended() const {
    for (const auto& symbol : symbols_) {
        if (symbol.extended_index) return true;
    }
    return false;
}

// The symbol table follows the added sections and .strtab follows it. .symtab_shndx comes third
// when any symbol uses an extended index, matching the order in which build appends them.
std::uint16_t ElfBuilder::symtab_index() const {
    if (!has_symtab()) throw std::logic_error("object has no symbol table");
    return static_cast<std::uint16_t>(sections_.size() + 1);
}

std::uint16_t ElfBuilder::shstrtab_index() const {
    // Example: 3 added sections with symbols and no extended index give 3 + 2 + 1 = 6.
    std::size_t extra = has_symtab() ? (has_extended() ? 3 : 2) : 0;
    return static_cast<std::uint16_t>(sections_.size() + extra + 1);
}

namespace {

// Prefixes the zlib stream with an Elf32_Chdr holding the uncompressed size and the given
// alignment. The buffer is sized by compressBound and then cut to the length compress2 reports.
// Throws std::runtime_error when zlib fails.
Bytes compress_section(const Bytes& data, std::uint32_t align) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(sizeof(Elf32_Chdr) + size);
    Elf32_Chdr header{ELFCOMPRESS_ZLIB, static_cast<Elf32_Word>(data.size()), align};
    std::memcpy(out.data(), &header, sizeof header);
    if (compress2(reinterpret_cast<Bytef*>(out.data() + sizeof header), &size,
                  reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()), 6) != Z_OK) {
        throw std::runtime_error("zlib compression failed");
    }
    out.resize(sizeof header + size);
    return out;
}

// Pads with zero bytes. The alignment must not be zero; build only passes values from 4 to 16.
void align_to(Bytes& image, std::size_t alignment) {
    while (image.size() % alignment != 0) image.push_back(std::byte{0});
}

// Appends the object's in-memory bytes unchanged, in the host's byte order and including any
// padding.
template <class T>
void append(Bytes& image, const T& value) {
    const auto* first = reinterpret_cast<const std::byte*>(&value);
    image.insert(image.end(), first, first + sizeof value);
}

// Returns the offset where text starts. Equal strings are stored again rather than shared.
std::uint32_t add_string(Bytes& table, const std::string& text) {
    auto offset = static_cast<std::uint32_t>(table.size());
    for (char c : text) table.push_back(static_cast<std::byte>(c));
    table.push_back(std::byte{0});
    return offset;
}

}  // namespace

Bytes ElfBuilder::build() const {
    // Works on a copy so build stays const and can be called again with the same result.
    std::vector<SectionFields> all = sections_;
    if (has_symtab()) {
        const auto symtab = symtab_index();
        // Each table starts with its null entry: an empty string at offset 0, an all-zero symbol,
        // and 4 zero bytes in the index table so that entry i lines up with symbol i.
        Bytes strtab{std::byte{0}};
        Bytes symtab_data(sizeof(Elf32_Sym), std::byte{0});
        Bytes shndx_data(4, std::byte{0});
        std::uint32_t first_global = 0;
        for (std::size_t i = 0; i < symbols_.size(); ++i) {
            const auto& fields = symbols_[i];
            Elf32_Sym sym{};
            // When name_offset is set, it is written as it stands and nothing is added to the
            // string table. An empty name uses offset 0.
            sym.st_name = fields.name_offset ? *fields.name_offset : (fields.name.empty() ? 0 : add_string(strtab, fields.name));
            sym.st_value = fields.value;
            sym.st_size = fields.size;
            sym.st_info = ELF32_ST_INFO(fields.bind, fields.type);
            // With an extended index, st_shndx holds SHN_XINDEX and the real index goes in the
            // matching entry of .symtab_shndx.
            sym.st_shndx = fields.extended_index ? std::uint16_t{SHN_XINDEX} : fields.shndx;
            append(symtab_data, sym);
            Bytes index(4);
            put_u32(index, 0, fields.extended_index.value_or(0));
            shndx_data.insert(shndx_data.end(), index.begin(), index.end());
            // The symbol table's sh_info becomes the index of the first non-local symbol (i + 1,
            // counting the null entry). Symbols are not reordered, so locals added after a global
            // stay where they are. Locals at 1 and 2 and a global at 3 give 3.
            if (fields.bind != STB_LOCAL && first_global == 0) first_global = static_cast<std::uint32_t>(i + 1);
        }
        // With no non-local symbols, the value is one past the last symbol.
        if (first_global == 0) first_global = static_cast<std::uint32_t>(symbols_.size() + 1);
        for (auto& section : all) {
            // Only relocation sections whose link was not set explicitly are pointed at the symbol
            // table.
            if ((section.type == SHT_REL || section.type == SHT_RELA) && !section.link) section.link = symtab;
        }
        // The link of .symtab is symtab + 1, which is the .strtab pushed right after it. This push
        // order must match symtab_index and shstrtab_index.
        all.push_back({.name = ".symtab", .type = SHT_SYMTAB, .addralign = 4, .data = std::move(symtab_data),
                       .link = symtab + 1, .info = first_global, .entsize = sizeof(Elf32_Sym)});
        all.push_back({.name = ".strtab", .type = SHT_STRTAB, .data = std::move(strtab)});
        // The index table is always built but only emitted when some symbol needs it.
        if (has_extended()) {
            all.push_back({.name = ".symtab_shndx", .type = SHT_SYMTAB_SHNDX, .addralign = 4,
                           .data = std::move(shndx_data), .link = symtab, .entsize = 4});
        }
    }

    Bytes shstrtab{std::byte{0}};
    std::vector<std::uint32_t> names;
    for (const auto& section : all) names.push_back(add_string(shstrtab, section.name));
    // The section name table is added last, so its header index is headers.size() - 1, which
    // e_shstrndx uses below.
    const std::uint32_t shstrtab_name = add_string(shstrtab, ".shstrtab");
    all.push_back({.name = ".shstrtab", .type = SHT_STRTAB, .data = shstrtab});
    names.push_back(shstrtab_name);

    // The ELF header space is zeroed now and filled at the end. Program headers, if any, follow it
    // directly; without segments e_phoff stays 0.
    Bytes image(sizeof(Elf32_Ehdr), std::byte{0});
    const std::size_t phoff = segments_.empty() ? 0 : image.size();
    image.resize(image.size() + segments_.size() * sizeof(Elf32_Phdr));

    // Header 0 is the all-zero null section header.
    std::vector<Elf32_Shdr> headers(1);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& fields = all[i];
        // A compressed section's file bytes are the Chdr plus the zlib data, and sh_size then
        // measures those bytes unless a size is given.
        Bytes file_bytes = fields.compress ? compress_section(fields.data, fields.addralign) : fields.data;
        // The file offset is aligned to addralign only when it is 4 to 16. Any other value, such
        // as 1 or 64, aligns to 4, while sh_addralign still records the given value.
        align_to(image, fields.addralign >= 4 && fields.addralign <= 16 ? fields.addralign : 4);
        Elf32_Shdr header{};
        header.sh_name = names[i];
        header.sh_type = fields.type;
        header.sh_flags = fields.flags | (fields.compress ? SHF_COMPRESSED : 0);
        header.sh_offset = static_cast<Elf32_Off>(image.size());
        // An explicit size overrides the data length. This is how NOBITS sections and deliberately
        // wrong sizes are written.
        header.sh_size = fields.size ? *fields.size : static_cast<Elf32_Word>(file_bytes.size());
        header.sh_link = fields.link.value_or(0);
        header.sh_info = fields.info;
        header.sh_addralign = fields.addralign;
        header.sh_entsize = fields.entsize;
        // A NOBITS section still gets the current offset but adds no bytes.
        if (fields.type != SHT_NOBITS) image.insert(image.end(), file_bytes.begin(), file_bytes.end());
        headers.push_back(header);
    }

    std::vector<Elf32_Phdr> programs;
    // Segment data goes after all sections, each block aligned to 4. An explicit offset or filesz
    // replaces the computed value, while the segment's own data is still appended. paddr copies
    // vaddr, and p_align is always 4.
    for (const auto& fields : segments_) {
        align_to(image, 4);
        Elf32_Phdr header{};
        header.p_type = fields.type;
        header.p_offset = fields.offset ? *fields.offset : static_cast<Elf32_Off>(image.size());
        header.p_vaddr = fields.vaddr;
        header.p_paddr = fields.vaddr;
        header.p_filesz = fields.filesz ? *fields.filesz : static_cast<Elf32_Word>(fields.data.size());
        header.p_memsz = fields.memsz;
        header.p_flags = fields.flags;
        header.p_align = 4;
        image.insert(image.end(), fields.data.begin(), fields.data.end());
        programs.push_back(header);
    }

    align_to(image, 4);
    const std::size_t shoff = image.size();
    // The section header table comes last, at a 4-byte aligned offset.
    for (const auto& header : headers) append(image, header);

    // Filled last, once the program and section header offsets and counts are known, then copied
    // over the zeroed space at the start.
    Elf32_Ehdr ehdr{};
    std::memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
    ehdr.e_ident[EI_CLASS] = ELFCLASS32;
    ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
    ehdr.e_ident[EI_VERSION] = EV_CURRENT;
    ehdr.e_type = type_;
    ehdr.e_machine = machine_;
    ehdr.e_version = EV_CURRENT;
    ehdr.e_entry = entry_;
    ehdr.e_phoff = static_cast<Elf32_Off>(phoff);
    ehdr.e_shoff = static_cast<Elf32_Off>(shoff);
    ehdr.e_ehsize = sizeof(Elf32_Ehdr);
    ehdr.e_phentsize = segments_.empty() ? 0 : sizeof(Elf32_Phdr);
    ehdr.e_phnum = static_cast<Elf32_Half>(programs.size());
    ehdr.e_shentsize = sizeof(Elf32_Shdr);
    ehdr.e_shnum = static_cast<Elf32_Half>(headers.size());
    ehdr.e_shstrndx = static_cast<Elf32_Half>(headers.size() - 1);
    std::memcpy(image.data(), &ehdr, sizeof ehdr);
    for (std::size_t i = 0; i < programs.size(); ++i) {
        std::memcpy(image.data() + phoff + i * sizeof(Elf32_Phdr), &programs[i], sizeof(Elf32_Phdr));
    }
    return image;
}

}  // namespace varnel::testing::elf
