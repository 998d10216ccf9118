/*
 * Places the D600's logical tiles on physical tile numbers and estimates, from two physical
 * numbers alone, the direction a send takes and the cycle offset at which its data reaches the
 * receiver's mux. Topology::d600 fills a logical-to-physical table once through
 * d600_logical_to_physical, and physical() looks numbers up in it with a bounds check.
 * route_displacement is shared by direction and time_to_mux.
 */
#include "ipu/exchange/topology.hpp"

#include <cstdlib>

namespace ipu::exchange {

namespace {

// Pairs of logical tiles per block; a block runs along one column pair.
constexpr std::uint16_t PAIRS_PER_BLOCK = 23;
constexpr std::uint16_t TILES_PER_ROW = 64;

}  // namespace

// For example, logical 1 is lane 1 of pair 0 and maps to physical 2, while logical 46 opens block
// 1, whose reversed row 22 and column 1 give 22 * 64 + 1 = 1409.
std::uint16_t d600_logical_to_physical(std::uint16_t logical) {
    const std::uint16_t pair = logical / 2;
    const std::uint16_t lane = logical % 2;
    const std::uint16_t block = pair / PAIRS_PER_BLOCK;
    std::uint16_t row = pair % PAIRS_PER_BLOCK;
    // Odd blocks run their rows in reverse.
    if (block % 2 == 1) row = static_cast<std::uint16_t>(PAIRS_PER_BLOCK - 1 - row);
    // Blocks 2k and 2k + 1 fill columns 4k and 4k + 1, and the second lane of a pair sits two
    // columns further on.
    const std::uint16_t column = static_cast<std::uint16_t>((block / 2) * 4 + block % 2);
    return static_cast<std::uint16_t>(row * TILES_PER_ROW + column + lane * 2);
}

// The timing functions work on small values (the displacement lies in -47 to
// 47), so 64-bit signed intermediates cannot overflow for any inputs.
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination) {
    const std::int64_t source_raw = (source >> 2) & 15;
    const std::int64_t destination_raw = (destination >> 2) & 15;
    // Values 8 to 15 of the 4-bit field fold onto 7 down to 0.
    const std::int64_t source_column = source_raw > 7 ? (source_raw ^ 15) : source_raw;
    const std::int64_t destination_column = destination_raw > 7 ? (destination_raw ^ 15) : destination_raw;
    const std::int64_t source_mux = source_column + ((source_raw >> 3) ^ static_cast<std::int64_t>(source & 1));
    const std::int64_t base = (destination_column - source_mux) * 6;
    const std::int64_t destination_lane = destination & 3;
    const std::int64_t destination_half = destination_raw >> 3;
    std::int64_t result = 0;
    if (destination_lane <= 1) {
        result = base + (destination_half == destination_lane ? 1 : 5);
    } else {
        result = base + (destination_half == static_cast<std::int64_t>(destination & 1) ? 2 : 4);
    }
    return static_cast<std::int32_t>(result);
}

std::uint32_t direction(std::uint32_t source, std::uint32_t destination) {
    // A displacement of zero or less gives direction 2.
    return route_displacement(source, destination) >= 1 ? 1 : 2;
}

std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination) {
    const std::int64_t source_raw = (source >> 2) & 15;
    const std::int64_t destination_raw = (destination >> 2) & 15;
    const std::int64_t source_low = (source >> 2) & 7;
    const std::int64_t displacement = route_displacement(source, destination);
    const std::int64_t source_edge = source_raw > 7 ? ((source_raw * 4) ^ 0x3C) : source_raw * 4;
    const std::int64_t destination_edge = destination_raw > 7 ? ((destination_raw * 4) ^ 0x3C) : destination_raw * 4;
    const std::int64_t local = ((source >> 2) & 8) | ((source >> 3) & 3);
    const std::int64_t crossing = local - destination_raw + ((source_low >> 1) ^ 3);
    const bool same_region = (source & 0x20) == (destination & 0x20);
    const std::int64_t turn = same_region ? source_low + 1 : 16 - source_low;
    const std::int64_t group_delta =
        (static_cast<std::int64_t>((source >> 6) & 31) - static_cast<std::int64_t>((destination >> 6) & 31)) * 2;
    // For example, time_to_mux(0, 2) has crossing 3, turn 1 and displacement 2, so the result is 3
    // + 1 + 2 - 34 = -28, and point_to_point then delays the sender 112 - 1 + 28 = 139 cycles.
    const std::int64_t result =
        crossing + source_edge + turn - destination_edge + group_delta + std::llabs(displacement) - 34;
    return static_cast<std::int32_t>(result);
}

Topology Topology::d600() {
    std::vector<std::uint16_t> table(D600_TILE_COUNT);
    for (std::uint16_t logical = 0; logical < D600_TILE_COUNT; ++logical) {
        table[logical] = d600_logical_to_physical(logical);
    }
    return Topology(std::move(table));
}

ExchangeResult<std::uint16_t> Topology::physical(std::uint16_t logical) const {
    if (logical >= logical_to_physical_.size()) return fail(ExchangeError::tile(logical));
    return logical_to_physical_[logical];
}

}  // namespace ipu::exchange
