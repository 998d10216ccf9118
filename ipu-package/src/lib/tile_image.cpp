/*
 * Builds the memory image of one tile from its segments. The image starts at the lowest segment
 * address and reaches the furthest segment end, and each segment's file bytes are copied from its
 * blob to its place in the image. Segments are first checked with the same rule that validation
 * uses.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "ipu/base/log.hpp"
#include "ipu/base/text.hpp"
#include "ipu/package/application.hpp"
#include "segment_rules.hpp"

namespace ipu::package {

void trace_tile_image(std::uint32_t physical_tile, std::uint32_t load_base, std::uint64_t image_bytes) {
    IPU_TRACE("reconstructing tile image", ipu::log::number("physical_tile", physical_tile),
              ipu::log::formatted("load_base", ipu::text::hex(load_base)), ipu::log::number("image_bytes", image_bytes));
}

Result<Bytes, PackageError> Application::tile_image(std::uint32_t physical_tile) const {
    auto tile = std::find_if(tiles.begin(), tiles.end(),
                             [&](const TileImage& image) { return image.physical_tile == physical_tile; });
    if (tile == tiles.end()) return fail(PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
    if (tile->segments.empty()) return fail(PackageError::invalid("tile has no loadable segments"));

    // Callers pass validated applications; checking the tile's segments again
    // keeps every copy inside its blob and the image for those that are not.
    for (const auto& segment : tile->segments) IPU_TRY(check_segment(*this, *tile, segment));

    // Example: segments at 0x800 with memory size 0x40 and at 0x1000 with memory size 0x100 give
    // base 0x800 and length max(0x40, 0x800 + 0x100) = 0x900. The sum is taken in size_t.
    std::uint32_t base = tile->segments.front().address;
    for (const auto& segment : tile->segments) base = std::min(base, segment.address);
    std::size_t length = 0;
    for (const auto& segment : tile->segments) {
        length = std::max<std::size_t>(length, std::size_t{segment.address} - base + segment.memory_size);
    }

    Bytes image(length);
    trace_tile_image(physical_tile, base, length);
    for (const auto& segment : tile->segments) {
        // A segment with no file bytes only reserves room in the image.
        if (segment.file_size == 0) continue;
        const auto& blob = blobs[segment.blob].bytes;
        std::memcpy(image.data() + (segment.address - base), blob.data() + segment.blob_offset, segment.file_size);
    }
    return image;
}

}  // namespace ipu::package
