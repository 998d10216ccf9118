/*
 * Tests the SRAM planner. allocate_region places a region on one tile at the first aligned
 * address, in the first arena that has room beside every allocation whose live range overlaps.
 * plan_memory gives each tensor a home and, where a phase moves data, exchange staging buffers for
 * a compiled schedule. align_u32 and lifetimes_overlap supply the rounding and half-open range
 * tests behind it. validate_transfers checks a phase's transfers. The Planner fixture holds the
 * allocation list and per-tile index that allocate_region extends together.
 */
#include <gtest/gtest.h>

#include "ipu/compiler/compile.hpp"
#include "ipu/compiler/memory.hpp"

namespace ipu::compiler {
namespace {

// Places regions on one planner state and reports their addresses.
struct Planner {
    std::vector<Allocation> allocations;
    // Extended by allocate_region alongside the list. After the six placements in the first test,
    // five of which are on tile 0, it holds five entries for tile 0.
    TileAllocations by_tile;
    // The default arenas, as the spill test shows: the first starts at 0x58000 and holds 0x28000
    // bytes, and the next starts at 0x88000.
    std::vector<MemoryArena> arenas = CompilerOptions::defaults().data_arenas;

    CompileResult<std::uint32_t> place(std::uint16_t tile, std::uint32_t size, std::uint64_t from,
                                       std::uint64_t until, std::uint32_t alignment = 16) {
        IPU_TRY(allocate_region(allocations, by_tile, TensorId{allocations.size()}, tile, size, from, until, alignment,
                                HomeKind{}, arenas, "region"));
        return allocations.back().address;
    }
};

// Live ranges are half-open, and a range whose end is below its start is empty.
TEST(AllocateRegion, SharesAddressesOnlyAcrossDisjointLiveRanges) {
    Planner planner;
    EXPECT_EQ(planner.place(0, 1024, 0, 3).value(), 0x58000u);
    EXPECT_EQ(planner.place(0, 1024, 3, 5).value(), 0x58000u);  // touching ranges share
    EXPECT_EQ(planner.place(0, 1024, 2, 5).value(), 0x58400u);  // overlapping ones do not
    EXPECT_EQ(planner.place(1, 1024, 0, 9).value(), 0x58000u);  // other tiles are separate
    EXPECT_EQ(planner.place(0, 16, 6, 0).value(), 0x58000u);    // an empty range conflicts with nothing
    // [1,2) overlaps [0,3) at 0x58000 but only touches [2,5) at 0x58400, so 0x58400 is the lowest
    // address that fits.
    EXPECT_EQ(planner.place(0, 16, 1, 2).value(), 0x58400u);    // fills the first gap that fits
    EXPECT_EQ(planner.by_tile.at(0).size(), 5u);
    EXPECT_EQ(planner.allocations.size(), 6u);
    EXPECT_EQ(planner.allocations[2],
              (Allocation{TensorId{2}, 0, 0x58400, 1024, 2, 5, HomeKind{}}));
}

TEST(AllocateRegion, AlignsEveryCandidateAddress) {
    Planner planner;
    planner.arenas = {MemoryArena::low(0x58004, 0x60000)};
    // The arena base 0x58004 aligns up to 0x58010. The 20-byte region then ends at 0x58024, which
    // the next placement aligns up to 0x58030. With 4-byte alignment, 8 bytes fit at 0x58004,
    // below 0x58010.
    EXPECT_EQ(planner.place(0, 20, 0, 5).value(), 0x58010u);
    EXPECT_EQ(planner.place(0, 8, 0, 5).value(), 0x58030u);  // after 0x58024, aligned up
    EXPECT_EQ(planner.place(0, 8, 0, 5, 4).value(), 0x58004u);  // the gap below the first
}

TEST(AllocateRegion, SpillsToTheNextArenaAtItsBase) {
    Planner planner;
    // Fill the first arena (0x28000 bytes) for live range [0, 2).
    EXPECT_EQ(planner.place(0, 0x28000, 0, 2).value(), 0x58000u);
    // [1,3) overlaps the full arena's [0,2), so the region goes to the next arena's base.
    EXPECT_EQ(planner.place(0, 16, 1, 3).value(), 0x88000u);
    // Outside that range the first arena is free again.
    EXPECT_EQ(planner.place(0, 16, 2, 3).value(), 0x58000u);
    // The last byte of an arena may be used; one more does not fit.
    Planner exact;
    // A 0x40-byte arena holds exactly 0x40 bytes, so the arena limit itself is exclusive.
    exact.arenas = {MemoryArena::low(0x58000, 0x58040)};
    EXPECT_EQ(exact.place(0, 0x40, 0, 1).value(), 0x58000u);
    auto refused = exact.place(0, 16, 0, 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "SRAM allocation failed: tile 0 has no arena for 16 bytes allocating region");
}

TEST(AllocateRegion, TooLargeAndOverflowingRegionsFail) {
    Planner planner;
    // 0x58010 bytes (360464) exceed both default arenas, so the allocation is refused and the list
    // stays empty.
    auto result = planner.place(7, 0x58010, 0, 1);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), CompileError::Kind::Memory);
    EXPECT_EQ(result.error().display(), "SRAM allocation failed: tile 7 has no arena for 360464 bytes allocating region");
    EXPECT_TRUE(planner.allocations.empty());

    Planner top;
    // 0xfffffff0 plus 0x20 bytes passes 2^32, which is reported as overflow rather than as a
    // missing arena.
    top.arenas = {MemoryArena::low(0xfffffff0, 0xffffffff)};
    result = top.place(0, 0x20, 0, 1);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "SRAM allocation failed: address overflow");

    Planner unaligned;
    // Aligning 0xfffffff1 up to 16 would wrap past 2^32.
    unaligned.arenas = {MemoryArena::low(0xfffffff1, 0xffffffff)};
    result = unaligned.place(0, 4, 0, 1);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "SRAM allocation failed: address overflow");
}

TEST(AlignU32, RoundsUpOrFails) {
    // align_u32 rounds up to a multiple of the alignment and fails when the result does not fit in
    // 32 bits. lifetimes_overlap treats ranges as half-open and treats a reversed range such as
    // (6, 0) as empty.
    EXPECT_EQ(align_u32(0, 16).value(), 0u);
    EXPECT_EQ(align_u32(4, 16).value(), 16u);
    EXPECT_EQ(align_u32(32, 16).value(), 32u);
    EXPECT_EQ(align_u32(0xfffffff0, 16).value(), 0xfffffff0u);
    EXPECT_FALSE(align_u32(0xfffffff1, 16).ok());
    EXPECT_TRUE(lifetimes_overlap(0, 3, 2, 5));
    EXPECT_FALSE(lifetimes_overlap(0, 3, 3, 5));
    EXPECT_FALSE(lifetimes_overlap(6, 0, 0, 9));
}

Graph chain_graph() {
    // x (4 bytes) -> a -> b, output b; plus an unread branch c of x.
    Graph graph;
    const TensorId x = graph.input("x", {1});
    const TensorId a = graph.gelu("a", x).value();
    graph.gelu("unread", x).value();
    const TensorId b = graph.gelu("b", a).value();
    EXPECT_TRUE(graph.mark_output(b).ok());
    return graph;
}

TEST(PlanMemory, LiveRangesSizesAndTheUnreadTensor) {
    const Graph graph = chain_graph();
    const Schedule schedule = compile(graph, {}).value();
    ASSERT_EQ(schedule.phases.size(), 3u);
    // Phases: 0 a, 1 unread, 2 b.
    const std::vector<Allocation> expected{
        {TensorId{0}, 0, 0x58000, 16, 0, 2, HomeKind{}},  // x read by a and unread
        {TensorId{1}, 0, 0x58010, 16, 0, 3, HomeKind{}},  // a read by b
        // Written by its phase though nobody reads it: it must not land on x
        // or a, which are live then.
        {TensorId{2}, 0, 0x58020, 16, 1, 2, HomeKind{}},
        {TensorId{3}, 0, 0x58000, 16, 2, 3, HomeKind{}},  // output lives to the end
    };
    // The sizes are the 4-byte tensors rounded up to 16. b reuses x's 0x58000 because x's range
    // [0,2) ends where b's begins.
    EXPECT_EQ(schedule.allocations, expected);
}

TEST(PlanMemory, UnreadInputsAndWeightsLieAtTheArenaBaseOverOthers) {
    Graph graph;
    const TensorId x = graph.input("x", {1});
    const TensorId spare = graph.input("spare", {256});
    const TensorId y = graph.gelu("y", x).value();
    const TensorId unused = graph.weight("unused", {1});
    ASSERT_TRUE(graph.mark_output(y).ok());
    const Schedule schedule = compile(graph, {}).value();
    const std::vector<Allocation> expected{
        {x, 0, 0x58000, 16, 0, 1, HomeKind{}},
        // Empty live ranges conflict with nothing, so both land on x.
        {spare, 0, 0x58000, 1024, 0, 0, HomeKind{}},
        {y, 0, 0x58010, 16, 0, 1, HomeKind{}},
        {unused, 0, 0x58000, 16, 0, 0, HomeKind{}},
    };
    // y cannot share 0x58000 with x because both are live over [0,1), so y moves up to 0x58010.
    EXPECT_EQ(schedule.allocations, expected);
}

TEST(PlanMemory, ASliceLargerThanEveryArenaNamesItsTensor) {
    // 0x58004 bytes, aligned to 0x58010: more than either default arena.
    Graph graph;
    // 0x16001 elements of 4 bytes each make 0x58004 bytes.
    const TensorId big = graph.input("big", {0x16001});
    ASSERT_TRUE(graph.mark_output(graph.gelu("small", graph.input("tiny", {1})).value()).ok());
    CompilerOptions options;
    options.tile_count = 1;
    const std::string message = "SRAM allocation failed: tile 0 has no arena for 360464 bytes allocating big";
    auto compiled = compile(graph, options);
    ASSERT_FALSE(compiled.ok());
    EXPECT_EQ(compiled.error().display(), message);

    std::vector<Layout> layouts;
    // With one tile, every layout puts the whole tensor on tile 0, so calling plan_memory directly
    // reproduces compile's error.
    for (const Tensor& tensor : graph.tensors) layouts.push_back(choose_layout(tensor, 1));
    EXPECT_EQ(layouts[big.value].tiles.size(), 1u);
    auto planned = plan_memory(graph, layouts, {ComputePhase{OpId{0}, {}}}, options);
    ASSERT_FALSE(planned.ok());
    EXPECT_EQ(planned.error().display(), message);
}

TEST(PlanMemory, StagingBuffersComeFromTheExchangeWindow) {
    Graph graph;
    const TensorId a = graph.input("a", {1, 256});
    // The output spans three rows, so tiles 1 and 2 each need a staged copy of a: 1024 bytes at
    // 0x50000 for phase 0.
    const TensorId out = graph.op("spread", ops::Gelu{}, {a}, {3, 256}).value();
    ASSERT_TRUE(graph.mark_output(out).ok());
    CompilerOptions options;
    const Schedule schedule = compile(graph, options).value();
    ASSERT_EQ(schedule.allocations.size(), 6u);
    EXPECT_EQ(schedule.allocations[4], (Allocation{a, 1, 0x50000, 1024, 0, 1, ExchangeStagingKind{0}}));
    EXPECT_EQ(schedule.allocations[5], (Allocation{a, 2, 0x50000, 1024, 0, 1, ExchangeStagingKind{0}}));

    // This limit leaves only 0x200 bytes above 0x50000, too few for a 1024-byte staging buffer.
    options.exchange_limit = 0x50200;
    auto refused = compile(graph, options);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(),
              "SRAM allocation failed: tile 1 has no arena for 1024 bytes allocating tensor 0 exchange staging");
}

// Each call breaks one match with the graph: a layout list one short, a phase naming op 9 (which
// chain_graph does not have), or an output id of 40.
TEST(PlanMemory, RefusesInputsThatDoNotMatchTheGraph) {
    const Graph graph = chain_graph();
    const Schedule schedule = compile(graph, {}).value();
    auto short_layouts = schedule.layouts;
    short_layouts.pop_back();
    EXPECT_FALSE(plan_memory(graph, short_layouts, schedule.phases, {}).ok());
    auto phases = schedule.phases;
    phases.push_back(ComputePhase{OpId{9}, {}});
    EXPECT_FALSE(plan_memory(graph, schedule.layouts, phases, {}).ok());
    Graph bad_outputs = graph;
    bad_outputs.outputs.push_back(TensorId{40});
    EXPECT_FALSE(plan_memory(bad_outputs, schedule.layouts, schedule.phases, {}).ok());
}

TEST(ValidateTransfers, RulesInOrder) {
    const TensorId t{1};
    const TensorId u{2};
    struct Case {
        std::string label;
        std::vector<Transfer> transfers;
        std::string message;  // empty when valid
    };
    // The first faulty transfer in list order decides the error, whereas overlap between fixed
    // regions on one destination tile is reported only if every transfer passes. A region must end
    // below 2^32: 0xfffffff0 + 8 passes, but 0xfffffff8 + 8 fails. Regions at 0x50000 and 0x50100
    // touch, while 0x500fc overlaps by 4 bytes.
    const std::vector<Case> cases{
        {"empty", {}, ""},
        {"same tile", {{3, 3, t, 16, {}}}, "invalid graph: invalid exchange transfer"},
        {"zero bytes", {{3, 4, t, 0, {}}}, "invalid graph: invalid exchange transfer"},
        {"unaligned", {{3, 4, t, 16, 0x50002}}, "invalid graph: exchange staging address is not word aligned"},
        {"overflow", {{3, 4, t, 16, 0xfffffff8}}, "SRAM allocation failed: exchange staging address overflow"},
        {"ends below top", {{3, 4, t, 8, 0xfffffff0}}, ""},
        {"ends at top", {{3, 4, t, 8, 0xfffffff8}}, "SRAM allocation failed: exchange staging address overflow"},
        {"duplicate", {{3, 4, t, 16, {}}, {3, 4, t, 16, {}}},
         "invalid graph: multiple sends target one tensor region in an epoch"},
        {"two sources", {{3, 4, t, 16, {}}, {5, 4, t, 16, {}}},
         "invalid graph: multiple sends target one tensor region in an epoch"},
        {"first fault decides", {{3, 4, t, 16, 0x50001}, {5, 5, t, 16, {}}},
         "invalid graph: exchange staging address is not word aligned"},
        {"touching ranges", {{3, 4, t, 256, 0x50000}, {3, 4, u, 256, 0x50100}}, ""},
        {"overlapping ranges", {{3, 4, t, 256, 0x50000}, {3, 4, u, 256, 0x500fc}},
         "SRAM allocation failed: direct exchange staging regions overlap on one tile"},
        {"overlap on two tiles", {{3, 4, t, 256, 0x50000}, {3, 5, u, 256, 0x500fc}}, ""},
        {"overlap checked last", {{3, 4, t, 256, 0x50000}, {3, 4, u, 256, 0x500fc}, {6, 6, t, 4, {}}},
         "invalid graph: invalid exchange transfer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = validate_transfers(c.transfers);
        if (c.message.empty()) {
            EXPECT_TRUE(result.ok()) << result.error();
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().display(), c.message);
        }
    }
}

}  // namespace
}  // namespace ipu::compiler
