/*
 * Checks that a byte buffer is a little-endian ELF32 object for the Colossus machine, parses it,
 * and reduces it to an ObjectSummary of section names, sorted defined and undefined symbol names,
 * and the distinct relocation types. The header checks run before ObjectFile::parse, so an object
 * for another class, byte order or machine fails with a link error that names the mismatch.
 * to_json turns a summary into two-space-indented JSON whose keys keep a fixed order.
 */
#include "ipu/elf/summary.hpp"

#include <elf.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipu/base/bytes.hpp"

namespace ipu::elf {

Result<ObjectSummary, ElfError> inspect_object(std::span<const std::byte> bytes) {
    const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    // Twenty bytes cover the 16-byte identification block plus e_type and e_machine, so the
    // machine read at offset 18 stays inside the buffer.
    if (bytes.size() < 20 || std::memcmp(raw, ELFMAG, SELFMAG) != 0 || raw[EI_CLASS] != ELFCLASS32 ||
        raw[EI_DATA] != ELFDATA2LSB) {
        return fail(ElfError::link("kernel object is not little-endian ELF32"));
    }
    const std::uint16_t machine = bytes::load_u16(bytes, 18);
    if (machine != kColossusMachine) {
        return fail(ElfError::link(fmt::format("ELF machine 0x{:x} is not Colossus", machine)));
    }
    const ObjectFile object = IPU_TRY(ObjectFile::parse(bytes));

    ObjectSummary summary{.architecture = "Colossus"};
    for (const auto& symbol : object.symbols()) {
        const std::string name = symbol.name.value_or("");
        // Symbols with no name and file symbols are skipped, and a symbol that is neither
        // undefined nor a definition is dropped as well.
        if (name.empty() || symbol.type == STT_FILE) continue;
        if (symbol.undefined()) {
            summary.undefined_symbols.push_back(name);
        } else if (symbol.is_definition()) {
            summary.defined_symbols.push_back(name);
        }
    }
    // Sorting makes the lists independent of symbol table order; for example, symbols b, a, c come
    // out as a, b, c.
    std::stable_sort(summary.defined_symbols.begin(), summary.defined_symbols.end());
    std::stable_sort(summary.undefined_symbols.begin(), summary.undefined_symbols.end());

    for (const auto& section : object.sections()) {
        for (const auto& relocation : object.relocations(section.index)) {
            summary.relocation_types.push_back(relocation.type);
        }
        if (section.name) summary.sections.push_back(*section.name);
    }
    // Relocation types from every section are pooled, then sorted and deduplicated; for example,
    // types 4, 1, 4 become 1, 4. Section names keep header order.
    std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
    summary.relocation_types.erase(std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
                                   summary.relocation_types.end());
    return summary;
}

std::string to_json(const ObjectSummary& summary) {
    // ordered_json keeps insertion order, so the keys come out in the order they are set below
    // rather than alphabetically.
    nlohmann::ordered_json document;
    document["architecture"] = summary.architecture;
    document["sections"] = summary.sections;
    document["defined_symbols"] = summary.defined_symbols;
    document["undefined_symbols"] = summary.undefined_symbols;
    document["relocation_types"] = summary.relocation_types;
    return document.dump(2);
}

}  // namespace ipu::elf
