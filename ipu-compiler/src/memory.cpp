/*
 * Plans on-tile memory for a graph and checks the transfers of an Exchange phase. plan_memory
 * derives each tensor's live range from the phases and places a home region on every tile of its
 * layout in the data arenas. It then places one 16-byte-aligned staging buffer per tensor,
 * destination tile and Exchange phase in the exchange window, live for that phase only.
 * allocate_region places each region first-fit, finds conflicts through the per-tile lists in
 * TileAllocations and appends every result there and to the flat list.
 */
#include "ipu/compiler/memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "ipu/compiler/compile.hpp"
#include "ipu/compiler/location.hpp"

namespace ipu::compiler {

// Rounds up to the next multiple; the alignment need not be a power of two. For value 37 and
// alignment 16 the remainder is 5, giving 48, and overflow becomes a memory error.
CompileResult<std::uint32_t> align_u32(std::uint32_t value, std::uint32_t alignment) {
    if (alignment == 0) return value;  // no constraint rather than a division by zero
    const std::uint32_t remainder = value % alignment;
    if (remainder == 0) return value;
    std::uint32_t aligned = 0;
    if (__builtin_add_overflow(value, alignment - remainder, &aligned)) {
        return fail(CompileError::memory("address overflow"));
    }
    return aligned;
}

// Scans the arenas in order and, within each, addresses from the aligned base upward. It takes the
// first address whose region fits below the limit and overlaps no allocation on this tile with an
// overlapping lifetime. On a conflict the scan jumps to the conflict's aligned end, which lies
// past the current address because the two overlap, so the loop always advances. For example, size
// 32 at alignment 16 against a live [0, 40) tries 0, conflicts and retries at 48. label only names
// the request in the failure message.
CompileResult<void> allocate_region(std::vector<Allocation>& allocations, TileAllocations& by_tile, TensorId tensor,
                                    std::uint16_t tile, std::uint32_t size, std::uint64_t live_from,
                                    std::uint64_t live_until, std::uint32_t alignment, const AllocationKind& kind,
                                    const std::vector<MemoryArena>& arenas, std::string_view label) {
    std::vector<Allocation>& existing = by_tile[tile];
    for (const MemoryArena& arena : arenas) {
        std::uint32_t address = IPU_TRY(align_u32(arena.base, alignment));
        while (address < arena.limit) {
            std::uint32_t end = 0;
            if (__builtin_add_overflow(address, size, &end)) return fail(CompileError::memory("address overflow"));
            if (end > arena.limit) break;
            // Any conflict will do: the jump skips only addresses at which the
            // region would overlap it, so the first one keeps the scan short.
            const auto conflict = std::find_if(existing.begin(), existing.end(), [&](const Allocation& other) {
                return lifetimes_overlap(live_from, live_until, other.live_from, other.live_until) &&
                       address < other.address + std::uint64_t{other.size} && other.address < end;
            });
            if (conflict == existing.end()) {
                Allocation allocation{tensor, tile, address, size, live_from, live_until, kind};
                // The same record goes to the tile's list, which later placements consult, and to
                // the result list.
                existing.push_back(allocation);
                allocations.push_back(std::move(allocation));
                return {};
            }
            std::uint32_t conflict_end = 0;
            if (__builtin_add_overflow(conflict->address, conflict->size, &conflict_end)) {
                return fail(CompileError::memory("address overflow"));
            }
            address = IPU_TRY(align_u32(conflict_end, alignment));
        }
    }
    return fail(CompileError::memory(fmt::format("tile {} has no arena for {} bytes allocating {}", tile, size, label)));
}

namespace {

// The caller's graph, layouts and phases are trusted no further than this:
// every index that planning reads afterwards has been tested.
CompileResult<void> check_plan_inputs(const Graph& graph, const std::vector<Layout>& layouts,
                                      const std::vector<Phase>& phases) {
    IPU_TRY(graph.validate());
    const std::size_t tensor_count = graph.tensors.size();
    for (TensorId output : graph.outputs) {
        if (output.value >= tensor_count) {
            return fail(CompileError::graph(fmt::format("unknown output tensor {}", output.value)));
        }
    }
    if (layouts.size() != tensor_count) return fail(CompileError::graph("layouts do not match the graph's tensors"));
    for (std::uint64_t i = 0; i < phases.size(); ++i) {
        bool known = true;
        // A compute phase must name an existing op, and an exchange phase may move only existing
        // tensors.
        if (const auto* compute = std::get_if<ComputePhase>(&phases[i])) {
            known = compute->op.value < graph.ops.size();
        } else {
            for (const Transfer& transfer : std::get<ExchangePhase>(phases[i]).transfers) {
                known = known && transfer.tensor.value < tensor_count;
            }
        }
        if (!known) return fail(CompileError::graph(fmt::format("phase {} names no part of the graph", i)));
    }
    return {};
}

}  // namespace

CompileResult<std::vector<Allocation>> plan_memory(const Graph& graph, const std::vector<Layout>& layouts,
                                                   const std::vector<Phase>& phases, const CompilerOptions& options) {
    IPU_TRY(check_plan_inputs(graph, layouts, phases));
    const std::size_t tensor_count = graph.tensors.size();
    // produced holds each tensor's producing phase, or 0 when no phase produces it. consumed is
    // one past the last phase that writes, reads or moves it. For example, a tensor produced in
    // phase 2 and read in phase 5 is live over [2, 6).
    std::vector<std::uint64_t> produced(tensor_count, 0);
    std::vector<std::uint64_t> consumed(tensor_count, 0);
    auto extend = [&](TensorId tensor, std::uint64_t until) {
        consumed[tensor.value] = std::max(consumed[tensor.value], until);
    };
    for (std::uint64_t i = 0; i < phases.size(); ++i) {
        if (const auto* compute = std::get_if<ComputePhase>(&phases[i])) {
            const Op& op = graph.at(compute->op);
            produced[op.output.value] = i;
            // The producing phase writes the tensor even when nothing reads
            // it later, so its home must not lie over regions live then.
            extend(op.output, i + 1);
            for (TensorId input : op.inputs) extend(input, i + 1);
        } else {
            for (const Transfer& transfer : std::get<ExchangePhase>(phases[i]).transfers) {
                extend(transfer.tensor, i + 1);
            }
        }
    }
    // Graph outputs stay live through the last phase.
    for (TensorId output : graph.outputs) extend(output, phases.size());

    std::vector<Allocation> allocations;
    TileAllocations by_tile;
    // Homes are placed tensor by tensor in graph order and tile by tile in layout order, and
    // first-fit makes this order decide the addresses. Each home's size is the slice bytes rounded
    // up to the layout's alignment.
    for (const Tensor& tensor : graph.tensors) {
        const Layout& layout = layouts[tensor.id.value];
        const std::uint32_t size = IPU_TRY(align_u32(IPU_TRY(slice_bytes(tensor, layout)), layout.alignment));
        for (std::uint16_t tile : layout.tiles) {
            IPU_TRY(allocate_region(allocations, by_tile, tensor.id, tile, size, produced[tensor.id.value],
                                    consumed[tensor.id.value], layout.alignment, HomeKind{}, options.data_arenas,
                                    tensor.name));
        }
    }

    const std::vector<MemoryArena> window{MemoryArena::low(options.exchange_base, options.exchange_limit)};
    // (tensor, tile, phase) of every staging buffer placed so far.
    std::unordered_set<std::tuple<TensorId, std::uint16_t, std::uint64_t>, TupleHash> staged;
    for (std::uint64_t i = 0; i < phases.size(); ++i) {
        const auto* exchange = std::get_if<ExchangePhase>(&phases[i]);
        if (exchange == nullptr) continue;
        for (const Transfer& transfer : exchange->transfers) {
            // A triple already seen is skipped, so each gets exactly one buffer.
            if (!staged.emplace(transfer.tensor, transfer.destination_tile, i).second) continue;
            // Staging sizes round up to 16 bytes, for example 20 to 32, and each buffer is live
            // only over [i, i + 1).
            const std::uint32_t size = IPU_TRY(align_u32(transfer.bytes, 16));
            IPU_TRY(allocate_region(allocations, by_tile, transfer.tensor, transfer.destination_tile, size, i, i + 1,
                                    16, ExchangeStagingKind{i}, window,
                                    fmt::format("tensor {} exchange staging", transfer.tensor.value)));
        }
    }
    return allocations;
}

// Checks one phase's transfers. No tile may send to itself, no transfer may be empty, and each
// tensor may reach a destination tile at most once. Fixed staging addresses must be word aligned
// and must not overflow or overlap on one tile.
CompileResult<void> validate_transfers(const std::vector<Transfer>& transfers) {
    std::unordered_set<Location, TupleHash> destinations;
    std::vector<std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>> direct_ranges;
    for (const Transfer& transfer : transfers) {
        if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
            return fail(CompileError::graph("invalid exchange transfer"));
        }
        if (transfer.staging_address) {
            const std::uint32_t start = *transfer.staging_address;
            if (start % 4 != 0) return fail(CompileError::graph("exchange staging address is not word aligned"));
            std::uint32_t end = 0;
            if (__builtin_add_overflow(start, transfer.bytes, &end)) {
                return fail(CompileError::memory("exchange staging address overflow"));
            }
            direct_ranges.emplace_back(transfer.destination_tile, start, end);
        }
        if (!destinations.emplace(transfer.tensor, transfer.destination_tile).second) {
            return fail(CompileError::graph("multiple sends target one tensor region in an epoch"));
        }
    }
    // Sorting by tile and then start groups each tile's ranges. Because starts ascend, any overlap
    // makes some adjacent pair overlap, so comparing neighbours is enough. For example, ranges [0,
    // 16) and [8, 24) on tile 3 fail because 8 < 16.
    std::sort(direct_ranges.begin(), direct_ranges.end());
    for (std::size_t k = 1; k < direct_ranges.size(); ++k) {
        const auto& [tile, start, end] = direct_ranges[k - 1];
        const auto& [next_tile, next_start, next_end] = direct_ranges[k];
        if (tile == next_tile && next_start < end) {
            return fail(CompileError::memory("direct exchange staging regions overlap on one tile"));
        }
    }
    return {};
}

}  // namespace ipu::compiler
