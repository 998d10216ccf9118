/*
 * Parses an ELF image from a byte span into an ObjectFile that keeps its own copy of the bytes and
 * a libelf handle, then answers queries about segments, sections, symbols and relocations. parse
 * checks the header tables against the file size, records one Section per section header after the
 * null one, reads the first static symbol table, and groups REL and RELA entries by the section
 * they patch. Sections and symbols are stored without their index-0 entries, so lookups by ELF
 * index subtract one. section_data reads bytes on demand through the kept handle and inflates
 * zlib-compressed sections itself.
 */
#include "ipu/elf/object.hpp"

#include <gelf.h>
#include <libelf.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "ipu/base/text.hpp"

namespace ipu::elf {

// True for the kinds that section_kind gives to allocated, non-TLS sections; Tls,
// UninitializedTls, Note, Metadata, Other and Unknown all yield false.
bool is_loadable(SectionKind kind) {
    switch (kind) {
        case SectionKind::Text:
        case SectionKind::Data:
        case SectionKind::ReadOnlyData:
        case SectionKind::ReadOnlyString:
        case SectionKind::UninitializedData:
            return true;
        default:
            return false;
    }
}

bool Section::compressed() const { return (flags & SHF_COMPRESSED) != 0; }

bool Symbol::is_definition() const {
    // Undefined symbols and those in the reserved indices below SHN_XINDEX, such as SHN_ABS and
    // SHN_COMMON, are not definitions; an SHN_XINDEX symbol passes this test.
    if (shndx == SHN_UNDEF || (shndx >= SHN_LORESERVE && shndx < SHN_XINDEX)) return false;
    if (type == STT_OBJECT || type == STT_FUNC) return true;
    // Typed symbols other than objects and functions, such as sections and files, are never
    // definitions; untyped ones depend on their binding and name.
    if (type != STT_NOTYPE) return false;
    // Local "$" labels are assembler mapping symbols, not definitions.
    return !(binding == Binding::Local && name && name->starts_with('$'));
}

// Owns the image copy and the libelf descriptor that reads from it; the destructor body ends the
// descriptor before the members are destroyed, so libelf never outlives the bytes it points into.
struct ObjectFile::Handle {
    std::vector<std::byte> bytes;
    Elf* elf = nullptr;
    ~Handle() {
        if (elf != nullptr) elf_end(elf);
    }
};

// Defined here rather than in the header, so the unique_ptr to Handle is created, moved and
// destroyed where Handle is a complete type.
ObjectFile::ObjectFile() = default;
ObjectFile::ObjectFile(ObjectFile&&) noexcept = default;
ObjectFile& ObjectFile::operator=(ObjectFile&&) noexcept = default;
ObjectFile::~ObjectFile() = default;

namespace {

// elf_errno returns libelf's pending error and resets it, so a message is appended at most once
// and only when libelf actually failed.
Unexpected<ObjectError> failure(std::string what) {
    int code = elf_errno();
    if (code != 0) what += fmt::format(" ({})", elf_errmsg(code));
    return fail(ObjectError{std::move(what)});
}

// libelf must be told its version before any other call; call_once does this on the first parse,
// even when several threads parse at once.
void ensure_library() {
    static std::once_flag once;
    std::call_once(once, [] { elf_version(EV_CURRENT); });
}

// Allocated PROGBITS flags are tested in this order, so an executable, writable section is Text
// and a writable TLS section is Tls; for example SHF_ALLOC|SHF_WRITE|SHF_STRINGS gives Data, not
// ReadOnlyString.
SectionKind section_kind(std::uint32_t type, std::uint64_t flags) {
    switch (type) {
        case SHT_PROGBITS:
            if ((flags & SHF_ALLOC) == 0) return SectionKind::Other;
            if (flags & SHF_EXECINSTR) return SectionKind::Text;
            if (flags & SHF_TLS) return SectionKind::Tls;
            if (flags & SHF_WRITE) return SectionKind::Data;
            if (flags & SHF_STRINGS) return SectionKind::ReadOnlyString;
            return SectionKind::ReadOnlyData;
        case SHT_NOBITS:
            return (flags & SHF_TLS) ? SectionKind::UninitializedTls : SectionKind::UninitializedData;
        case SHT_NOTE:
            return SectionKind::Note;
        case SHT_NULL:
        case SHT_SYMTAB:
        case SHT_STRTAB:
        case SHT_RELA:
        case SHT_HASH:
        case SHT_DYNAMIC:
        case SHT_REL:
        case SHT_DYNSYM:
        case SHT_GROUP:
        case SHT_SYMTAB_SHNDX:
        case SHT_RELR:
            return SectionKind::Metadata;
        default:
            return SectionKind::Unknown;
    }
}

// A name is readable when it lies inside its string table, ends there and is
// valid UTF-8.
std::optional<std::string> read_name(Elf* elf, std::size_t table, std::size_t offset) {
    // Index 0 means no name table, which parse passes when the header names none or an
    // out-of-range one.
    if (table == 0) return std::nullopt;
    const char* name = elf_strptr(elf, table, offset);
    if (name == nullptr) {
        elf_errno();  // an unreadable name is no error; keep it out of later messages
        return std::nullopt;
    }
    std::string text(name);
    if (!ipu::text::is_utf8(text)) return std::nullopt;
    return text;
}

// Checks that count entries of the stated size start inside a file of file_size bytes; dividing
// the remaining space avoids overflow in count * entry_size. For example offset 64, entry size 56
// and a 400-byte file give (400 - 64) / 56 = 6 entries that fit. An empty table fits whatever its
// offset or entry size.
bool table_fits(std::uint64_t offset, std::size_t count, std::size_t entry_size, std::size_t expected_entry_size,
                std::uint64_t file_size) {
    if (count == 0) return true;
    if (entry_size != expected_entry_size || offset > file_size) return false;
    return count <= (file_size - offset) / entry_size;
}

// A compressed section: an ELF compression header, then a zlib stream that
// inflates to exactly ch_size bytes. libelf refuses to inflate loaded
// (SHF_ALLOC) sections, which are the ones the linker needs, so every
// compressed section is inflated here. The output grows with what the stream
// actually yields and never past ch_size, so a header that claims gigabytes
// costs nothing until the stream delivers them.
Result<std::vector<std::byte>, ObjectError> inflate_section(Elf* elf, std::span<const std::byte> raw, std::size_t index) {
    // The header layout follows the file's class: 24 bytes for 64-bit files, 12 for 32-bit ones.
    const bool wide = gelf_getclass(elf) == ELFCLASS64;
    const std::size_t header_size = wide ? sizeof(Elf64_Chdr) : sizeof(Elf32_Chdr);
    if (raw.size() < header_size) {
        return fail(ObjectError{fmt::format("truncated compression header in ELF section {}", index)});
    }
    // The header in the file's byte order, translated by libelf.
    union {
        Elf32_Chdr narrow;
        Elf64_Chdr wide;
    } header{};
    // The header bytes are copied into a local buffer sized for the larger layout, so the
    // translation source holds exactly header_size bytes.
    std::array<std::byte, sizeof(Elf64_Chdr)> file_header{};
    std::memcpy(file_header.data(), raw.data(), header_size);
    Elf_Data source{.d_buf = file_header.data(), .d_type = ELF_T_CHDR, .d_version = EV_CURRENT,
                    .d_size = header_size, .d_off = 0, .d_align = 0};
    Elf_Data target = source;
    target.d_buf = &header;
    // Converts from the byte order named in the ELF identification into the host-order union
    // member that matches the class.
    if (gelf_xlatetom(elf, &target, &source, elf_getident(elf, nullptr)[EI_DATA]) == nullptr) {
        return failure(fmt::format("invalid compression header in ELF section {}", index));
    }
    const std::uint64_t type = wide ? header.wide.ch_type : header.narrow.ch_type;
    const std::uint64_t expected = wide ? header.wide.ch_size : header.narrow.ch_size;
    if (type != ELFCOMPRESS_ZLIB) {
        return fail(ObjectError{fmt::format("unsupported compression type {} in ELF section {}", type, index)});
    }

    // End calls inflateEnd on every return path once inflateInit has succeeded.
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return fail(ObjectError{"cannot start zlib inflation"});
    struct End {
        z_stream& stream;
        ~End() { inflateEnd(&stream); }
    } end{stream};
    auto corrupt = [&] { return fail(ObjectError{fmt::format("corrupt compressed ELF section {}", index)}); };
    auto mismatch = [&] {
        return fail(ObjectError{fmt::format("compressed ELF section {} does not inflate to its stated size", index)});
    };

    std::span<const std::byte> input = raw.subspan(header_size);
    std::vector<std::byte> out;
    std::size_t produced = 0;
    while (true) {
        // zlib counts input in uInt, so a longer section is fed in chunks no larger than its
        // maximum, and a new chunk is loaded only after the previous one is used up.
        if (stream.avail_in == 0 && !input.empty()) {
            const std::size_t step = std::min<std::size_t>(input.size(), std::numeric_limits<uInt>::max());
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input.data()));
            stream.avail_in = static_cast<uInt>(step);
            input = input.subspan(step);
        }
        // The buffer grows only when full, doubling from 64 KiB and capped at expected; for
        // example an expected size of 200000 grows 65536, 131072, then 200000.
        if (produced == out.size() && out.size() < expected) {
            const std::uint64_t grown = std::max<std::uint64_t>(out.size() * 2, 64 * 1024);
            out.resize(static_cast<std::size_t>(std::min(grown, expected)));
        }
        // With the buffer full, one spare byte tells a finished stream from
        // one that would yield more than stated.
        Bytef spare = 0;
        const bool full = produced == out.size();
        stream.next_out = full ? &spare : reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = full ? 1 : static_cast<uInt>(std::min<std::size_t>(out.size() - produced,
                                                                              std::numeric_limits<uInt>::max()));
        const uInt offered = stream.avail_out;
        const int status = inflate(&stream, Z_NO_FLUSH);
        const uInt written = offered - stream.avail_out;
        if (full && written != 0) return mismatch();
        produced += written;
        if (status == Z_STREAM_END) break;
        if (status == Z_BUF_ERROR && stream.avail_in == 0 && input.empty()) return corrupt();  // stream ends early
        // Z_BUF_ERROR while input remains only means this round made no progress; the next pass
        // refills the input or grows the buffer.
        if (status != Z_OK && status != Z_BUF_ERROR) return corrupt();
    }
    // A stream that ends before ch_size bytes is also a mismatch; with ch_size 0 the buffer stays
    // empty and the spare byte is used from the first round.
    if (produced != expected) return mismatch();
    return out;
}

}  // namespace

Result<ObjectFile, ObjectError> ObjectFile::parse(std::span<const std::byte> bytes) {
    ensure_library();
    // Clears any error left over from earlier libelf use, so failure() reports only this parse's
    // errors.
    elf_errno();
    ObjectFile file;
    file.handle_ = std::make_unique<Handle>();
    auto& handle = *file.handle_;
    handle.bytes.assign(bytes.begin(), bytes.end());
    // libelf wants a writable image; it gets its own copy.
    handle.elf = elf_memory(reinterpret_cast<char*>(handle.bytes.data()), handle.bytes.size());
    if (handle.elf == nullptr) return failure("unreadable object file");
    Elf* elf = handle.elf;
    if (elf_kind(elf) != ELF_K_ELF) return fail(ObjectError{"unsupported object file format"});

    GElf_Ehdr header;
    if (gelf_getehdr(elf, &header) == nullptr) return failure("invalid ELF header");
    file.machine_ = header.e_machine;
    file.entry_ = header.e_entry;

    // libelf quietly reads a header table that lies outside the file as an
    // empty or shorter one; such a table is broken, not absent.
    const std::size_t size = handle.bytes.size();
    std::size_t program_count = 0;
    if (elf_getphdrnum(elf, &program_count) != 0) return failure("invalid ELF program header table");
    // A zero e_phnum skips these checks; otherwise the count libelf reports must equal e_phnum
    // unless it is PN_XNUM, which stores the real count elsewhere.
    if (header.e_phnum != 0 &&
        ((header.e_phnum != PN_XNUM && program_count != header.e_phnum) ||
         !table_fits(header.e_phoff, program_count, header.e_phentsize, gelf_fsize(elf, ELF_T_PHDR, 1, EV_CURRENT),
                     size))) {
        return fail(ObjectError{"invalid ELF program header table"});
    }
    for (std::size_t i = 0; i < program_count; ++i) {
        GElf_Phdr program;
        if (gelf_getphdr(elf, static_cast<int>(i), &program) == nullptr) {
            return failure(fmt::format("invalid ELF program header {}", i));
        }
        file.segments_.push_back({.type = program.p_type,
                                  .flags = program.p_flags,
                                  .offset = program.p_offset,
                                  .virtual_address = program.p_vaddr,
                                  .file_size = program.p_filesz,
                                  .memory_size = program.p_memsz});
    }

    std::size_t section_count = 0;
    if (elf_getshdrnum(elf, &section_count) != 0) return failure("invalid ELF section header table");
    // A zero e_shoff means there is no section table; a zero e_shnum alongside a table stores the
    // count in section 0, so only a nonzero e_shnum must match.
    if (header.e_shoff != 0 &&
        ((header.e_shnum != 0 && section_count != header.e_shnum) ||
         !table_fits(header.e_shoff, section_count, header.e_shentsize, gelf_fsize(elf, ELF_T_SHDR, 1, EV_CURRENT),
                     size))) {
        return fail(ObjectError{"invalid ELF section header table"});
    }
    std::size_t names = 0;
    if (section_count > 0 && elf_getshdrstrndx(elf, &names) != 0) return failure("invalid ELF section name table");
    // An out-of-range name table index is treated as none, so every section name reads as absent.
    if (names >= section_count) names = 0;

    // headers[0] stays zeroed; every later read uses an index of at least 1.
    std::vector<GElf_Shdr> headers(section_count);
    std::size_t symtab = 0;
    for (std::size_t i = 1; i < section_count; ++i) {
        Elf_Scn* scn = elf_getscn(elf, i);
        if (scn == nullptr || gelf_getshdr(scn, &headers[i]) == nullptr) {
            return failure(fmt::format("invalid ELF section header {}", i));
        }
        const auto& shdr = headers[i];
        // Contents must lie in the file before anyone sizes a buffer from
        // sh_size. Null headers carry no contents; their fields mean nothing.
        if (shdr.sh_type != SHT_NOBITS && shdr.sh_type != SHT_NULL &&
            (shdr.sh_offset > size || shdr.sh_size > size - shdr.sh_offset)) {
            return fail(ObjectError{fmt::format("ELF section {} data lies outside the file", i)});
        }
        file.sections_.push_back({.index = i,
                                  .name = read_name(elf, names, shdr.sh_name),
                                  .type = shdr.sh_type,
                                  .flags = shdr.sh_flags,
                                  .size = shdr.sh_size,
                                  .alignment = shdr.sh_addralign,
                                  .kind = section_kind(shdr.sh_type, shdr.sh_flags)});
        // Only the first SHT_SYMTAB is read; any later one is listed as a section and otherwise
        // ignored.
        if (symtab == 0 && shdr.sh_type == SHT_SYMTAB) symtab = i;
    }

    if (symtab != 0) {
        Elf_Data* data = elf_getdata(elf_getscn(elf, symtab), nullptr);
        if (data == nullptr) return failure("invalid ELF symbol table");
        const std::size_t strings = headers[symtab].sh_link;
        if (strings == 0 || strings >= section_count) return fail(ObjectError{"invalid ELF symbol string table index"});
        // The extended section indices of the symbols, when there are any.
        const Elf32_Word* extended = nullptr;
        std::size_t extended_count = 0;
        // The SHT_SYMTAB_SHNDX table linked to this symbol table gives the section numbers of
        // symbols whose st_shndx is SHN_XINDEX; only the first such table is used.
        for (std::size_t i = 1; i < section_count; ++i) {
            if (headers[i].sh_type != SHT_SYMTAB_SHNDX || headers[i].sh_link != symtab) continue;
            Elf_Data* table = elf_getdata(elf_getscn(elf, i), nullptr);
            if (table == nullptr) return failure("invalid ELF extended section index table");
            extended = static_cast<const Elf32_Word*>(table->d_buf);
            // A table with no buffer counts as empty.
            extended_count = extended == nullptr ? 0 : table->d_size / sizeof(Elf32_Word);
            break;
        }
        // Trailing bytes short of a whole entry are ignored; the null symbol at index 0 is
        // skipped, so symbols_[i - 1] holds symbol i.
        const std::size_t count = data->d_size / gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT);
        for (std::size_t i = 1; i < count; ++i) {
            GElf_Sym sym;
            if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
                return failure(fmt::format("invalid ELF symbol {}", i));
            }
            Symbol symbol{.index = i,
                          .name = read_name(elf, strings, sym.st_name),
                          .type = static_cast<std::uint8_t>(GELF_ST_TYPE(sym.st_info)),
                          .value = sym.st_value,
                          .shndx = sym.st_shndx};
            switch (GELF_ST_BIND(sym.st_info)) {
                case STB_LOCAL: symbol.binding = Binding::Local; break;
                case STB_WEAK: symbol.binding = Binding::Weak; break;
                // Any binding other than local or weak, including OS- or processor-specific ones,
                // is treated as global.
                default: symbol.binding = Binding::Global; break;
            }
            if (sym.st_shndx == SHN_UNDEF) {
                symbol.place = SymbolPlace::Undefined;
            } else if (sym.st_shndx == SHN_ABS) {
                // File symbols carry SHN_ABS but name no place.
                symbol.place = symbol.type == STT_FILE ? SymbolPlace::None : SymbolPlace::Absolute;
            } else if (sym.st_shndx == SHN_COMMON) {
                symbol.place = SymbolPlace::Common;
            } else if (sym.st_shndx < SHN_LORESERVE) {
                symbol.place = SymbolPlace::Section;
                symbol.section = sym.st_shndx;
            } else if (sym.st_shndx == SHN_XINDEX && i < extended_count) {
                symbol.place = SymbolPlace::Section;
                symbol.section = extended[i];
            }
            file.symbols_.push_back(std::move(symbol));
        }
    }

    for (std::size_t i = 1; i < section_count; ++i) {
        const auto& shdr = headers[i];
        const bool rela = shdr.sh_type == SHT_RELA;
        if (!rela && shdr.sh_type != SHT_REL) continue;
        // Only relocations against the static symbol table apply.
        if (shdr.sh_link != symtab || shdr.sh_info == 0) continue;
        // sh_info names the section these entries patch; sh_info 0 was skipped above.
        const std::size_t target = shdr.sh_info;
        if (target >= section_count) {
            return fail(ObjectError{fmt::format("invalid ELF relocation section target {}", target)});
        }
        if (headers[target].sh_type == SHT_REL || headers[target].sh_type == SHT_RELA) {
            return fail(ObjectError{"unsupported ELF relocation section target"});
        }
        Elf_Data* data = elf_getdata(elf_getscn(elf, i), nullptr);
        if (data == nullptr) return failure(fmt::format("invalid ELF relocation section {}", i));
        const std::size_t count = data->d_size / gelf_fsize(elf, rela ? ELF_T_RELA : ELF_T_REL, 1, EV_CURRENT);
        // Entries from several relocation sections aimed at the same target are appended to one
        // list, in section order.
        auto& list = file.relocations_[target];
        for (std::size_t j = 0; j < count; ++j) {
            // REL entries carry no addend, so r_addend keeps its zero from the
            // value-initialization.
            GElf_Rela entry{};
            if (rela) {
                if (gelf_getrela(data, static_cast<int>(j), &entry) == nullptr) {
                    return failure(fmt::format("invalid ELF relocation {} in section {}", j, i));
                }
            } else {
                GElf_Rel rel;
                if (gelf_getrel(data, static_cast<int>(j), &rel) == nullptr) {
                    return failure(fmt::format("invalid ELF relocation {} in section {}", j, i));
                }
                entry.r_offset = rel.r_offset;
                entry.r_info = rel.r_info;
            }
            const std::size_t sym = GELF_R_SYM(entry.r_info);
            list.push_back({.offset = entry.r_offset,
                            .symbol = sym == 0 ? std::nullopt : std::optional<std::size_t>(sym),
                            .addend = entry.r_addend,
                            .type = static_cast<std::uint32_t>(GELF_R_TYPE(entry.r_info))});
        }
    }
    return file;
}

// parse does not check segment contents against the file, so they are checked here; the span
// points into this object's own copy and is valid only while the object lives.
Result<std::span<const std::byte>, ObjectError> ObjectFile::segment_data(const ProgramHeader& segment) const {
    const auto& bytes = handle_->bytes;
    if (segment.offset > bytes.size() || segment.file_size > bytes.size() - segment.offset) {
        return fail(ObjectError{"ELF segment data lies outside the file"});
    }
    return std::span<const std::byte>(bytes).subspan(segment.offset, segment.file_size);
}

Result<const Section*, ObjectError> ObjectFile::section(std::size_t index) const {
    // Valid indices are 1 through the number of stored sections, matching ELF numbering.
    if (index == 0 || index > sections_.size()) {
        return fail(ObjectError{fmt::format("invalid ELF section index {}", index)});
    }
    return &sections_[index - 1];
}

Result<std::vector<std::byte>, ObjectError> ObjectFile::section_data(std::size_t index) const {
    const Section* section = IPU_TRY(this->section(index));
    // NOBITS sections take no file bytes and read as empty, even when their size is nonzero.
    if (section->type == SHT_NOBITS) return std::vector<std::byte>{};
    // elf_rawdata returns the bytes as stored, without translation, which keeps a compression
    // header and its stream intact.
    Elf_Data* data = elf_rawdata(elf_getscn(handle_->elf, index), nullptr);
    if (data == nullptr) return failure(fmt::format("cannot read ELF section {}", index));
    const auto* first = static_cast<const std::byte*>(data->d_buf);
    std::span<const std::byte> raw;
    // A null buffer reads as an empty span.
    if (first != nullptr) raw = {first, data->d_size};
    if (section->compressed()) return inflate_section(handle_->elf, raw, index);
    return std::vector<std::byte>(raw.begin(), raw.end());
}

// Sections without relocations get one shared empty list, so the returned reference is always
// valid.
const std::vector<Relocation>& ObjectFile::relocations(std::size_t section_index) const {
    static const std::vector<Relocation> none;
    auto found = relocations_.find(section_index);
    return found == relocations_.end() ? none : found->second;
}

Result<const Symbol*, ObjectError> ObjectFile::symbol(std::size_t index) const {
    if (index == 0 || index > symbols_.size()) {
        return fail(ObjectError{fmt::format("invalid ELF symbol index {}", index)});
    }
    return &symbols_[index - 1];
}

}  // namespace ipu::elf
