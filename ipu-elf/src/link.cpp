/*
 * Links parsed objects into one flat tile image in fixed phases. `link` parses every input, and
 * `reachable_sections` walks relocations from the entry and retained symbols. `place_sections`
 * then lays the kept loadable sections through the sorted regions, `resolve_symbols` maps names to
 * addresses, and each relocation of a placed section is patched into the byte buffer. `Placements`
 * is the state shared between phases: placing fills it, and later lookups by object position and
 * header index treat a missing entry as a discarded section. Finally, placed sections whose
 * address and offset both continue are merged into segments.
 */
#include "ipu/elf/link.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "ipu/base/log.hpp"
#include "ipu/base/text.hpp"
#include "ipu/elf/object.hpp"
#include "ipu/elf/relocation.hpp"

namespace ipu::elf {

namespace {

// A section is named by its object's position in the input and its header
// index.
using SectionId = std::pair<std::size_t, std::size_t>;

// Where one kept section lands: `address` in the tile's address space and `offset` in the image
// bytes. The two advance together except when placement jumps to a later region.
struct PlacedSection {
    std::size_t object_index = 0;
    std::size_t section_index = 0;
    std::uint32_t address = 0;
    std::size_t offset = 0;
    std::size_t size = 0;
};

// Keeps placements in placement order, with a map from SectionId to list position. Pointers
// returned by `find` point into the vector, so they stay valid only while no further `add`
// reallocates it.
class Placements {
public:
    void add(PlacedSection placed) {
        index_.emplace(SectionId{placed.object_index, placed.section_index}, list_.size());
        list_.push_back(placed);
    }
    const PlacedSection* find(std::size_t object, std::size_t section) const {
        auto found = index_.find({object, section});
        return found == index_.end() ? nullptr : &list_[found->second];
    }
    // The failing form of `find`, for symbols whose section must have been placed. A section
    // dropped as unreachable, non-loadable or empty gives a link error.
    Result<const PlacedSection*, ElfError> get(std::size_t object, std::size_t section) const {
        const PlacedSection* placed = find(object, section);
        if (placed == nullptr) return fail(ElfError::link("symbol refers to discarded section"));
        return placed;
    }
    const std::vector<PlacedSection>& list() const { return list_; }
    // Sections are placed at increasing offsets: the image ends with the last.
    std::size_t image_size() const { return list_.empty() ? 0 : list_.back().offset + list_.back().size; }

private:
    std::vector<PlacedSection> list_;
    std::map<SectionId, std::size_t> index_;
};

Unexpected<ElfError> link_error(std::string text) { return fail(ElfError::link(std::move(text))); }

// "{what} {name}" for a symbol named in an object or by the caller: the
// name's control characters are shown as visible escapes.
Unexpected<ElfError> link_error(std::string_view what, std::string_view name) {
    return link_error(fmt::format("{} {}", what, ipu::text::visible(name)));
}

// A symbol that must be found by name, but whose name cannot be read.
Unexpected<ObjectError> unreadable_name(const Symbol& symbol) {
    return fail(ObjectError{fmt::format("unreadable name of ELF symbol {}", symbol.index)});
}

// A worklist walk from the roots' defining sections through relocations. A relocation against a
// section-placed symbol, local or global, follows that section in the same object. Any other
// symbol is looked up by name among the global and weak definitions, and a name with no definition
// simply ends that path. The sections reached are not yet filtered for loadability or size.
Result<std::set<SectionId>, ElfError> reachable_sections(const std::vector<ObjectFile>& objects,
                                                         const std::vector<std::string>& roots) {
    // Global and weak definitions; locals never resolve across objects here.
    std::map<std::string, SectionId> definitions;
    for (std::size_t o = 0; o < objects.size(); ++o) {
        for (const auto& symbol : objects[o].symbols()) {
            if (!symbol.is_definition() || !symbol.global_or_weak() || !symbol.name ||
                symbol.place != SymbolPlace::Section) {
                continue;
            }
            // A second global or weak definition of a name fails the link, weak ones included;
            // neither overrides the other.
            if (!definitions.emplace(*symbol.name, SectionId{o, symbol.section}).second) {
                return link_error("duplicate symbol", *symbol.name);
            }
        }
    }

    std::vector<SectionId> pending;
    for (const auto& root : roots) {
        auto found = definitions.find(root);
        // Every root, the entry included, must be a section definition in the objects. A name
        // given only in `options.externals` is not accepted as a root.
        if (found == definitions.end()) return link_error("missing retained symbol", root);
        pending.push_back(found->second);
    }

    std::set<SectionId> reachable;
    while (!pending.empty()) {
        const SectionId id = pending.back();
        pending.pop_back();
        // The set doubles as the visited mark, so cycles of relocations between sections end.
        if (!reachable.insert(id).second) continue;
        const ObjectFile& object = objects[id.first];
        (void)IPU_TRY(object.section(id.second));
        for (const auto& relocation : object.relocations(id.second)) {
            if (!relocation.symbol) continue;
            const Symbol* symbol = IPU_TRY(object.symbol(*relocation.symbol));
            if (symbol->place == SymbolPlace::Section) {
                pending.emplace_back(id.first, symbol->section);
                continue;
            }
            if (!symbol->name) return unreadable_name(*symbol);
            auto found = definitions.find(*symbol->name);
            if (found != definitions.end()) pending.push_back(found->second);
        }
    }
    return reachable;
}

// Renders the symbol map in name order for the debug log, names quoted and values in decimal, e.g.
// {"a": 16, "b": 32}.
std::string debug_form(const std::map<std::string, std::uint32_t>& symbols) {
    std::string out = "{";
    for (const auto& [name, value] : symbols) {
        if (out.size() > 1) out += ", ";
        out += fmt::format("{}: {}", ipu::text::quoted(name), value);
    }
    return out + "}";
}

struct Region {
    std::uint32_t start;
    std::uint32_t end;
};

// Walks objects in input order and each object's sections in header order, so placement follows
// input order, not address order. `address` and `region` carry over between sections, so a section
// never goes back to an earlier region, and `cursor` is the running image offset. `regions` must
// be non-empty because `front()` is read; `link` always supplies at least one region.
Result<Placements, ElfError> place_sections(const std::vector<ObjectFile>& objects,
                                            const std::set<SectionId>& reachable, const std::vector<Region>& regions) {
    Placements placements;
    std::size_t cursor = 0;
    std::size_t region = 0;
    std::uint32_t address = regions.front().start;
    for (std::size_t o = 0; o < objects.size(); ++o) {
        for (const auto& section : objects[o].sections()) {
            if (!reachable.contains({o, section.index}) || !is_loadable(section.kind) || section.size == 0) continue;
            // An alignment of 0 is treated as 1; any other non-power-of-two alignment makes
            // `align_address` fail.
            const std::size_t alignment = section.alignment == 0 ? 1 : section.alignment;
            const std::size_t size = section.size;
            const std::uint32_t start_address = address;
            const std::size_t start_region = region;
            while (true) {
                // A region starting above the current address moves the address to that start
                // first. Example: 0x105 with alignment 8 becomes 0x108.
                address = IPU_TRY(align_address(std::max(address, regions[region].start), alignment));
                if (size > std::numeric_limits<std::uint32_t>::max()) {
                    return link_error("section size exceeds address space");
                }
                const std::uint64_t end = std::uint64_t{address} + size;
                // The section must end within both the 32-bit space and the region's exclusive
                // end. Otherwise the search retries from the next region's start.
                if (end <= std::numeric_limits<std::uint32_t>::max() && end <= regions[region].end) break;
                if (++region == regions.size()) {
                    return link_error(fmt::format("retained section {} cannot fit executable regions",
                                                  ipu::text::visible(section.name.value_or("?"))));
                }
                address = regions[region].start;
            }
            // Alignment padding stays in the image within a region; a jump to
            // a later region continues the image without a gap.
            if (region == start_region && __builtin_add_overflow(cursor, address - start_address, &cursor)) {
                return link_error("image size overflow");
            }
            // Example within one region: a 0x10-byte section at 0x100, offset 0, leaves the
            // address at 0x110 and the cursor at 0x10. A next section aligned to 0x20 lands at
            // 0x120 with offset 0x20, and the 0x10 padding bytes stay zero.
            placements.add({o, section.index, address, cursor, size});
            if (__builtin_add_overflow(cursor, size, &cursor)) return link_error("image size overflow");
            // The cast is exact because `size` was checked against the 32-bit limit inside the
            // loop.
            if (__builtin_add_overflow(address, static_cast<std::uint32_t>(size), &address)) {
                return link_error("image address overflow");
            }
        }
    }
    return placements;
}

// Section definitions map to their placed section's address plus st_value, and named non-local
// absolute symbols map to their raw value. Definitions in sections that were not placed are
// skipped silently. Local definitions are entered too, and any name entered twice fails as a
// duplicate.
Result<std::map<std::string, std::uint32_t>, ElfError> resolve_symbols(const std::vector<ObjectFile>& objects,
                                                                       const Placements& placements) {
    std::map<std::string, std::uint32_t> symbols;
    for (std::size_t o = 0; o < objects.size(); ++o) {
        for (const auto& symbol : objects[o].symbols()) {
            const bool absolute = symbol.place == SymbolPlace::Absolute;
            if (!symbol.is_definition() && !absolute) continue;
            const std::string name = symbol.name.value_or("");
            if (name.empty()) continue;
            if (absolute && symbol.binding == Binding::Local) continue;
            std::uint32_t value = 0;
            if (absolute) {
                if (symbol.value > std::numeric_limits<std::uint32_t>::max()) {
                    return link_error("absolute symbol value overflow");
                }
                value = static_cast<std::uint32_t>(symbol.value);
            } else {
                if (symbol.place != SymbolPlace::Section) continue;
                const PlacedSection* placed = placements.find(o, symbol.section);
                if (placed == nullptr) continue;
                // Example: a section placed at 0x1000 and st_value 0x20 give 0x1020.
                if (__builtin_add_overflow(placed->address, static_cast<std::uint32_t>(symbol.value), &value)) {
                    return link_error("symbol address overflow");
                }
            }
            if (!symbols.emplace(name, value).second) return link_error("duplicate symbol", name);
        }
    }
    return symbols;
}

// The value a relocation refers to, before its addend. An undefined symbol is found by name in the
// final map, externals included, and an absolute symbol gives its st_value. A section symbol gives
// the placed address of its section in the same object plus st_value. The result must fit int64 so
// the caller can add the signed addend.
Result<std::int64_t, ElfError> relocation_target(const ObjectFile& object, std::size_t object_index,
                                                 const Relocation& relocation, const Placements& placements,
                                                 const std::map<std::string, std::uint32_t>& symbols) {
    if (!relocation.symbol) return link_error("unsupported relocation target Absolute");
    const Symbol* symbol = IPU_TRY(object.symbol(*relocation.symbol));
    std::uint64_t value = 0;
    // Only undefined symbols go through the name map. A defined symbol uses its own placement even
    // when an external of the same name replaced it in the map.
    if (symbol->undefined()) {
        if (!symbol->name) return unreadable_name(*symbol);
        auto found = symbols.find(*symbol->name);
        if (found == symbols.end()) return link_error("undefined symbol", *symbol->name);
        value = found->second;
    } else if (symbol->place == SymbolPlace::Absolute) {
        value = symbol->value;
    } else {
        if (symbol->place != SymbolPlace::Section) return link_error("relocation symbol has no section");
        const PlacedSection* placed = IPU_TRY(placements.get(object_index, symbol->section));
        if (__builtin_add_overflow(std::uint64_t{placed->address}, symbol->value, &value)) {
            return link_error("relocation value overflow");
        }
    }
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return link_error("relocation value overflow");
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace

// Rounds up by adding alignment-1 and clearing the low bits: 13 with alignment 8 gives 20 & ~7 =
// 16. A zero or non-power-of-two alignment fails, as does a sum past size_t.
Result<std::size_t, ElfError> align(std::size_t value, std::size_t alignment) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        return link_error("non-power-of-two section alignment");
    }
    std::size_t raised = 0;
    if (__builtin_add_overflow(value, alignment - 1, &raised)) return link_error("alignment overflow");
    return raised & ~(alignment - 1);
}

// Aligns in size_t, then fails if the result no longer fits 32 bits. For example, 0xFFFFFFF9 with
// alignment 8 rounds to 0x100000000.
Result<std::uint32_t, ElfError> align_address(std::uint32_t address, std::size_t alignment) {
    const std::size_t aligned = IPU_TRY(align(address, alignment));
    if (aligned > std::numeric_limits<std::uint32_t>::max()) return link_error("aligned address overflow");
    return static_cast<std::uint32_t>(aligned);
}

Result<LinkedImage, ElfError> link(const std::vector<std::span<const std::byte>>& inputs, const LinkOptions& options) {
    IPU_INFO("linking tile image", ipu::log::number("objects", inputs.size()),
             ipu::log::formatted("base", fmt::format("0x{:x}", options.image_base)),
             ipu::log::formatted("entry", options.entry_symbol));

    std::vector<ObjectFile> objects;
    objects.reserve(inputs.size());
    // Any unparseable input stops the link with an object error before anything is placed.
    for (const auto& input : inputs) objects.push_back(IPU_TRY(ObjectFile::parse(input)));

    // The entry symbol is the first root, so its section is kept like any retained symbol's.
    std::vector<std::string> roots{options.entry_symbol};
    roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());
    const std::set<SectionId> reachable = IPU_TRY(reachable_sections(objects, roots));
    IPU_DEBUG("retained reachable sections", ipu::log::number("sections", reachable.size()));

    std::vector<Region> regions;
    for (const auto& [start, end] : options.regions) regions.push_back({start, end});
    if (regions.empty()) regions.push_back({options.image_base, 0xFFFFFFFF});
    // Sorting by start, then end, makes placement fill lower regions first whatever order the
    // caller gave.
    std::sort(regions.begin(), regions.end(),
              [](const Region& a, const Region& b) { return std::pair(a.start, a.end) < std::pair(b.start, b.end); });
    for (const auto& region : regions) {
        // Empty or inverted regions fail, so every region holds at least one address.
        if (region.start >= region.end) return link_error("invalid executable region");
    }
    // The lowest region start is both the image base and the origin that word-offset relocations
    // are measured from.
    const std::uint32_t base = regions.front().start;

    const Placements placements = IPU_TRY(place_sections(objects, reachable, regions));

    LinkedImage image{.base = base};
    // The buffer is zero-filled, so alignment padding and uninitialized sections read as zero.
    image.bytes.assign(placements.image_size(), std::byte{0});
    for (const auto& placed : placements.list()) {
        const Section* section = IPU_TRY(objects[placed.object_index].section(placed.section_index));
        if (section->kind == SectionKind::UninitializedData) continue;
        const auto contents = IPU_TRY(objects[placed.object_index].section_data(placed.section_index));
        // `placed.size` is the header's sh_size, so the data read must be exactly that long.
        if (contents.size() != placed.size) return link_error("section data size mismatch");
        std::copy(contents.begin(), contents.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(placed.offset));
    }

    image.symbols = IPU_TRY(resolve_symbols(objects, placements));
    // Externals override resolved definitions after resolution. They therefore affect only
    // relocations against undefined symbols and the entry lookup.
    for (const auto& [name, value] : options.externals) image.symbols.insert_or_assign(name, value);
    IPU_DEBUG("resolved linked symbols", ipu::log::formatted("symbols", debug_form(image.symbols)));

    // Only placed sections are relocated. Relocations in discarded sections are never resolved, so
    // their undefined symbols cause no error.
    for (std::size_t o = 0; o < objects.size(); ++o) {
        for (const auto& section : objects[o].sections()) {
            const PlacedSection* placed = placements.find(o, section.index);
            if (placed == nullptr) continue;
            for (const auto& relocation : objects[o].relocations(section.index)) {
                const std::int64_t target = IPU_TRY(relocation_target(objects[o], o, relocation, placements, image.symbols));
                std::int64_t value = 0;
                if (__builtin_add_overflow(target, relocation.addend, &value)) {
                    return link_error("relocation value overflow");
                }
                // Example: a target of 0x1000 with addend -0x10 writes 0xFF0, while a sum below
                // zero fails.
                if (value < 0) return link_error("negative relocation value");
                std::size_t location = 0;
                // The relocation offset is section-relative, so adding the section's image offset
                // finds the patch site. `apply_relocation` checks the bounds and leaves the image
                // unchanged on failure.
                if (__builtin_add_overflow(placed->offset, relocation.offset, &location)) {
                    return link_error("relocation offset overflow");
                }
                IPU_TRY(apply_relocation(image.bytes, location, relocation.type, static_cast<std::uint64_t>(value),
                                         base));
            }
        }
    }

    // The entry is read from the final map, so an external with the entry's name replaces its
    // linked address.
    auto entry = image.symbols.find(options.entry_symbol);
    if (entry == image.symbols.end()) return link_error("missing entry symbol", options.entry_symbol);
    image.entry = entry->second;

    // Placements merge only when both address and offset continue. Alignment padding breaks the
    // address and offset runs, and a region jump breaks the address run, so either starts a new
    // segment. Example: (0x100, 0, 0x10) followed by (0x110, 0x10, 8) becomes (0x100, 0, 0x18).
    for (const auto& placed : placements.list()) {
        if (!image.segments.empty()) {
            auto& last = image.segments.back();
            if (std::uint64_t{last.address} + last.size == placed.address && last.offset + last.size == placed.offset) {
                last.size += placed.size;
                continue;
            }
        }
        image.segments.push_back({placed.address, placed.offset, placed.size});
    }

    IPU_INFO("tile image linked", ipu::log::number("bytes", image.bytes.size()),
             ipu::log::number("symbols", image.symbols.size()),
             ipu::log::formatted("entry", fmt::format("0x{:x}", image.entry)));
    return image;
}

}  // namespace ipu::elf
