/*
 * Exercises exchange lowering, from its building blocks up to Schedule::lower_exchanges. The
 * building blocks index allocations by tensor and tile, carry staged copies across phases, group
 * transfers, colour the groups into conflict-free slots, and order the slots so relays wait for
 * their deliveries. lower_exchanges then turns each exchange phase into per-tile program words on
 * a topology. Small helpers build allocations, transfers and one-phase schedules. Shared checkers
 * assert that each tile program starts with the entry word, ends with the return word, lasts
 * exactly the phase's estimated cycles, and holds every group's rows in group order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ipu/compiler/compile.hpp"
#include "ipu/compiler/encoder.hpp"
#include "ipu/compiler/lowering.hpp"
#include "ipu/exchange/exchange.hpp"
#include "varnel/testing/support.hpp"

namespace ipu::compiler {
namespace {

namespace ex = ipu::exchange;

// Two tensor ids used throughout; error messages and logs name them as tensor 1 and tensor 2.
const TensorId T{1};
const TensorId U{2};

// A home is live from phase 0 to 100, which covers every phase these tests build. It is 1024 bytes
// at 0x58000 unless another address is given.
Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address = 0x58000) {
    return Allocation{tensor, tile, address, 1024, 0, 100, HomeKind{}};
}

// A live_until of 0 selects the default of one phase past the staging phase. A caller passes a
// non-zero value only to keep the copy alive longer.
Allocation staging(TensorId tensor, std::uint16_t tile, std::uint64_t phase, std::uint32_t address = 0x50000,
                   std::uint64_t live_until = 0) {
    return Allocation{tensor, tile, address, 1024, phase, live_until ? live_until : phase + 1,
                      ExchangeStagingKind{phase}};
}

Transfer move(std::uint16_t from, std::uint16_t to, TensorId tensor, std::uint32_t bytes = 4,
              std::optional<std::uint32_t> address = std::nullopt) {
    return Transfer{from, to, tensor, bytes, address};
}

// A 64-tile schedule whose only phase, phase 0, is an exchange with the given transfers.
Schedule exchange_schedule(std::vector<Transfer> transfers, std::vector<Allocation> allocations) {
    Schedule schedule;
    schedule.tile_count = 64;
    schedule.phases.push_back(ExchangePhase{std::move(transfers)});
    schedule.allocations = std::move(allocations);
    return schedule;
}

// The d600 topology is built once, on first use, and reused by every test.
const ex::Topology& d600() {
    static const ex::Topology topology = ex::Topology::d600();
    return topology;
}

TEST(AllocationIndexTest, ChainsEachLocationInListOrder) {
    const std::vector<Allocation> allocations{home(T, 0), staging(T, 1, 0), home(U, 0), staging(T, 0, 3),
                                              staging(T, 1, 5)};
    const AllocationIndex index(allocations);
    std::vector<std::uint64_t> phases;
    // T on tile 1 has staging copies for phases 0 and 5, so exactly those two phases come back.
    for (const Allocation& allocation : index.at(T, 1)) {
        phases.push_back(std::get<ExchangeStagingKind>(allocation.kind).phase);
    }
    EXPECT_EQ(phases, (std::vector<std::uint64_t>{0, 5}));
    const AllocationCandidates t0 = index.at(T, 0);
    // T on tile 0 has its home and the phase-3 staging copy, so there are two candidates, and the
    // first is the list's own element.
    EXPECT_EQ(std::distance(t0.begin(), t0.end()), 2);
    EXPECT_EQ(&*t0.begin(), &allocations[0]);
    EXPECT_TRUE(index.at(U, 1).empty());

    // Only homes (or carried copies) make a location available.
    EXPECT_TRUE(location_available({}, index, T, 0));
    // T on tile 1 has only staging copies, which do not make the location available by themselves;
    // adding the location to the carried set does.
    EXPECT_FALSE(location_available({}, index, T, 1));
    EXPECT_TRUE(location_available({{T, 1}}, index, T, 1));
    // A HomeAlias allocation counts like a home for its own tensor U, even with a zero-length live
    // range.
    std::vector<Allocation> alias{Allocation{U, 4, 0x58000, 16, 0, 0, HomeAliasKind{T}}};
    EXPECT_TRUE(location_available({}, AllocationIndex(alias), U, 4));
}

// A copy is carried in phases after the one that staged it, at or after its live_from, and before
// its live_until. For example, the third allocation was staged in phase 1 but has live_from 3 and
// live_until 5, so it is carried at 3 and 4 only.
TEST(StagingCarryOverTest, CarriesStagedCopiesWhileTheyLive) {
    const std::vector<Allocation> allocations{
        staging(T, 1, 1, 0x50000, 4),  // carried at phases 2 and 3
        staging(U, 1, 1, 0x50000, 2),  // never carried
        Allocation{T, 2, 0x50000, 16, 3, 5, ExchangeStagingKind{1}},  // carried at 3 and 4
        staging(U, 3, 0, 0x50000, 9),  // runs past the end: carried from 1 to the last phase
    };
    // The second argument is the phase count. enter_phase is called once per phase, in order, and
    // available() then reports what is carried into that phase.
    StagingCarryOver carry(allocations, 6);
    std::vector<LocationSet> seen;
    for (std::size_t phase = 0; phase < 6; ++phase) {
        carry.enter_phase(phase);
        seen.push_back(carry.available());
    }
    EXPECT_EQ(seen[0], LocationSet{});
    EXPECT_EQ(seen[1], (LocationSet{{U, 3}}));
    EXPECT_EQ(seen[2], (LocationSet{{T, 1}, {U, 3}}));
    EXPECT_EQ(seen[3], (LocationSet{{T, 1}, {T, 2}, {U, 3}}));
    EXPECT_EQ(seen[4], (LocationSet{{T, 2}, {U, 3}}));
    EXPECT_EQ(seen[5], (LocationSet{{U, 3}}));
}

// The first copy is carried in phases 1 and 2, and the second in phases 2 to 4. The location must
// stay available through 4 rather than dropping when the first copy ends at 3.
TEST(StagingCarryOverTest, OverlappingCopiesKeepALocationUntilTheLastEnds) {
    const std::vector<Allocation> allocations{staging(T, 1, 0, 0x50000, 3), staging(T, 1, 1, 0x50100, 5)};
    StagingCarryOver carry(allocations, 6);
    std::vector<bool> carried;
    for (std::size_t phase = 0; phase < 6; ++phase) {
        carry.enter_phase(phase);
        carried.push_back(carry.available().contains({T, 1}));
    }
    EXPECT_EQ(carried, (std::vector<bool>{false, true, true, true, true, false}));
}

// Transfers sharing source tile, tensor and byte count form one group. Its destinations are sorted
// ascending and keep any fixed staging address, as 0x50100 does for tile 4. A different byte count
// (16) starts a separate group even from the same source and tensor.
TEST(Grouping, BySourceTensorAndBytesWithDestinationsAscending) {
    const auto groups = group_transfers({move(0, 9, T, 8), move(0, 3, T, 8), move(0, 5, T, 16), move(2, 1, T, 8),
                                         move(0, 4, T, 8, 0x50100)});
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0], (PendingGroup{0, T, 8, {{3, std::nullopt}, {4, 0x50100}, {9, std::nullopt}}}));
    EXPECT_EQ(groups[1], (PendingGroup{0, T, 16, {{5, std::nullopt}}}));
    EXPECT_EQ(groups[2], (PendingGroup{2, T, 8, {{1, std::nullopt}}}));
    EXPECT_TRUE(group_transfers({}).empty());
}

TEST(Coloring, ThePathExampleAndTieBreaks) {
    // A 0->1, B 1->2, C 2->3: B has degree 2 and goes first.
    const auto path = group_transfers({move(0, 1, T), move(1, 2, U), move(2, 3, TensorId{3})});
    // B takes colour 0, and A and C share no tile, so both can take colour 1.
    const auto path_colors = color_groups(path, 8);
    EXPECT_EQ(path_colors, (std::vector<std::size_t>{1, 0, 1}));
    const std::vector<Allocation> homes{home(T, 0), home(U, 1), home(TensorId{3}, 2)};
    // Slot k holds the groups of colour k in group order. Every source here owns a home, so no
    // group is held back.
    const auto slots = order_slots(0, path, path_colors, {}, AllocationIndex(homes)).value();
    EXPECT_EQ(slots, (std::vector<std::vector<PendingGroup>>{{path[1]}, {path[0], path[2]}}));

    struct Case {
        std::string label;
        std::vector<Transfer> transfers;
        std::vector<std::size_t> colors;
    };
    // Two groups conflict when they share any tile, whether as source or destination. Each label
    // names the rule that decides which group is coloured first, and therefore takes colour 0,
    // when the earlier criteria tie.
    const std::vector<Case> cases{
        {"no shared tile", {move(0, 1, T), move(2, 3, T), move(4, 5, U)}, {0, 0, 0}},
        {"shared destination", {move(0, 2, T), move(1, 2, U)}, {0, 1}},
        {"destination is source", {move(0, 1, T), move(1, 2, U)}, {0, 1}},
        {"lower source first", {move(3, 1, T), move(1, 3, U)}, {1, 0}},
        {"lower tensor first", {move(1, 2, TensorId{5}), move(1, 3, TensorId{4})}, {1, 0}},
        {"greater index first", {move(1, 2, T, 8), move(1, 3, T, 16)}, {1, 0}},
        {"saturation wins", {move(0, 1, T), move(1, 2, U), move(2, 0, TensorId{3}), move(5, 6, T)},
         {0, 1, 2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(color_groups(group_transfers(c.transfers), 8), c.colors);
    }
}

TEST(SlotOrder, RelaysWaitForTheirDeliveryAndCyclesFail) {
    // The relay 2->3 is coloured first (lower source) but its source only
    // receives the tensor from 5 in this phase.
    const std::vector<Allocation> allocations{home(T, 5)};
    const AllocationIndex index(allocations);
    // The delivery 5->2 and the relay 2->3 share tile 2, so they need different slots.
    const auto groups = group_transfers({move(5, 2, T), move(2, 3, T)});
    const auto colors = color_groups(groups, 8);
    EXPECT_EQ(colors, (std::vector<std::size_t>{1, 0}));
    // Colour order alone would run the relay first. Because T has no home or carried copy on tile
    // 2, order_slots moves the delivery into the earlier slot instead.
    const auto slots = order_slots(4, groups, colors, {}, index).value();
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0], std::vector<PendingGroup>{groups[0]});
    EXPECT_EQ(slots[1], std::vector<PendingGroup>{groups[1]});

    // A carried copy on the relay's source lets it run first.
    const auto carried = order_slots(4, groups, colors, {{T, 2}}, index).value();
    EXPECT_EQ(carried[0], std::vector<PendingGroup>{groups[1]});

    // 2->3 and 3->2 each wait for the other's delivery of T, and U on tile 6 has no source at all.
    // The error lists every location it could not resolve, tagged with the phase number 4 that was
    // passed in.
    const auto cycle = group_transfers({move(2, 3, T), move(3, 2, T), move(6, 7, U)});
    auto failed = order_slots(4, cycle, color_groups(cycle, 8), {}, index);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().display(),
              "invalid graph: exchange phase 4 staging dependencies contain a cycle or missing source: "
              "tensor 1 on tile 2, tensor 2 on tile 6, tensor 1 on tile 3");
}

// The rows of every group appear, in group order, in their tiles' programs;
// only the first timed word of a row may have been shortened.
void expect_rows_in_programs(const LoweredExchangeEpoch& epoch) {
    // For each tile, the program position just past the last matched row, so each later row on
    // that tile must be found after the earlier ones.
    std::map<std::uint16_t, std::size_t> positions;
    auto expect_row = [&](std::uint16_t tile, const ExchangeRow& row) {
        const auto& program = epoch.tile_rows.at(tile);
        // A row ends at its first return word or at its fixed length. Word 0 is skipped, and the
        // search starts after the first timed word, because composition may have shortened that
        // word.
        const auto end = std::find(row.begin() + 1, row.end(), ex::RETURN_WORD);
        // A timed word is one whose instruction_advance is non-zero. Every row must contain one.
        auto first_timed = std::find_if(row.begin() + 1, end, [](std::uint32_t w) { return ex::instruction_advance(w) != 0; });
        ASSERT_NE(first_timed, end);
        const std::vector<std::uint32_t> tail(first_timed + 1, end);
        std::size_t& position = positions[tile];
        // Searching from the saved position forces this row's tail to follow the previous row's
        // tail on the same tile.
        const auto found = std::search(program.begin() + position, program.end(), tail.begin(), tail.end());
        ASSERT_NE(found, program.end()) << "tile " << tile;
        position = static_cast<std::size_t>(found - program.begin()) + tail.size();
    };
    for (const LoweredExchangeGroup& group : epoch.groups) {
        expect_row(group.source_tile, group.sender);
        ASSERT_EQ(group.receivers.size(), group.destination_tiles.size());
        for (std::size_t k = 0; k < group.receivers.size(); ++k) expect_row(group.destination_tiles[k], group.receivers[k]);
    }
}

// Every epoch carries the phase's cost. Every tile program must last exactly the phase's estimated
// cycles, so all tiles finish the phase together.
void expect_programs_end_at_horizon(const LoweredExchangePhase& phase) {
    for (const LoweredExchangeEpoch& epoch : phase.epochs) {
        EXPECT_EQ(epoch.cost, phase.cost);
        for (const auto& [tile, program] : epoch.tile_rows) {
            SCOPED_TRACE(tile);
            ASSERT_GE(program.size(), 2u);
            EXPECT_EQ(program.front(), ex::ENTRY_WORD);
            EXPECT_EQ(program.back(), ex::RETURN_WORD);
            EXPECT_EQ(ex::plan_event_cycles(program).value(), phase.cost.estimated_cycles);
        }
        expect_rows_in_programs(epoch);
    }
}

// One transfer gives one absolute-addressed group costing one launch, 171 cycles and one payload
// word. Tile 1's program equals its receiver row without the trailing zeros. Tile 0's program is
// its sender row with one extra word inserted before the last.
TEST(Lowering, OneTransferTakesThePointToPointPath) {
    const Schedule schedule = exchange_schedule({move(0, 1, T)}, {home(T, 0), staging(T, 1, 0)});
    const auto lowered = schedule.lower_exchanges(d600()).value();
    ASSERT_EQ(lowered.size(), 1u);
    const LoweredExchangePhase& phase = lowered[0];
    EXPECT_EQ(phase.phase, 0u);
    EXPECT_EQ(phase.cost, (ExchangeCost{1, 171, 1}));
    ASSERT_EQ(phase.epochs.size(), 1u);
    const LoweredExchangeEpoch& epoch = phase.epochs[0];
    ASSERT_EQ(epoch.groups.size(), 1u);
    const LoweredExchangeGroup& group = epoch.groups[0];
    EXPECT_EQ(group.addressing, ExchangeAddressing::Absolute);
    EXPECT_EQ(group.sender, (ExchangeRow{0x41800003, 0x40A0008B, 0x780B0001, 0x43A00000, 0, 0, 0, 0, 0}));
    EXPECT_EQ(group.receivers,
              (std::vector<ExchangeRow>{{0x41800003, 0x641C0000, 0x64000640, 0x61914000, 0x40A00005, 0x43A00000, 0, 0, 0}}));
    EXPECT_EQ(epoch.tile_rows,
              (std::map<std::uint16_t, std::vector<std::uint32_t>>{
                  {0, {0x41800003, 0x40A0008B, 0x780B0001, 0x40A0001D, 0x43A00000}},
                  {1, {0x41800003, 0x641C0000, 0x64000640, 0x61914000, 0x40A00005, 0x43A00000}}}));
    expect_programs_end_at_horizon(phase);
}

TEST(Lowering, LaterSlotsAreOffsetAndUseTheMulticastPath) {
    // 0->1 and 1->2 share tile 1: two slots; the second has one destination
    // but is built as a multicast delayed past the first slot's horizon.
    const Schedule schedule = exchange_schedule({move(0, 1, T), move(1, 2, U, 8)},
                                                {home(T, 0), home(U, 1, 0x58400), staging(T, 1, 0), staging(U, 2, 0)});
    const auto lowered = schedule.lower_exchanges(d600()).value();
    const LoweredExchangePhase& phase = lowered.at(0);
    const LoweredExchangeEpoch& epoch = phase.epochs.at(0);
    ASSERT_EQ(epoch.groups.size(), 2u);
    const std::uint16_t to2[] = {2};
    // The second group is rebuilt as a standalone multicast at offset 0 to get its own duration:
    // the longer of its sender and receiver event cycles.
    ex::MulticastPlan plain = d600().multicast(1, to2, 2, 0).value();
    const std::uint32_t own = std::max(ex::plan_event_cycles(plain.sender).value(),
                                       ex::plan_event_cycles(plain.receivers[0]).value());
    EXPECT_EQ(phase.cost.estimated_cycles, 172u + own);
    // Payload is counted per group in words: 4 bytes plus 8 bytes gives 1 + 2 = 3.
    EXPECT_EQ(phase.cost.payload_words, 3u);
    const LoweredExchangeGroup& second = epoch.groups[1];
    EXPECT_EQ(second.sender[1], ex::delay(171));  // the slot offset of 172 cycles
    EXPECT_EQ(second.receivers[0][1], ex::delay(171));
    EXPECT_EQ(epoch.tile_rows.size(), 3u);
    expect_programs_end_at_horizon(phase);
}

TEST(Lowering, OffsetsAddUp) {
    // The colouring example: slot 0 is [B] (1->2), slot 1 is [A, C] (0->1,
    // 2->3). Slot 1 starts one cycle after B's longer row, and each of its
    // rows counts that offset plus its own events.
    const TensorId V{3};
    const Schedule schedule = exchange_schedule(
        {move(0, 1, T, 8), move(1, 2, U, 4), move(2, 3, V, 400)},
        {home(T, 0), home(U, 1), home(V, 2), staging(T, 1, 0), staging(U, 2, 0, 0x50400), staging(V, 3, 0)});
    const auto lowered = schedule.lower_exchanges(d600()).value();
    const LoweredExchangePhase& phase = lowered.at(0);
    const auto& groups = phase.epochs.at(0).groups;
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].source_tile, 1);
    EXPECT_EQ(groups[1].source_tile, 0);
    EXPECT_EQ(groups[2].source_tile, 2);

    const std::uint32_t b_sender = ex::plan_event_cycles(groups[0].sender).value();
    const std::uint32_t b_receiver = ex::plan_event_cycles(groups[0].receivers[0]).value();
    EXPECT_NE(b_sender, b_receiver);
    // The next slot starts one cycle after the longer of B's two rows. The check above ensures max
    // really chooses between two different values.
    const std::uint32_t offset = std::max(b_sender, b_receiver) + 1;

    std::uint32_t longest = 0;
    for (std::size_t g = 1; g < 3; ++g) {
        SCOPED_TRACE(g);
        const std::uint16_t to[] = {groups[g].destination_tiles.at(0)};
        // bytes / 4 is the word count, so 8 and 400 bytes give 2 and 100 words. Each lowered row
        // must equal the standalone cost plus the slot offset.
        const ex::MulticastPlan own = d600().multicast(groups[g].source_tile, to, groups[g].bytes / 4, 0).value();
        const std::uint32_t own_sender = ex::plan_event_cycles(own.sender).value();
        const std::uint32_t own_receiver = ex::plan_event_cycles(own.receivers[0]).value();
        EXPECT_EQ(ex::plan_event_cycles(groups[g].sender).value(), offset + own_sender);
        EXPECT_EQ(ex::plan_event_cycles(groups[g].receivers[0]).value(), offset + own_receiver);
        longest = std::max({longest, own_sender, own_receiver});
    }
    // The phase horizon is the offset plus the longest row in the final slot.
    EXPECT_EQ(phase.cost.estimated_cycles, offset + longest);
    expect_programs_end_at_horizon(phase);
}

// Each group logs a DEBUG line with its row words in decimal, and each phase logs its composed
// programs with the horizon. The run ends with an INFO summary. An exchange phase with no
// transfers still logs an empty composition, and a failing lowering logs nothing.
TEST(Lowering, LogsEachGroupPhaseAndTheWholeLowering) {
    Schedule no_exchanges;
    no_exchanges.tile_count = 64;
    no_exchanges.phases = {ComputePhase{OpId{0}, {}}};
    struct Case {
        std::string label;
        Schedule schedule;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {"no exchange phases", no_exchanges, {"INFO lowered exchange schedule phases=0 launches=0"}},
        {"no transfers", exchange_schedule({}, {}),
         {"DEBUG composed exchange programs horizon=0 tile_rows={}",
          "INFO lowered exchange schedule phases=1 launches=0"}},
        {"one transfer", exchange_schedule({move(0, 1, T)}, {home(T, 0), staging(T, 1, 0)}),
         {"DEBUG lowered multicast rows source=0 destinations=[1] destination_addresses=[327680] "
          "sender=[1098907651, 1084227723, 2013986817, 1134559232, 0, 0, 0, 0, 0] "
          "receivers=[[1098907651, 1679556608, 1677723200, 1636909056, 1084227589, 1134559232, 0, 0, 0]]",
          "DEBUG composed exchange programs horizon=171 tile_rows={0: [1098907651, 1084227723, 2013986817, "
          "1084227613, 1134559232], 1: [1098907651, 1679556608, 1677723200, 1636909056, 1084227589, 1134559232]}",
          "INFO lowered exchange schedule phases=1 launches=1"}},
        {"failure", exchange_schedule({move(0, 1, T, 6)}, {home(T, 0), staging(T, 1, 0)}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        varnel::testing::LogCapture capture("ipu_compiler=debug");
        (void)c.schedule.lower_exchanges(d600());
        EXPECT_EQ(capture.lines(), c.lines);
    }
}

TEST(Lowering, SourceAndDestinationAddresses) {
    struct Case {
        std::string label;
        std::vector<Transfer> transfers;
        std::vector<Allocation> allocations;
        std::uint32_t sender_word;  // the second group's sender base word, or the only group's
        std::uint32_t receiver_address;
    };
    // Even though T's phase-0 staging copy on tile 0 comes first in the list, the home is the one
    // sent from. A transfer's fixed address beats the destination's staging allocation. A relay
    // sends from its staging copy, unless its delivery carried a fixed address, in which case it
    // sends from that address.
    const std::vector<Case> cases{
        {"home before this phase's staging", {move(0, 1, T)},
         {staging(T, 0, 0, 0x50200), home(T, 0, 0x58400), staging(T, 1, 0)}, 0x58400 / 4, 0x50000},
        {"fixed destination address wins", {move(0, 1, T, 4, 0x50300)},
         {home(T, 0), staging(T, 1, 0, 0x50100)}, 0x58000 / 4, 0x50300},
        {"relay sends from its staging", {move(5, 2, T), move(2, 3, T)},
         {home(T, 5), staging(T, 2, 0, 0x50040), staging(T, 3, 0, 0x50080)}, 0x50040 / 4, 0x50080},
        {"relay prefers the delivery's own address", {move(5, 2, T, 4, 0x50400), move(2, 3, T)},
         {home(T, 5), staging(T, 2, 0, 0x50040), staging(T, 3, 0, 0x50080)}, 0x50400 / 4, 0x50080},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto lowered = exchange_schedule(c.transfers, c.allocations).lower_exchanges(d600());
        ASSERT_TRUE(lowered.ok()) << lowered.error();
        const LoweredExchangeGroup& group = lowered.value()[0].epochs[0].groups.back();
        // The send word is found by its top five bits equalling 0x78000000. Bits 3 to 20 hold the
        // source word address, which is compared with the byte address divided by 4.
        const auto send = std::find_if(group.sender.begin(), group.sender.end(),
                                       [](std::uint32_t w) { return (w & 0xF8000000) == 0x78000000; });
        ASSERT_NE(send, group.sender.end());
        EXPECT_EQ((*send >> 3) & 0x3FFFF, c.sender_word);
        // The receiver's word with top six bits 0x60000000 holds the destination word address in
        // its low 18 bits, hence the multiplication by 4.
        const auto pic = std::find_if(group.receivers[0].begin(), group.receivers[0].end(),
                                      [](std::uint32_t w) { return (w & 0xFC000000) == 0x60000000; });
        EXPECT_EQ((*pic & 0x3FFFF) * 4, c.receiver_address);
        expect_programs_end_at_horizon(lowered.value()[0]);
    }
}

// T is staged on tile 1 in phase 0 and stays live until phase 3. The exchange at phase 2 therefore
// finds it carried and can send from 0x50100, even though tile 1 has no home for T.
TEST(Lowering, CarriedStagingIsTheSourceOfALaterPhase) {
    Schedule schedule;
    schedule.tile_count = 8;
    schedule.phases = {ExchangePhase{{move(0, 1, T)}}, ComputePhase{OpId{0}, {}}, ExchangePhase{{move(1, 2, T)}}};
    schedule.allocations = {home(T, 0), staging(T, 1, 0, 0x50100, 3), staging(T, 2, 2, 0x50200)};
    const auto lowered = schedule.lower_exchanges(d600()).value();
    ASSERT_EQ(lowered.size(), 2u);
    EXPECT_EQ(lowered[1].phase, 2u);
    const ExchangeRow& sender = lowered[1].epochs[0].groups[0].sender;
    // The second argument is copied from the word's own low three bits, so only the remaining
    // fields are compared against address 0x50100 / 4.
    EXPECT_EQ(sender[2], ex::encode_send(0, sender[2] & 7, 0x50100 / 4).value());
}

TEST(Lowering, Failures) {
    struct Case {
        std::string label;
        Schedule schedule;
        std::string message;
        std::vector<std::string> causes;
    };
    Schedule too_many = exchange_schedule({}, {});
    // 1473 tiles is more than d600 provides, so lowering fails before any phase is looked at.
    too_many.tile_count = 1473;
    // Errors raised in the exchange layer are wrapped as "exchange lowering failed" and keep their
    // message as the single cause; the compiler's own checks report no causes. In the count case,
    // 4149 * 4 bytes is 4149 words, one over the 4148 in the message.
    std::vector<Case> cases{
        {"too few tiles", too_many, "invalid graph: exchange topology has too few tiles", {}},
        {"invalid transfers", exchange_schedule({move(1, 1, T)}, {}), "invalid graph: invalid exchange transfer", {}},
        {"not whole words", exchange_schedule({move(0, 1, T, 6)}, {home(T, 0), staging(T, 1, 0)}),
         "invalid graph: tensor 1 exchange size is not whole words", {}},
        {"no source", exchange_schedule({move(0, 1, T)}, {staging(T, 1, 0)}),
         "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing source: tensor 1 on tile 0",
         {}},
        {"no staging", exchange_schedule({move(0, 1, T), move(0, 2, T)}, {home(T, 0), staging(T, 1, 0)}),
         "SRAM allocation failed: missing staging address for tensor 1 on tile 2", {}},
        {"count", exchange_schedule({move(0, 1, T, 4149 * 4)}, {home(T, 0), staging(T, 1, 0)}),
         "exchange lowering failed: exchange count 4149 is outside 1..=4148", {"exchange count 4149 is outside 1..=4148"}},
        {"tile beyond topology", exchange_schedule({move(0, 1500, T)}, {home(T, 0)}),
         "exchange lowering failed: logical tile 1500 is out of range", {"logical tile 1500 is out of range"}},
        {"address", exchange_schedule({move(0, 1, T)}, {home(T, 0, 0x100000), staging(T, 1, 0)}),
         "exchange lowering failed: tile address 0x100000 is not encodable", {"tile address 0x100000 is not encodable"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = c.schedule.lower_exchanges(d600());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().display(), c.message);
        EXPECT_EQ(result.error().causes(), c.causes);
    }

    // A topology with exactly the schedule's tile count is enough.
    Schedule four = exchange_schedule({}, {});
    four.tile_count = 4;
    // The topology is built from four explicit tile ids, which is enough for tile_count 4 and too
    // few for 5.
    EXPECT_TRUE(four.lower_exchanges(ex::Topology({0, 2, 4, 6})).ok());
    four.tile_count = 5;
    EXPECT_FALSE(four.lower_exchanges(ex::Topology({0, 2, 4, 6})).ok());
}

// A schedule without exchange phases lowers to an empty list. An exchange phase with no transfers
// still yields one entry with no epochs and a default cost.
TEST(Lowering, EmptyPhasesAndSchedules) {
    Schedule none;
    none.tile_count = 64;
    none.phases = {ComputePhase{OpId{0}, {}}};
    EXPECT_TRUE(none.lower_exchanges(d600()).value().empty());

    const auto lowered = exchange_schedule({}, {}).lower_exchanges(d600()).value();
    ASSERT_EQ(lowered.size(), 1u);
    EXPECT_EQ(lowered[0], (LoweredExchangePhase{0, {}, ExchangeCost{}}));
}

TEST(Lowering, EveryEncoderPhaseEndsTogetherAndHoldsItsRows) {
    const Graph graph = encoder_graph(EncoderConfig::defaults()).value();
    const Schedule schedule = compile(graph, {}).value();
    const auto lowered = schedule.lower_exchanges(d600()).value();
    ASSERT_EQ(lowered.size(), 2u);
    EXPECT_EQ(lowered[0].phase, 7u);
    EXPECT_EQ(lowered[1].phase, 12u);
    for (const LoweredExchangePhase& phase : lowered) {
        SCOPED_TRACE(phase.phase);
        EXPECT_EQ(phase.cost.launches, 1u);
        ASSERT_EQ(phase.epochs.size(), 1u);
        expect_programs_end_at_horizon(phase);
    }
    // norm2 goes from each of tiles 0..7 to three tiles in one slot.
    const auto& groups = lowered[1].epochs[0].groups;
    ASSERT_EQ(groups.size(), 8u);
    EXPECT_EQ(groups[3].destination_tiles, (std::vector<std::uint16_t>{11, 19, 27}));
    // Eight groups of 256 words each give 2048 payload words.
    EXPECT_EQ(lowered[1].cost.payload_words, 8u * 256u);
    EXPECT_EQ(lowered[1].epochs[0].tile_rows.size(), 32u);
}

}  // namespace
}  // namespace ipu::compiler
