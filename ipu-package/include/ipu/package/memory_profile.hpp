#pragma once
// The in-memory memory profile: the tile memory window a compiled program
// was laid out in and, per profiled tile, its allocated regions. Values are
// carried as the producer wrote them: regions are not related to one
// another or to the window.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu/base/io.hpp"
#include "ipu/base/result.hpp"
#include "ipu/package/error.hpp"

namespace ipu::package {

struct MemoryRegion {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::string category;
    std::string name;
    std::optional<std::uint64_t> tensor;
    std::uint64_t live_from = 0;
    std::uint64_t live_until = 0;  // the largest value means "to the end"

    bool operator==(const MemoryRegion&) const = default;
};

struct TileMemory {
    std::uint16_t logical_tile = 0;
    std::uint16_t physical_tile = 0;
    std::vector<MemoryRegion> regions;

    bool operator==(const TileMemory&) const = default;
};

struct MemoryProfile {
    std::uint32_t memory_base = 0;
    std::uint32_t memory_size = 0;
    std::vector<TileMemory> tiles;

    // Reads the memory-profile message at the start of the file (schema
    // version 1; anything after the message is ignored). Tile numbers must
    // fit in 16 bits and texts must be UTF-8; no partial profile is returned.
    static Result<MemoryProfile, PackageError> read(io::InputFile input);
    // The same over bytes in memory.
    static Result<MemoryProfile, PackageError> read(std::span<const std::byte> bytes);

    bool operator==(const MemoryProfile&) const = default;
};

}  // namespace ipu::package
