#pragma once
// Logical-to-physical tile numbering (D600) and the exchange timing model.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ipu/exchange/error.hpp"
#include "ipu/exchange/plan.hpp"

namespace ipu::exchange {

// Number of tiles of the D600 numbering.
inline constexpr std::uint16_t D600_TILE_COUNT = 1472;

// Physical tile number of a logical tile in the D600 numbering.
std::uint16_t d600_logical_to_physical(std::uint16_t logical);

// Signed route displacement between two physical tiles.
std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);
// Direction operand of a send from `source` to `destination`: 1 or 2.
std::uint32_t direction(std::uint32_t source, std::uint32_t destination);
// Cycles from the send on `source` until the data reaches the mux of
// `destination` (negative for near tiles).
std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

class Topology {
public:
    // Entry i is the physical number of logical tile i.
    explicit Topology(std::vector<std::uint16_t> logical_to_physical)
        : logical_to_physical_(std::move(logical_to_physical)) {}

    static Topology d600();

    const std::vector<std::uint16_t>& logical_to_physical() const { return logical_to_physical_; }
    std::size_t tile_count() const { return logical_to_physical_.size(); }
    // Tile(logical) when the tile is not in the topology.
    ExchangeResult<std::uint16_t> physical(std::uint16_t logical) const;

    // Plans `count` words from one logical tile to another. The receiver row
    // still needs finalize_point_receiver and both rows their addresses.
    ExchangeResult<Plan> point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                         std::uint32_t count) const;

    // Plans `count` words from one logical tile to each of `receivers`,
    // starting `schedule_offset` cycles after the earliest start the timing
    // allows. Receiver rows are complete apart from their buffer addresses.
    ExchangeResult<MulticastPlan> multicast(std::uint16_t sender_logical, std::span<const std::uint16_t> receivers,
                                            std::uint32_t count, std::uint32_t schedule_offset) const;

private:
    std::vector<std::uint16_t> logical_to_physical_;
};

}  // namespace ipu::exchange
