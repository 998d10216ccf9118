/*
 * Exercises the compiler end to end: which options it accepts, the order in which graph and option
 * errors are reported, what it logs, per-tensor layouts, kernel commands, exchange transfers, SRAM
 * placement with peak accounting, and the fixed plan for the default encoder layer. Most tests
 * build a small Graph and run compile with default or adjusted CompilerOptions. They then compare
 * the resulting Schedule's phases, allocations, layouts and peak_sram against values worked out by
 * hand. Failures are checked through the error's display string, so the exact message wording is
 * part of what these tests pin down.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "ipu/compiler/compile.hpp"
#include "ipu/compiler/encoder.hpp"
#include "varnel/testing/support.hpp"

namespace ipu::compiler {
namespace {

// x -> gelu -> output: the smallest graph that compiles.
Graph small_graph(Shape shape = {4, 8}) {
    Graph graph;
    const TensorId x = graph.input("x", std::move(shape));
    // value() is called without checking, so a failure to build the gelu would fail the test here
    // rather than produce a partial graph.
    const TensorId y = graph.gelu("act", x).value();
    // EXPECT_TRUE inside a helper records a failure in whichever test called it but does not stop
    // it, so the graph is still returned.
    EXPECT_TRUE(graph.mark_output(y).ok());
    return graph;
}

TEST(CompilerOptionsTest, DefaultsAndRefusals) {
    // The defaults are an exchange window of [0x50000, 0x58000) and two arenas in ascending
    // address order. The first arena starts exactly at the window limit, and there is a gap from
    // 0x80000 to 0x88000 before the second.
    const CompilerOptions defaults = CompilerOptions::defaults();
    EXPECT_EQ(defaults.tile_count, 64);
    EXPECT_EQ(defaults.exchange_base, 0x50000u);
    EXPECT_EQ(defaults.exchange_limit, 0x58000u);
    EXPECT_EQ(defaults.data_arenas,
              (std::vector<MemoryArena>{MemoryArena::high(0x58000, 0x80000), MemoryArena::low(0x88000, 0xe0000)}));
    EXPECT_TRUE(options_valid(defaults));

    struct Case {
        std::string label;
        std::function<void(CompilerOptions&)> change;
        bool valid;
    };
    // Taken together, the cases reject each of these: zero tiles, a window reaching outside
    // [0x50000, 0x58000], an empty window, no arenas, an empty arena, equal or descending arena
    // bases, overlapping arenas, and an arena starting below exchange_limit. Touching arenas are
    // accepted, and so is a window that does not start at 0x50000.
    const std::vector<Case> cases{
        {"zero tiles", [](auto& o) { o.tile_count = 0; }, false},
        {"base below window", [](auto& o) { o.exchange_base = 0x4ffff; }, false},
        {"limit above window", [](auto& o) { o.exchange_limit = 0x58001; }, false},
        {"empty window", [](auto& o) { o.exchange_base = o.exchange_limit; }, false},
        {"no arenas", [](auto& o) { o.data_arenas.clear(); }, false},
        {"empty arena", [](auto& o) { o.data_arenas[1].limit = o.data_arenas[1].base; }, false},
        {"equal bases", [](auto& o) { o.data_arenas[1] = MemoryArena::low(0x58000, 0x90000); }, false},
        {"out of order", [](auto& o) { std::swap(o.data_arenas[0], o.data_arenas[1]); }, false},
        {"overlapping", [](auto& o) { o.data_arenas[0].limit = 0x88010; }, false},
        {"below window limit", [](auto& o) { o.data_arenas[0].base = 0x57ff0; }, false},
        {"touching arenas", [](auto& o) { o.data_arenas[0].limit = 0x88000; }, true},
        {"arena at window limit", [](auto& o) { o.data_arenas[0].base = o.exchange_limit; }, true},
        {"one tile", [](auto& o) { o.tile_count = 1; }, true},
        {"narrow window", [](auto& o) {
             o.exchange_base = 0x57000;
             o.exchange_limit = 0x57010;
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from a default-constructed CompilerOptions. The cases that index
        // data_arenas[1] rely on it already holding both default arenas.
        CompilerOptions options;
        c.change(options);
        EXPECT_EQ(options_valid(options), c.valid);
        // compile must agree with options_valid, and refused options come back with the same
        // graph-kind message in every invalid case.
        auto result = compile(small_graph(), options);
        EXPECT_EQ(result.ok(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(result.error().display(), "invalid graph: invalid compiler options");
        }
    }
}

// The graph has no outputs and the options have zero tiles; only the graph message appears, so
// graph validation runs before the options are checked.
TEST(CompileTest, GraphErrorsComeBeforeOptionErrors) {
    Graph graph = small_graph();
    graph.outputs.clear();
    CompilerOptions options;
    options.tile_count = 0;
    auto result = compile(graph, options);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "invalid graph: graph has no outputs");
}

// The start line is written before anything is checked, which is why tiles=0 still appears. The
// DEBUG peak line and the completion summary appear only when compilation succeeds.
TEST(CompileTest, LogsTheStartAlwaysAndTheSummaryOnlyOnSuccess) {
    const Graph encoder = encoder_graph(EncoderConfig::defaults()).value();
    Graph no_outputs = small_graph();
    no_outputs.outputs.clear();
    const CompilerOptions defaults;
    CompilerOptions no_tiles;
    no_tiles.tile_count = 0;
    struct Case {
        std::string label;
        // A reference is enough here because encoder and no_outputs outlive the cases vector.
        const Graph& graph;
        CompilerOptions options;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {"encoder", encoder, defaults,
         {"INFO compiling graph operations=15 tensors=22 tiles=64", "DEBUG planned tile SRAM peak_bytes=41984",
          "INFO graph compilation completed phases=17 allocations=388 peak_bytes=41984"}},
        {"refused options", encoder, no_tiles, {"INFO compiling graph operations=15 tensors=22 tiles=0"}},
        {"refused graph", no_outputs, defaults, {"INFO compiling graph operations=1 tensors=2 tiles=64"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The filter enables debug level, which is needed to capture the expected DEBUG line about
        // planned SRAM.
        varnel::testing::LogCapture capture("ipu_compiler=debug");
        (void)compile(c.graph, c.options);
        EXPECT_EQ(capture.lines(), c.lines);
    }
}

TEST(Layouts, TilesFollowTheBytesAndShardingTheShape) {
    struct Case {
        Shape shape;
        TensorKind kind;
        std::uint16_t tile_count;
        std::size_t tiles;
        Sharding sharding;
    };
    // With F32, the tile count is the byte size in 1024-byte slices, rounded up and capped at
    // tile_count: {256} is 1024 bytes on 1 tile, {257} is 1028 bytes on 2, {32, 64} is 8192 bytes
    // on 8 (or 4 when only 4 exist), and {1 << 20} is 4096 slices capped at 1472. Rank 1 is
    // Replicated, rank 3 is Heads, and rank 2 is Columns for weights and Rows otherwise.
    const std::vector<Case> cases{
        {{256}, TensorKind::Input, 64, 1, Sharding::Replicated},
        {{257}, TensorKind::Intermediate, 64, 2, Sharding::Replicated},
        {{32, 64}, TensorKind::Input, 64, 8, Sharding::Rows},
        {{32, 64}, TensorKind::Input, 4, 4, Sharding::Rows},
        {{1}, TensorKind::Input, 64, 1, Sharding::Replicated},
        {{64, 64}, TensorKind::Weight, 64, 16, Sharding::Columns},
        {{64, 64}, TensorKind::Output, 64, 16, Sharding::Rows},
        {{2, 32, 64}, TensorKind::Weight, 64, 16, Sharding::Heads},
        {{2, 32, 64}, TensorKind::Intermediate, 64, 16, Sharding::Heads},
        {{64}, TensorKind::Weight, 64, 1, Sharding::Replicated},
        {{1 << 20}, TensorKind::Input, 1472, 1472, Sharding::Replicated},
    };
    for (const auto& c : cases) {
        // A non-zero id checks that the layout carries the tensor's own id rather than a default.
        Tensor tensor{TensorId{3}, "t", DType::F32, c.shape, c.kind, std::nullopt};
        const Layout layout = choose_layout(tensor, c.tile_count);
        EXPECT_EQ(layout.tensor, TensorId{3});
        ASSERT_EQ(layout.tiles.size(), c.tiles);
        // Tiles are always numbered contiguously from 0.
        for (std::size_t i = 0; i < layout.tiles.size(); ++i) EXPECT_EQ(layout.tiles[i], i);
        EXPECT_EQ(layout.sharding, c.sharding);
        EXPECT_EQ(layout.alignment, 16u);
    }
    Tensor odd{TensorId{0}, "odd", DType::F32, {257}, TensorKind::Input, std::nullopt};
    // 1028 bytes split over 2 tiles gives 514 bytes per tile.
    EXPECT_EQ(local_bytes(odd, choose_layout(odd, 64)), 514u);
}

TEST(KernelCommands, OperationNamesWorkersAndRoles) {
    const std::vector<std::pair<OpKind, std::string_view>> names{
        {ops::MatMul{}, "matmul"}, {ops::Add{}, "add"},           {ops::Mul{}, "mul"},
        {ops::Reshape{}, "reshape"}, {ops::Transpose{}, "transpose"}, {ops::LayerNorm{}, "layer_norm"},
        {ops::Softmax{}, "softmax"}, {ops::Gelu{}, "gelu"}};
    for (const auto& [kind, name] : names) EXPECT_EQ(operation_name(kind), name);
    EXPECT_EQ(worker_count(Tensor{TensorId{}, "", DType::F32, {95}, TensorKind::Input, {}}), 1);
    // The worker count switches between 95 elements (1 worker) and 96 elements (6 workers).
    EXPECT_EQ(worker_count(Tensor{TensorId{}, "", DType::F32, {96}, TensorKind::Input, {}}), 6);

    Graph graph;
    const TensorId x = graph.input("x", {3, 256});  // 3 tiles
    const TensorId y = graph.softmax("sm", x, 1).value();
    ASSERT_TRUE(graph.mark_output(y).ok());
    // Input and output share the same 3-tile layout, so no exchange phase is needed and the
    // schedule holds a single compute phase.
    const Schedule schedule = compile(graph, {}).value();
    ASSERT_EQ(schedule.phases.size(), 1u);
    const auto& compute = std::get<ComputePhase>(schedule.phases[0]);
    EXPECT_EQ(compute.op, OpId{0});
    ASSERT_EQ(compute.commands.size(), 3u);
    for (std::uint16_t tile = 0; tile < 3; ++tile) {
        const KernelCommand& command = compute.commands[tile];
        EXPECT_EQ(command.tile, tile);
        EXPECT_EQ(command.output, y);
        EXPECT_EQ(command.inputs, std::vector<TensorId>{x});
        EXPECT_TRUE(command.arguments.empty());
        EXPECT_TRUE(command.metadata.empty());
        // The key is the op name, shape, worker count (768 elements gives 6), a role of "tail" for
        // the last tile and "body" for the others, and the 16-byte alignment.
        EXPECT_EQ(command.specialization, (SpecializationKey{"softmax", {3, 256}, 6, tile == 2 ? "tail" : "body", 16}));
    }
}

TEST(Transfers, FromFewerTilesToMoreTilesOnly) {
    // An input on 2 tiles feeding an output on 5: tile 0 to 2, 1 to 3, 0 to 4.
    Graph direct;
    const TensorId a = direct.input("a", {2, 256});
    const TensorId b = direct.input("b", {5, 256});
    const TensorId out = direct.op("mix", ops::Add{}, {a, b}, {5, 256}).value();
    ASSERT_TRUE(direct.mark_output(out).ok());
    // Each source tile is the destination tile modulo a's 2 tiles: 2 % 2 = 0, 3 % 2 = 1, 4 % 2 =
    // 0. b already lies on all 5 tiles, so it sends nothing.
    const Schedule schedule = compile(direct, {}).value();
    ASSERT_EQ(schedule.phases.size(), 2u);
    const auto& exchange = std::get<ExchangePhase>(schedule.phases[0]);
    // 1024 bytes is one tile's slice of a: 2 × 256 floats × 4 bytes spread over 2 tiles.
    EXPECT_EQ(exchange.transfers, (std::vector<Transfer>{{0, 2, a, 1024, std::nullopt},
                                                         {1, 3, a, 1024, std::nullopt},
                                                         {0, 4, a, 1024, std::nullopt}}));
    EXPECT_TRUE(std::holds_alternative<ComputePhase>(schedule.phases[1]));

    // Inputs on as many or more tiles than the output need nothing, even with
    // another sharding.
    Graph wide;
    const TensorId w = wide.weight("w", {8, 256});
    const TensorId v = wide.input("v", {4, 256});
    const TensorId narrowed = wide.op("narrow", ops::Add{}, {w, v}, {4, 256}).value();
    ASSERT_TRUE(wide.mark_output(narrowed).ok());
    const Schedule wide_schedule = compile(wide, {}).value();
    // The only phase is the compute phase.
    ASSERT_EQ(wide_schedule.phases.size(), 1u);
}

TEST(Transfers, AnInputListedTwiceSendsTwiceAndIsRefused) {
    Graph graph;
    const TensorId a = graph.input("a", {1, 256});
    // a lies on 1 tile and out on 2, so each of the two listings of a produces its own 0→1
    // transfer of the same slice.
    const TensorId out = graph.op("twice", ops::Add{}, {a, a}, {2, 256}).value();
    ASSERT_TRUE(graph.mark_output(out).ok());
    auto result = compile(graph, {});
    ASSERT_FALSE(result.ok());
    // The two identical sends in one epoch are rejected and reported through the graph-kind
    // message.
    EXPECT_EQ(result.error().display(), "invalid graph: multiple sends target one tensor region in an epoch");
}

TEST(PeakSram, CountsFromTheExchangeWindowForTilesWithAllocations) {
    const Schedule schedule = compile(small_graph({256}), {}).value();
    // x and act both on tile 0, 1024 bytes each, live [0, 1) and [0, 1).
    ASSERT_EQ(schedule.allocations.size(), 2u);
    EXPECT_EQ(schedule.allocations[0].address, 0x58000u);
    EXPECT_EQ(schedule.allocations[1].address, 0x58400u);
    // The peak is measured from exchange_base to the end of the highest allocation: 0x58800 −
    // 0x50000 = 0x8800. Tiles with no allocations have no entry at all.
    EXPECT_EQ(schedule.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 0x8800}}));
    EXPECT_EQ(schedule.tile_count, 64);

    // A tile whose only allocation is a 1024-byte slice at 0x58000 peaks at
    // 0x8400: x is split over tiles 0 and 1, the narrower output lies on
    // tile 0 only.
    Graph split;
    const TensorId rows = split.input("rows", {2, 256});
    ASSERT_TRUE(split.mark_output(split.op("narrow", ops::Gelu{}, {rows}, {1, 256}).value()).ok());
    const Schedule narrow = compile(split, {}).value();
    // Fields in order: the tensor, tile 1, address, 1024-byte size, a live range of [0, 1), and a
    // home (not staging) allocation.
    EXPECT_EQ(narrow.allocations[1], (Allocation{rows, 1, 0x58000, 1024, 0, 1, HomeKind{}}));
    EXPECT_EQ(narrow.peak_sram, (std::map<std::uint16_t, std::uint32_t>{{0, 0x8800}, {1, 0x8400}}));

    Graph one;
    const TensorId x = one.input("x", {256});
    ASSERT_TRUE(one.mark_output(one.gelu("y", x).value()).ok());
    CompilerOptions options;
    options.tile_count = 200;
    // tile_count is copied into the schedule as given, even when it is larger than any layout
    // needs.
    EXPECT_EQ(compile(one, options).value().tile_count, 200);
}

TEST(CompileTest, RefusesTensorsOutsideTheSizeModel) {
    // The shape {2^62, 4} in F32 is 2^66 bytes, more than the size model can hold, so it fails as
    // a graph error before any placement.
    Graph huge = small_graph({1ull << 62, 4});
    auto result = compile(huge, {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "invalid graph: tensor x is too large");

    // 2^40 bytes over 64 tiles is a 2^34-byte slice.
    Graph wide = small_graph({1ull << 38});
    result = compile(wide, {});
    ASSERT_FALSE(result.ok());
    // Unlike the case above, this slice fails during SRAM allocation, so it carries the
    // memory-kind prefix.
    EXPECT_EQ(result.error().display(),
              "SRAM allocation failed: tensor x slice of 17179869184 bytes leaves the 32-bit range");
}

TEST(EncoderSchedule, MatchesTheKnownPlan) {
    const Graph graph = encoder_graph(EncoderConfig::defaults()).value();
    const Schedule schedule = compile(graph, {}).value();

    // Tensors missing from this map default to 8 tiles with Rows sharding. For example, {32, 64}
    // in F32 is 8192 bytes, which makes 8 slices of 1024 bytes.
    const std::map<std::string, std::pair<std::size_t, Sharding>> expected_layouts{
        {"input", {8, Sharding::Rows}},          {"wq", {16, Sharding::Columns}},
        {"wk", {16, Sharding::Columns}},         {"wv", {16, Sharding::Columns}},
        {"wo", {16, Sharding::Columns}},         {"w1", {64, Sharding::Columns}},
        {"w2", {64, Sharding::Columns}},         {"attention_scores", {4, Sharding::Rows}},
        {"attention_softmax", {4, Sharding::Rows}}, {"ffn_up", {32, Sharding::Rows}},
        {"ffn_gelu", {32, Sharding::Rows}}};
    ASSERT_EQ(schedule.layouts.size(), 22u);
    for (const Tensor& tensor : graph.tensors) {
        SCOPED_TRACE(tensor.name);
        const Layout& layout = schedule.layouts[tensor.id.value];
        const auto found = expected_layouts.find(tensor.name);
        const auto [tiles, sharding] = found == expected_layouts.end() ? std::pair{std::size_t{8}, Sharding::Rows}
                                                                         : found->second;
        EXPECT_EQ(layout.tiles.size(), tiles);
        EXPECT_EQ(layout.sharding, sharding);
        // Every tensor of the default layer comes out at exactly one 1024-byte slice per tile.
        EXPECT_EQ(local_bytes(tensor, layout), 1024u);
    }

    ASSERT_EQ(schedule.phases.size(), 17u);
    std::vector<std::size_t> exchange_phases;
    for (std::size_t i = 0; i < schedule.phases.size(); ++i) {
        if (std::holds_alternative<ExchangePhase>(schedule.phases[i])) exchange_phases.push_back(i);
    }
    // Ops 0–6 take phases 0–6. An exchange sits at phase 7, ops 7–10 take phases 8–11, a second
    // exchange sits at 12, and ops 11–14 take 13–16, for 17 in total.
    EXPECT_EQ(exchange_phases, (std::vector<std::size_t>{7, 12}));
    const auto& softmax_moves = std::get<ExchangePhase>(schedule.phases[7]).transfers;
    ASSERT_EQ(softmax_moves.size(), 4u);
    for (std::uint16_t k = 0; k < 4; ++k) {
        // Tensor 13, attention_softmax, lies on 4 tiles but feeds attention_context on 8, so tile
        // k sends to tile k + 4.
        EXPECT_EQ(softmax_moves[k], (Transfer{k, static_cast<std::uint16_t>(k + 4), TensorId{13}, 1024, std::nullopt}));
    }
    const auto& norm2_moves = std::get<ExchangePhase>(schedule.phases[12]).transfers;
    ASSERT_EQ(norm2_moves.size(), 24u);
    for (std::uint16_t t = 8; t < 32; ++t) {
        // Tensor 17, norm2, lies on 8 tiles and feeds ffn_up on 32. Each of tiles 8 to 31 receives
        // from tile t % 8, giving 24 transfers.
        EXPECT_EQ(norm2_moves[t - 8], (Transfer{static_cast<std::uint16_t>(t % 8), t, TensorId{17}, 1024, std::nullopt}));
    }
    EXPECT_EQ(std::get<ComputePhase>(schedule.phases[8]).op, OpId{7});

    std::size_t homes = 0;
    std::size_t staging = 0;
    std::set<std::uint32_t> tile0_addresses;
    std::map<std::string, std::uint32_t> tile0;
    for (const Allocation& allocation : schedule.allocations) {
        if (std::holds_alternative<HomeKind>(allocation.kind)) {
            ++homes;
            EXPECT_EQ(allocation.size, 1024u);
            if (allocation.tile == 0) {
                tile0_addresses.insert(allocation.address);
                tile0[graph.at(allocation.tensor).name] = allocation.address;
            }
        } else {
            ++staging;
            EXPECT_EQ(allocation.address, 0x50000u);
        }
    }
    // The 360 home allocations are the sum of the expected tile counts over all 22 tensors: 272
    // for the listed tensors plus 11 × 8 for the rest.
    EXPECT_EQ(homes, 360u);
    // Each of the 4 + 24 transfers gets one staging allocation, and every staging allocation sits
    // at exchange_base.
    EXPECT_EQ(staging, 28u);
    EXPECT_EQ(schedule.allocations.size(), 388u);
    EXPECT_EQ(tile0.size(), 22u);
    // Tile 0 holds all 22 tensors in 9 reused 1024-byte slots, running from 0x58000 to 0x58000 + 8
    // × 0x400 = 0x5a000.
    EXPECT_EQ(tile0_addresses.size(), 9u);
    EXPECT_EQ(*tile0_addresses.begin(), 0x58000u);
    EXPECT_EQ(*tile0_addresses.rbegin(), 0x5a000u);
    for (const char* name : {"input", "norm2", "ffn_gelu", "ffn_residual"}) EXPECT_EQ(tile0[name], 0x58000u) << name;
    EXPECT_EQ(tile0["q"], 0x5a000u);
    const Allocation& input_home = schedule.allocations[0];
    EXPECT_EQ(input_home.live_from, 0u);
    // input is last read by attention_residual, op 9 in phase 10, so its live range ends one phase
    // later, at 11.
    EXPECT_EQ(input_home.live_until, 11u);
    // q is produced by phase 1 and last read by attention_scores in phase 5.
    std::size_t q_homes = 0;
    for (const Allocation& allocation : schedule.allocations) {
        if (graph.at(allocation.tensor).name != "q") continue;
        ++q_homes;
        EXPECT_EQ(allocation.live_from, 1u);
        EXPECT_EQ(allocation.live_until, 6u);
    }
    EXPECT_EQ(q_homes, 8u);
    // w1 and w2 span all 64 tiles, so every tile has an entry.
    EXPECT_EQ(schedule.peak_sram.size(), 64u);
    // 0x5a400 − 0x50000 = 0xa400, which is the top of q's slot at 0x5a000.
    EXPECT_EQ(schedule.peak_sram.at(0), 0xa400u);
}

TEST(EncoderSchedule, LargerTileCountsChangeOnlyTheTileCount) {
    const Graph graph = encoder_graph(EncoderConfig::defaults()).value();
    Schedule base = compile(graph, {}).value();
    // The widest layouts need 64 tiles, so more tiles leave every layout, phase and allocation
    // unchanged. 65535 is the largest tile count a uint16 can hold.
    for (std::uint16_t tiles : {128, 1472, 65535}) {
        CompilerOptions options;
        options.tile_count = tiles;
        Schedule other = compile(graph, options).value();
        EXPECT_EQ(other.tile_count, tiles);
        other.tile_count = base.tile_count;
        EXPECT_EQ(other, base) << tiles;
    }
}

}  // namespace
}  // namespace ipu::compiler
