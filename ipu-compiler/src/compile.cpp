/*
 * Checks the graph and options, then gives each tensor a layout of tiles 0..n-1 with one tile per
 * started KiB and a sharding taken from its rank and kind. For each op in graph order it adds an
 * Exchange phase, but only when some input must move, and then always a Compute phase. Memory is
 * then planned over that phase list, and each tile's highest used byte is recorded. Layouts are
 * looked up by tensor id, so `compile` runs `graph.validate()` before any lookup, and checks slice
 * sizes before building transfers.
 */
#include "ipu/compiler/compile.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ipu/base/log.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/exchange/editing.hpp"

namespace ipu::compiler {

namespace {

// Bytes per tile used when choosing how many tiles a tensor spans.
constexpr std::uint32_t SLICE_GRANULE = 1024;
constexpr std::uint32_t LAYOUT_ALIGNMENT = 16;

// Rounds the quotient up without forming `value + divisor - 1`, so it cannot wrap near UINT64_MAX;
// for example 2049 and 1024 give 3. `divisor` must be non-zero.
std::uint64_t divide_up(std::uint64_t value, std::uint64_t divisor) {
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// The transfers that bring each input onto the tiles of the output's layout.
std::vector<Transfer> operation_transfers(const Graph& graph, const Op& op, const std::vector<Layout>& layouts) {
    // An input on the same tiles with the same sharding as the output needs no transfer. Otherwise
    // output tile i reads from input tile i modulo the input's tile count, and each transfer
    // carries one whole input slice. For example, input on 2 tiles and output on 5 gives sources
    // 0,1,0,1,0; the pairs 0→0 and 1→1 are dropped, leaving 0→2, 1→3 and 0→4.
    std::vector<Transfer> transfers;
    const Layout& output_layout = layouts[op.output.value];
    for (TensorId input : op.inputs) {
        const Layout& input_layout = layouts[input.value];
        if (input_layout.tiles == output_layout.tiles && input_layout.sharding == output_layout.sharding) continue;
        const auto bytes = static_cast<std::uint32_t>(local_bytes(graph.at(input), input_layout));
        for (std::size_t i = 0; i < output_layout.tiles.size(); ++i) {
            const std::uint16_t destination = output_layout.tiles[i];
            const std::uint16_t source = input_layout.tiles[i % input_layout.tiles.size()];
            if (source != destination) transfers.push_back(Transfer{source, destination, input, bytes, std::nullopt});
        }
    }
    return transfers;
}

// Makes one command per output tile, with empty arguments and metadata.
std::vector<KernelCommand> kernel_commands(const Graph& graph, const Op& op, const Layout& output_layout) {
    const Tensor& output = graph.at(op.output);
    std::vector<KernelCommand> commands;
    commands.reserve(output_layout.tiles.size());
    for (std::uint16_t tile : output_layout.tiles) {
        // The last tile's command is the "tail" and all others are "body", so a one-tile layout
        // has only a tail.
        SpecializationKey key{std::string(operation_name(op.kind)), output.shape, worker_count(output),
                              tile == output_layout.tiles.back() ? "tail" : "body", output_layout.alignment};
        commands.push_back(KernelCommand{tile, op.output, op.inputs, {}, std::move(key), {}});
    }
    return commands;
}

}  // namespace

// Accepts only an exchange window that is non-empty and inside the receive window, and a non-empty
// arena list whose arenas are non-empty, strictly ascending and non-overlapping, and all start at
// or above `exchange_limit`.
bool options_valid(const CompilerOptions& options) {
    if (options.tile_count == 0) return false;
    if (options.exchange_base < exchange::RECEIVE_WINDOW_BASE) return false;
    if (options.exchange_limit > exchange::RECEIVE_WINDOW_END) return false;
    if (options.exchange_base >= options.exchange_limit) return false;
    const auto& arenas = options.data_arenas;
    if (arenas.empty()) return false;
    for (const MemoryArena& arena : arenas) {
        if (arena.base >= arena.limit) return false;
    }
    for (std::size_t k = 1; k < arenas.size(); ++k) {
        // Arenas are half-open, so [100, 200) followed by [200, 300) passes, while a second base
        // of 199 fails.
        if (arenas[k - 1].base >= arenas[k].base || arenas[k - 1].limit > arenas[k].base) return false;
    }
    return std::none_of(arenas.begin(), arenas.end(),
                        [&](const MemoryArena& arena) { return arena.base < options.exchange_limit; });
}

// Turns a per-tile slice that does not fit in 32 bits into a Memory error rather than letting it
// truncate later.
CompileResult<std::uint32_t> slice_bytes(const Tensor& tensor, const Layout& layout) {
    const std::uint64_t slice = local_bytes(tensor, layout);
    if (slice > UINT32_MAX) {
        return fail(CompileError::memory(
            fmt::format("tensor {} slice of {} bytes leaves the 32-bit range", tensor.name, slice)));
    }
    return static_cast<std::uint32_t>(slice);
}

std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout) {
    const std::uint64_t bytes = tensor.checked_bytes().value_or(UINT64_MAX);
    // A tensor whose size overflows counts as UINT64_MAX bytes, and an empty tile list counts as
    // one tile; for example 3000 bytes on 3 tiles gives 1000.
    return divide_up(bytes, std::max<std::uint64_t>(layout.tiles.size(), 1));
}

Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
    const std::uint64_t bytes = tensor.checked_bytes().value_or(UINT64_MAX);
    // One tile per started KiB; a tile count of 0 (refused by compile) still
    // gives the one tile every layout has.
    const std::uint64_t most = std::max<std::uint16_t>(tile_count, 1);
    // For example, 2500 bytes with 64 tiles gives 3 tiles, 0 to 2, while 100 KiB gives 100,
    // clamped to 64.
    const auto useful = static_cast<std::uint16_t>(std::clamp<std::uint64_t>(divide_up(bytes, SLICE_GRANULE), 1, most));
    Layout layout;
    layout.tensor = tensor.id;
    layout.tiles.resize(useful);
    for (std::uint16_t tile = 0; tile < useful; ++tile) layout.tiles[tile] = tile;
    const std::size_t rank = tensor.shape.size();
    // Rank-2 weights shard by columns, rank 3 or more by heads, other rank-2 tensors by rows, and
    // rank 1 is replicated.
    if (tensor.kind == TensorKind::Weight && rank == 2) {
        layout.sharding = Sharding::Columns;
    } else if (rank >= 3) {
        layout.sharding = Sharding::Heads;
    } else if (rank == 2) {
        layout.sharding = Sharding::Rows;
    } else {
        layout.sharding = Sharding::Replicated;
    }
    layout.alignment = LAYOUT_ALIGNMENT;
    return layout;
}

std::string_view operation_name(const OpKind& kind) {
    // The table is indexed by the OpKind variant's index, so its order must follow the variant's
    // alternatives; the static_assert catches only a difference in count.
    static constexpr std::string_view names[] = {"matmul",    "add",        "mul",     "reshape",
                                                 "transpose", "layer_norm", "softmax", "gelu"};
    static_assert(std::size(names) == std::variant_size_v<OpKind>);
    return names[kind.index()];
}

// Tensors of 96 or more elements get 6 workers, others get 1; an element count that overflows
// saturates and so also gets 6.
std::uint8_t worker_count(const Tensor& tensor) { return tensor.elements() >= 96 ? 6 : 1; }

CompileResult<Schedule> compile(const Graph& graph, const CompilerOptions& options) {
    IPU_INFO("compiling graph", log::number("operations", graph.ops.size()),
             log::number("tensors", graph.tensors.size()), log::number("tiles", options.tile_count));
    // Validation comes first because it makes tensor ids equal to positions, which every
    // `layouts[id.value]` lookup below relies on.
    IPU_TRY(graph.validate());
    if (!options_valid(options)) return fail(CompileError::graph("invalid compiler options"));
    for (const Tensor& tensor : graph.tensors) {
        if (!tensor.checked_bytes()) return fail(CompileError::graph(fmt::format("tensor {} is too large", tensor.name)));
    }

    Schedule schedule;
    schedule.tile_count = options.tile_count;
    schedule.layouts.reserve(graph.tensors.size());
    for (const Tensor& tensor : graph.tensors) schedule.layouts.push_back(choose_layout(tensor, options.tile_count));
    // Every slice is checked before any transfer is built, so the unchecked 32-bit cast in
    // `operation_transfers` cannot truncate.
    for (const Tensor& tensor : graph.tensors) IPU_TRY(slice_bytes(tensor, schedule.layouts[tensor.id.value]));

    for (const Op& op : graph.ops) {
        std::vector<Transfer> transfers = operation_transfers(graph, op, schedule.layouts);
        if (!transfers.empty()) {
            IPU_TRY(validate_transfers(transfers));
            schedule.phases.push_back(ExchangePhase{std::move(transfers)});
        }
        // Each Compute phase directly follows the Exchange phase that feeds it; phase indices are
        // what allocation live ranges count in.
        schedule.phases.push_back(ComputePhase{op.id, kernel_commands(graph, op, schedule.layouts[op.output.value])});
    }

    schedule.allocations = IPU_TRY(plan_memory(graph, schedule.layouts, schedule.phases, options));

    // Arenas must start at or above the exchange limit, so this is the exchange base whenever the
    // options are valid.
    const std::uint32_t memory_base = std::min(options.exchange_base, options.data_arenas.front().base);
    for (const Allocation& allocation : schedule.allocations) {
        // Placement keeps every region inside an arena at or above the base.
        const std::uint32_t extent = allocation.address + allocation.size - memory_base;
        auto [entry, inserted] = schedule.peak_sram.try_emplace(allocation.tile, extent);
        if (!inserted) entry->second = std::max(entry->second, extent);
    }

    // The maximum over all tiles is only logged and not stored.
    std::uint32_t peak_bytes = 0;
    for (const auto& [tile, bytes] : schedule.peak_sram) peak_bytes = std::max(peak_bytes, bytes);
    IPU_DEBUG("planned tile SRAM", log::number("peak_bytes", peak_bytes));
    IPU_INFO("graph compilation completed", log::number("phases", schedule.phases.size()),
             log::number("allocations", schedule.allocations.size()), log::number("peak_bytes", peak_bytes));
    return schedule;
}

}  // namespace ipu::compiler
