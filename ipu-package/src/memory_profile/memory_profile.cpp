/*
 * Reads a memory profile message into a MemoryProfile. The schema version must be 1. Each tile is
 * then converted in file order, together with its regions, and the memory window's base and size
 * are copied last. Both read overloads parse the message and then share convert.
 */
#include "ipu/package/memory_profile.hpp"

#include <limits>

#include "ipu/package/message.hpp"
#include "ipu/package/schema/memory_profile.capnp.h"

namespace ipu::package {

namespace {

// Tile numbers are stored in 16 bits: 65535 is accepted, and 65536 is rejected before the
// narrowing casts.
constexpr std::uint32_t tile_limit = std::numeric_limits<std::uint16_t>::max();

MemoryRegion region(schema::MemoryRegion::Reader source, std::string category, std::string name) {
    MemoryRegion target;
    target.address = source.getAddress();
    target.size = source.getSize();
    target.category = std::move(category);
    target.name = std::move(name);
    // The tensor is set only when the message flags one; otherwise it keeps its default.
    if (source.getHasTensor()) target.tensor = source.getTensor();
    target.live_from = source.getLiveFrom();
    target.live_until = source.getLiveUntil();
    return target;
}

Result<TileMemory, PackageError> tile(schema::TileMemory::Reader source) {
    TileMemory target;
    const std::uint32_t logical = source.getLogicalTile();
    if (logical > tile_limit) return fail(PackageError::invalid("logical tile exceeds u16"));
    const std::uint32_t physical = source.getPhysicalTile();
    if (physical > tile_limit) return fail(PackageError::invalid("physical tile exceeds u16"));
    target.logical_tile = static_cast<std::uint16_t>(logical);
    target.physical_tile = static_cast<std::uint16_t>(physical);
    const auto regions = source.getRegions();
    target.regions.reserve(regions.size());
    for (auto entry : regions) {
        // Both texts are read before the region is built, so an invalid text ends the read without
        // adding a partial region.
        std::string category = IPU_TRY(read_text(entry.getCategory()));
        std::string name = IPU_TRY(read_text(entry.getName()));
        target.regions.push_back(region(entry, std::move(category), std::move(name)));
    }
    return target;
}

Result<MemoryProfile, PackageError> convert(MessageInput& message) {
    return guarded([&]() -> Result<MemoryProfile, PackageError> {
        const auto root = message.root<schema::MemoryProfile>();
        const std::uint32_t version = root.getSchemaVersion();
        if (version != 1) {
            return fail(PackageError::invalid("unsupported memory profile schema version " + std::to_string(version)));
        }
        MemoryProfile profile;
        const auto tiles = root.getTiles();
        profile.tiles.reserve(tiles.size());
        // IPU_TRY returns the first failing tile's error at once, and the tiles after it are not
        // read.
        for (auto entry : tiles) profile.tiles.push_back(IPU_TRY(tile(entry)));
        profile.memory_base = root.getMemoryBase();
        profile.memory_size = root.getMemorySize();
        return profile;
    });
}

}  // namespace

Result<MemoryProfile, PackageError> MemoryProfile::read(io::InputFile input) {
    auto message = IPU_TRY(MessageInput::read(std::move(input)));
    return convert(message);
}

Result<MemoryProfile, PackageError> MemoryProfile::read(std::span<const std::byte> bytes) {
    auto message = IPU_TRY(MessageInput::read(bytes));
    return convert(message);
}

}  // namespace ipu::package
