#pragma once
// Tile memory planning: first fit within arenas, sharing addresses between
// regions whose live ranges (in phase indices) do not overlap; and the rules
// every list of transfers that runs as one exchange must satisfy.

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipu/compiler/error.hpp"
#include "ipu/compiler/graph.hpp"
#include "ipu/compiler/schedule.hpp"

namespace ipu::compiler {

// For each tile, copies of the allocations placed on it, in placement order.
// Only looked up by tile, never iterated.
using TileAllocations = std::unordered_map<std::uint16_t, std::vector<Allocation>>;

// Every tensor slice's home, then every staging buffer.
CompileResult<std::vector<Allocation>> plan_memory(const Graph& graph, const std::vector<Layout>& layouts,
                                                   const std::vector<Phase>& phases, const CompilerOptions& options);

// Places one region at the lowest aligned address of the first arena that
// holds it without overlapping a region of the tile live at the same time,
// and records it in both `allocations` and `by_tile`. `label` names the
// region in the error.
CompileResult<void> allocate_region(std::vector<Allocation>& allocations, TileAllocations& by_tile, TensorId tensor,
                                    std::uint16_t tile, std::uint32_t size, std::uint64_t live_from,
                                    std::uint64_t live_until, std::uint32_t alignment, const AllocationKind& kind,
                                    const std::vector<MemoryArena>& arenas, std::string_view label);

constexpr bool lifetimes_overlap(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start,
                                 std::uint64_t b_end) {
    return a_start < b_end && b_start < a_end;
}

// `value` rounded up to a multiple of `alignment` (0 leaves it as it is); an
// overflow of 32 bits is the Memory error "address overflow".
CompileResult<std::uint32_t> align_u32(std::uint32_t value, std::uint32_t alignment);

// Distinct endpoints and non-zero bytes, word-aligned fixed staging addresses
// that stay in 32 bits and do not overlap on a tile, and at most one transfer
// of a tensor to a tile.
CompileResult<void> validate_transfers(const std::vector<Transfer>& transfers);

}  // namespace ipu::compiler
