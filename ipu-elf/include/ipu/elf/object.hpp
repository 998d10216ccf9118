#pragma once
// The read-only ELF object reader shared by the kernel tools, the linker,
// the tile-directory packager and the bootloader loader. Parsing checks the
// headers and every table up front (section headers and the file range of
// each section's contents, program headers, the static symbol table and the
// relocation tables), so once `parse` succeeds only segment contents and the
// inflation of compressed sections can still fail.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu/base/result.hpp"

namespace ipu::elf {

// The reader's own failure; its message is the detail of "object error: {}".
struct ObjectError {
    std::string message{};
    std::string display() const { return message; }
    bool operator==(const ObjectError&) const = default;
};

enum class SectionKind {
    Text,
    Data,
    ReadOnlyData,
    ReadOnlyString,
    UninitializedData,
    Tls,
    UninitializedTls,
    Other,     // program bits that are not loaded
    Note,
    Metadata,  // symbol, string, relocation, group and similar tables
    Unknown,
};

// The kinds that a linked tile image holds.
bool is_loadable(SectionKind kind);

struct Section {
    std::size_t index = 0;
    std::optional<std::string> name{};  // none when unreadable or not UTF-8
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t size = 0;  // sh_size, the compressed size for compressed sections
    std::uint64_t alignment = 0;
    SectionKind kind = SectionKind::Unknown;
    bool compressed() const;
};

enum class Binding { Local, Global, Weak };
enum class SymbolPlace { Undefined, Absolute, Common, Section, None };

struct Symbol {
    std::size_t index = 0;
    std::optional<std::string> name{};  // none when unreadable or not UTF-8
    std::uint8_t type = 0;            // STT_*
    Binding binding = Binding::Local;
    std::uint64_t value = 0;
    std::uint16_t shndx = 0;  // the raw st_shndx field
    SymbolPlace place = SymbolPlace::None;
    std::size_t section = 0;  // the header index when `place` is Section

    bool undefined() const { return shndx == 0; }
    // Functions, data objects and no-type symbols that live in a section,
    // except local no-type labels whose names begin with "$".
    bool is_definition() const;
    bool global_or_weak() const { return binding != Binding::Local; }
};

struct Relocation {
    std::uint64_t offset = 0;
    std::optional<std::size_t> symbol{};  // none for symbol index 0 (an absolute target)
    std::int64_t addend = 0;            // 0 for REL entries
    std::uint32_t type = 0;
};

struct ProgramHeader {
    std::uint32_t type = 0;  // PT_*
    std::uint32_t flags = 0;
    std::uint64_t offset = 0;
    std::uint64_t virtual_address = 0;
    std::uint64_t file_size = 0;
    std::uint64_t memory_size = 0;
};

class ObjectFile {
public:
    // Parses a copy of `bytes`; ELF32 and ELF64 of either byte order.
    static Result<ObjectFile, ObjectError> parse(std::span<const std::byte> bytes);

    ObjectFile(ObjectFile&&) noexcept;
    ObjectFile& operator=(ObjectFile&&) noexcept;
    ~ObjectFile();

    std::uint16_t machine() const { return machine_; }
    std::uint64_t entry() const { return entry_; }

    const std::vector<ProgramHeader>& segments() const { return segments_; }
    // The file range of a segment.
    Result<std::span<const std::byte>, ObjectError> segment_data(const ProgramHeader& segment) const;

    // Every section header after the null one, in header order.
    const std::vector<Section>& sections() const { return sections_; }
    // A section by header index; index 0 and indices past the table fail.
    Result<const Section*, ObjectError> section(std::size_t index) const;
    // The contents, inflated when the section is compressed; empty for
    // SHT_NOBITS.
    Result<std::vector<std::byte>, ObjectError> section_data(std::size_t index) const;
    // The relocations that apply to a section, in section and table order.
    const std::vector<Relocation>& relocations(std::size_t section_index) const;

    // The static symbol table after its null entry, in table order.
    const std::vector<Symbol>& symbols() const { return symbols_; }
    // A symbol by table index; index 0 and indices past the table fail.
    Result<const Symbol*, ObjectError> symbol(std::size_t index) const;

private:
    struct Handle;
    ObjectFile();

    std::unique_ptr<Handle> handle_;
    std::uint16_t machine_ = 0;
    std::uint64_t entry_ = 0;
    std::vector<ProgramHeader> segments_;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
    std::map<std::size_t, std::vector<Relocation>> relocations_;
};

}  // namespace ipu::elf
