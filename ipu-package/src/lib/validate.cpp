/*
 * Checks an Application in a fixed order and returns the first broken rule. The tile list must not
 * be empty, and device configuration writes must be aligned and distinct. Each tile must appear
 * once, with segments that lie inside tile memory and their blobs and do not overlap. Bindings
 * need distinct non-empty names and slices in the memory of the package's tiles. Host pages must
 * hold the command word and every call slice. The tile check yields the set of physical tiles that
 * the binding check needs, so it must run first.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ipu/base/text.hpp"
#include "ipu/package/application.hpp"
#include "segment_rules.hpp"

namespace ipu::package {

namespace {

// Ends are summed in 64 bits and compared with this bound, so an address plus size that would wrap
// in 32 bits is caught.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// [start, end) inside the tile-memory window; an end of exactly 0xe8000 is in.
bool inside_tile_memory(std::uint64_t start, std::uint64_t end) {
    return start >= tile_memory_base && end <= tile_memory_end;
}

Unexpected<PackageError> invalid(std::string text) { return fail(PackageError::invalid(std::move(text))); }

// A rule broken by a named binding or call: the name comes from the file, so
// its control characters are shown as visible escapes.
Unexpected<PackageError> invalid_named(fmt::format_string<std::string> rule, std::string_view name) {
    return invalid(fmt::format(rule, text::visible(name)));
}

Result<void, PackageError> check_config_writes(const Application& application) {
    std::unordered_set<std::uint32_t> seen;
    for (const auto& write : application.device_config_writes) {
        // The low two bits must be clear, so offsets are multiples of 4. For example, 0x12 fails,
        // and a second write to 0x10 fails as a duplicate.
        if ((write.offset & 3) != 0 || !seen.insert(write.offset).second) {
            return invalid("unaligned or duplicate device configuration write");
        }
    }
    return {};
}

Result<void, PackageError> check_overlaps(const TileImage& tile) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (const auto& segment : tile.segments) {
        // Empty segments cover no memory and are left out. Ends fit in 32 bits because
        // check_segment has already passed for these segments.
        if (segment.memory_size != 0) ranges.emplace_back(segment.address, segment.address + segment.memory_size);
    }
    // Once ranges are sorted by start, any overlap shows between neighbours: if a range overlaps a
    // later one, the range right after it also starts before its end. Ranges are half-open, so
    // 0x100..0x200 followed by 0x200..0x280 passes, while 0x180..0x280 fails.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        const auto& [p_start, p_end] = ranges[i - 1];
        const auto& [q_start, q_end] = ranges[i];
        if (q_start < p_end) {
            return invalid(fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                                       tile.physical_tile, p_start, p_end, q_start, q_end));
        }
    }
    return {};
}

// The package's physical tiles when every tile keeps the rules.
Result<std::unordered_set<std::uint32_t>, PackageError> check_tiles(const Application& application) {
    std::unordered_set<std::uint32_t> seen;
    for (const auto& tile : application.tiles) {
        if (!seen.insert(tile.physical_tile).second) {
            return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
        }
        for (const auto& segment : tile.segments) IPU_TRY(check_segment(application, tile, segment));
        IPU_TRY(check_overlaps(tile));
    }
    return seen;
}

Result<void, PackageError> check_bindings(const Application& application,
                                          const std::unordered_set<std::uint32_t>& package_tiles) {
    std::unordered_set<std::string_view> names;
    // Names must be distinct across inputs, outputs and weights together, so an input and a weight
    // with the same name count as a duplicate.
    for (const auto* list : {&application.inputs, &application.outputs, &application.weights}) {
        for (const auto& binding : *list) {
            if (binding.name.empty() || !names.insert(binding.name).second) {
                return invalid_named("empty or duplicate binding {}", binding.name);
            }
            for (const auto& slice : binding.slices) {
                // Bounding the size first keeps the 64-bit sum below from wrapping.
                if (slice.size > u32_max) return invalid_named("binding {} slice is too large", binding.name);
                const std::uint64_t end = std::uint64_t{slice.tile_address} + slice.size;
                if (end > u32_max) return invalid("binding address overflow");
                if (!package_tiles.contains(slice.tile) || !inside_tile_memory(slice.tile_address, end)) {
                    return invalid_named("binding {} references invalid tile memory", binding.name);
                }
            }
        }
    }
    return {};
}

// `offset` + `size` fits in 64 bits and does not pass `limit`.
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
    // Comparing against limit - offset means no sum can wrap. Offset 6, size 4, limit 8 fails
    // because 4 > 2, while offset 4, size 4 passes.
    return offset <= limit && size <= limit - offset;
}

Result<void, PackageError> check_host_exchange(const HostExchange& exchange) {
    std::unordered_map<std::uint32_t, std::uint64_t> page_sizes;
    // emplace keeps the first entry for an index, so a repeated page index leaves the map smaller
    // than the table and is rejected.
    for (const auto& page : exchange.pages) page_sizes.emplace(page.index, page.size);
    if (page_sizes.size() != exchange.pages.size()) return invalid("invalid host page table");
    for (std::uint32_t index : exchange.attach_order) {
        if (!page_sizes.contains(index)) return invalid("invalid host page table");
    }

    // A 4-byte command word must fit inside its page, but only when there are calls.
    if (!exchange.calls.empty()) {
        auto page = page_sizes.find(exchange.command_page);
        if (page == page_sizes.end() || !fits(exchange.command_offset, 4, page->second)) {
            return invalid("invalid host startup protocol");
        }
    }

    for (const auto& call : exchange.calls) {
        if (call.invocations == 0) return invalid_named("host call {} has no invocations", call.name);
        for (const auto* slices : {&call.inputs, &call.outputs}) {
            for (const auto& slice : *slices) {
                auto page = page_sizes.find(slice.page);
                if (page == page_sizes.end()) {
                    return invalid_named("host call {} references missing page", call.name);
                }
                if (!fits(slice.page_offset, slice.size, page->second)) {
                    return invalid_named("host call {} exceeds page bounds", call.name);
                }
            }
        }
    }
    return {};
}

}  // namespace

Result<void, PackageError> check_segment(const Application& application, const TileImage& tile,
                                         const Segment& segment) {
    // The overflow message is reported before the other segment rules are tried.
    const std::uint64_t end = std::uint64_t{segment.address} + segment.memory_size;
    if (end > u32_max) return invalid("segment address overflow");
    const bool valid = inside_tile_memory(segment.address, end) && segment.file_size <= segment.memory_size &&
                       segment.blob < application.blobs.size() &&
                       fits(segment.blob_offset, segment.file_size, application.blobs[segment.blob].bytes.size());
    if (!valid) return invalid(fmt::format("invalid segment on tile {}", tile.physical_tile));
    return {};
}

Result<void, PackageError> Application::validate() const {
    if (tiles.empty()) return invalid("application has no tiles");
    IPU_TRY(check_config_writes(*this));
    const auto package_tiles = IPU_TRY(check_tiles(*this));
    IPU_TRY(check_bindings(*this, package_tiles));
    return check_host_exchange(host_exchange);
}

}  // namespace ipu::package
