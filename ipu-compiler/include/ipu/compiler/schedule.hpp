#pragma once
// A compiled schedule and the values it is made of: layouts, phases with
// their transfers and kernel commands, tile-memory allocations, and the
// lowered exchange phases that the exchange lowering produces from it.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ipu/compiler/error.hpp"
#include "ipu/compiler/graph.hpp"
#include "ipu/exchange/editing.hpp"
#include "ipu/exchange/topology.hpp"

namespace ipu::compiler {

enum class MemoryPlacement : std::uint8_t { Low, High };

// The half-open byte range [base, limit) of tile memory. The planner fills
// every arena from its base upward whatever its placement tag.
struct MemoryArena {
    std::uint32_t base = 0;
    std::uint32_t limit = 0;
    MemoryPlacement placement = MemoryPlacement::Low;

    static MemoryArena low(std::uint32_t base, std::uint32_t limit) { return {base, limit, MemoryPlacement::Low}; }
    static MemoryArena high(std::uint32_t base, std::uint32_t limit) { return {base, limit, MemoryPlacement::High}; }
    bool operator==(const MemoryArena&) const = default;
};

struct CompilerOptions {
    std::uint16_t tile_count = 64;
    // The exchange window, where staging buffers go.
    std::uint32_t exchange_base = exchange::RECEIVE_WINDOW_BASE;
    std::uint32_t exchange_limit = exchange::RECEIVE_WINDOW_END;
    // Tried in list order for tensor slices.
    std::vector<MemoryArena> data_arenas{MemoryArena::high(0x58000, 0x80000), MemoryArena::low(0x88000, 0xe0000)};

    static CompilerOptions defaults() { return {}; }
    bool operator==(const CompilerOptions&) const = default;
};

enum class Sharding : std::uint8_t { Replicated, Rows, Columns, Heads };

struct Layout {
    TensorId tensor;
    // Always 0, 1, ... n - 1.
    std::vector<std::uint16_t> tiles;
    Sharding sharding = Sharding::Replicated;
    std::uint32_t alignment = 16;
    bool operator==(const Layout&) const = default;
};

// One copy of a tensor slice between two tiles.
struct Transfer {
    std::uint16_t source_tile = 0;
    std::uint16_t destination_tile = 0;
    TensorId tensor;
    std::uint32_t bytes = 0;
    // A destination address fixed by the transfer itself; the compiler never
    // sets one and leaves the choice to the memory planner.
    std::optional<std::uint32_t> staging_address;
    bool operator==(const Transfer&) const = default;
};

// Which kernel variant a compute step needs.
struct SpecializationKey {
    std::string operation;
    Shape shape;
    std::uint8_t worker_count = 1;
    std::string role;  // "body" or "tail"
    std::uint32_t alignment = 16;
    bool operator==(const SpecializationKey&) const = default;
};

// The compute step of one operation on one tile.
struct KernelCommand {
    std::uint16_t tile = 0;
    TensorId output;
    std::vector<TensorId> inputs;
    std::vector<std::uint32_t> arguments;
    SpecializationKey specialization;
    std::map<std::string, std::string> metadata;
    bool operator==(const KernelCommand&) const = default;
};

struct ExchangePhase {
    std::vector<Transfer> transfers;
    bool operator==(const ExchangePhase&) const = default;
};

struct ComputePhase {
    OpId op;
    std::vector<KernelCommand> commands;
    bool operator==(const ComputePhase&) const = default;
};

using Phase = std::variant<ExchangePhase, ComputePhase>;

struct HomeKind {
    bool operator==(const HomeKind&) const = default;
};
// A home that reuses another tensor's storage; the planner never makes one.
struct HomeAliasKind {
    TensorId source;
    bool operator==(const HomeAliasKind&) const = default;
};
// The buffer that receives a transfer of the Exchange phase `phase`.
struct ExchangeStagingKind {
    std::uint64_t phase = 0;
    bool operator==(const ExchangeStagingKind&) const = default;
};

using AllocationKind = std::variant<HomeKind, HomeAliasKind, ExchangeStagingKind>;

// True for Home and HomeAlias.
inline bool has_home_address(const AllocationKind& kind) { return !std::holds_alternative<ExchangeStagingKind>(kind); }

// One region of one tile, live during the phases [live_from, live_until).
struct Allocation {
    TensorId tensor;
    std::uint16_t tile = 0;
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    std::uint64_t live_from = 0;
    std::uint64_t live_until = 0;
    AllocationKind kind;
    bool operator==(const Allocation&) const = default;
};

enum class ExchangeAddressing : std::uint8_t { Relative = 0, Absolute = 1 };

struct ExchangeCost {
    std::uint32_t launches = 0;
    // The phase horizon: every tile program of the phase ends at this cycle.
    std::uint64_t estimated_cycles = 0;
    // Words per group, counted once whatever its number of destinations.
    std::uint64_t payload_words = 0;
    bool operator==(const ExchangeCost&) const = default;
};

using ExchangeRow = exchange::PlanRow;

struct LoweredExchangeGroup {
    std::uint16_t source_tile = 0;
    std::vector<std::uint16_t> destination_tiles;  // ascending
    TensorId tensor;
    std::uint32_t bytes = 0;
    ExchangeAddressing addressing = ExchangeAddressing::Absolute;
    ExchangeRow sender{};
    std::vector<ExchangeRow> receivers;  // one per destination, in order
    bool operator==(const LoweredExchangeGroup&) const = default;
};

struct LoweredExchangeEpoch {
    std::vector<LoweredExchangeGroup> groups;
    // The finished program of every logical tile that takes part.
    std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
    ExchangeCost cost;
    bool operator==(const LoweredExchangeEpoch&) const = default;
};

struct LoweredExchangePhase {
    // Index in the schedule's phase list, Compute phases included.
    std::uint64_t phase = 0;
    // Empty when the phase has no transfers, else one epoch.
    std::vector<LoweredExchangeEpoch> epochs;
    ExchangeCost cost;
    bool operator==(const LoweredExchangePhase&) const = default;
};

class AllocationIndex;

struct Schedule {
    std::vector<Layout> layouts;  // one per tensor, in tensor order
    std::vector<Phase> phases;
    std::vector<Allocation> allocations;
    std::uint16_t tile_count = 0;
    // Highest byte used on each tile that has allocations, counted from the
    // start of tile memory's exchange window.
    std::map<std::uint16_t, std::uint32_t> peak_sram;

    // Lowers every Exchange phase into timed per-tile exchange programs.
    CompileResult<std::vector<LoweredExchangePhase>> lower_exchanges(const exchange::Topology& topology) const;
    // The same, with the index of this schedule's allocations already built.
    CompileResult<std::vector<LoweredExchangePhase>> lower_exchanges_with_index(
        const exchange::Topology& topology, const AllocationIndex& index) const;

    bool operator==(const Schedule&) const = default;
};

}  // namespace ipu::compiler
