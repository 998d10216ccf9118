/*
 * Checks the plan-editing functions on the rows of a one-word point-to-point plan, and checks
 * PlanProgramBuilder, which joins scheduled rows into one tile program and pads it to a horizon.
 * Every refused edit must name its exact error and leave its row untouched, which
 * expect_refused_unchanged verifies. The builder tests trace how a later row's first delay is
 * shortened by the cycles already used. Randomized tests compose several slots per tile and
 * compare each event's end cycle with the one its row planned.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <random>
#include <vector>

#include "ipu/exchange/editing.hpp"
#include "ipu/exchange/instruction.hpp"
#include "ipu/exchange/program_builder.hpp"
#include "ipu/exchange/topology.hpp"

namespace ipu::exchange {
namespace {

using Words = std::vector<std::uint32_t>;

const Topology& d600() {
    static const Topology topology = Topology::d600();
    return topology;
}

// The rows of point_to_point(0, 1, 1).
struct PointRows : ::testing::Test {
    // Logical tiles 0 and 1 are physical 0 and 2, where time_to_mux is -28, so the sender row is
    // entry, delay(139), a one-word send and return. The receiver row starts with the patch index
    // 1 rather than the entry word.
    Plan plan = d600().point_to_point(0, 1, 1).value();
    PlanRow& sender = plan.sender;
    PlanRow& receiver = plan.receiver;
};

// The row is taken by value, so a failed edit is compared against the copy taken before the edit
// ran.
template <class Edit>
void expect_refused_unchanged(PlanRow row, Edit edit, const ExchangeError& error) {
    const PlanRow before = row;
    const auto result = edit(row);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), error);
    EXPECT_EQ(row, before);
}

TEST_F(PointRows, OffsetPlan) {
    PlanRow row = sender;
    ASSERT_TRUE(offset_plan(row, 10).ok());
    // An offset of 10 inserts delay(9) right after the entry word, shifting the delay of 139 and
    // the send one place on.
    EXPECT_EQ(row, (PlanRow{0x41800003, 0x40A00009, 0x40A0008B, 0x78000001, 0x43A00000, 0, 0, 0, 0}));

    row = sender;
    ASSERT_TRUE(offset_plan(row, 0).ok());
    EXPECT_EQ(row, sender);
    // An offset of 0 makes no check at all.
    row = receiver;
    ASSERT_TRUE(offset_plan(row, 0).ok());
    EXPECT_EQ(row, receiver);

    row = sender;
    // 0x80000 is the largest offset, since its delay immediate 0x7FFFF fills all 19 bits; the row
    // total of 141 grows by exactly the offset.
    ASSERT_TRUE(offset_plan(row, 0x80000).ok());
    EXPECT_EQ(row[1], 0x40A7FFFFu);
    EXPECT_EQ(plan_event_cycles(row).value(), 141u + 0x80000);

    const auto offset = [](std::uint32_t cycles) { return [=](PlanRow& r) { return offset_plan(r, cycles); }; };
    expect_refused_unchanged(sender, offset(0x80001), ExchangeError::schedule("plan offset range"));
    expect_refused_unchanged(receiver, offset(5), ExchangeError::schedule("plan offset entry"));
    // Here the return word already sits in the last slot, so no word can be inserted.
    const PlanRow full = {ENTRY_WORD, delay(1), delay(2), delay(3), delay(4), delay(5), delay(6), delay(7), RETURN_WORD};
    expect_refused_unchanged(full, offset(1), ExchangeError::schedule("plan offset range"));
    const PlanRow unterminated = {ENTRY_WORD, delay(1), 0, 0, 0, 0, 0, 0, 0};
    expect_refused_unchanged(unterminated, offset(1), ExchangeError::schedule("plan offset return"));

    // A return word in position 7 still leaves room for the new delay.
    PlanRow almost_full = {ENTRY_WORD, delay(1), delay(2), delay(3), delay(4), delay(5), delay(6), RETURN_WORD, 0};
    ASSERT_TRUE(offset_plan(almost_full, 3).ok());
    EXPECT_EQ(almost_full,
              (PlanRow{ENTRY_WORD, delay(2), delay(1), delay(2), delay(3), delay(4), delay(5), delay(6), RETURN_WORD}));
}

TEST_F(PointRows, PatchSenderAddress) {
    PlanRow row = sender;
    // The byte address divided by four fills bits 3 to 20 of the send: 0x4C010 / 4 = 0x13004,
    // which shifted left by 3 gives 0x98020, placed over 0x78000001.
    ASSERT_TRUE(patch_sender_address(row, 0x4C010).ok());
    EXPECT_EQ(row[2], 0x78098021u);
    row = sender;
    ASSERT_TRUE(patch_sender_address(row, 0xFFFFC).ok());
    EXPECT_EQ(row[2], 0x781FFFF9u);

    const auto patch = [](std::uint32_t address) {
        return [=](PlanRow& r) { return patch_sender_address(r, address); };
    };
    // A second patch replaces the first address rather than merging with it.
    row = sender;
    ASSERT_TRUE(patch_sender_address(row, 0xFFFFC).ok());
    ASSERT_TRUE(patch_sender_address(row, 0x4C010).ok());
    EXPECT_EQ(row[2], 0x78098021u);
    // 0x4C012 is not word-aligned, 0x100000 / 4 needs more than 18 bits, and the receiver row
    // holds no send word at all.
    expect_refused_unchanged(sender, patch(0x4C012), ExchangeError::address(0x4C012));
    EXPECT_EQ(ExchangeError::address(0x4C012).display(), "tile address 0x4c012 is not encodable");
    expect_refused_unchanged(sender, patch(0x100000), ExchangeError::address(0x100000));
    expect_refused_unchanged(receiver, patch(0x4C010), ExchangeError::address(0x4C010));

    // Only the first send word takes the address; the continuation goes on
    // from where the send stopped.
    PlanRow long_row = d600().point_to_point(0, 1, 100).value().sender;
    const std::uint32_t continuation = long_row[3];
    ASSERT_TRUE(patch_sender_address(long_row, 0x4C010).ok());
    // The result has the same address bits over a send with count operand 63, which carries the
    // first 64 of the 100 words.
    EXPECT_EQ(long_row[2], 0x7FE98021u);
    EXPECT_EQ(long_row[3], continuation);
}

TEST_F(PointRows, FinalizeAndPatchReceiver) {
    // Finalizing drops the patch index, so every word moves down one place, and writes tile 5 into
    // the low operand of the XPIC delay the index named: 0x641C0000 becomes 0x641C0005. 0x61900000
    // is delay_pic(50, 0, 0) for a receiver in physical row 0.
    const auto finalized = finalize_point_receiver(receiver, 5);
    ASSERT_TRUE(finalized.ok()) << finalized.error();
    EXPECT_EQ(finalized.value(),
              (PlanRow{0x41800003, 0x641C0005, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000, 0, 0, 0}));

    // 0x2000 needs 14 bits, one more than the XPIC tile operand holds.
    const auto too_wide = finalize_point_receiver(receiver, 0x2000);
    ASSERT_FALSE(too_wide.ok());
    EXPECT_EQ(too_wide.error(), ExchangeError::schedule("point receiver patch index"));
    PlanRow bad_index = receiver;
    // Index 8 would name position 9, past the end of the nine-slot row.
    bad_index[0] = 8;
    EXPECT_EQ(finalize_point_receiver(bad_index, 5).error(), ExchangeError::schedule("point receiver patch index"));
    bad_index[0] = 7;
    // Index 7 names the last slot, which moves down to position 7 and holds 5 afterwards.
    EXPECT_EQ(finalize_point_receiver(bad_index, 5).value()[7], 5u);
    // The patched word names the new tile only, whatever its operand held.
    PlanRow stale = receiver;
    // All 13 operand bits are set, yet the result equals the clean case, because the operand is
    // replaced rather than ORed.
    stale[receiver[0] + 1] |= 0x1FFF;
    const auto renamed = finalize_point_receiver(stale, 5);
    ASSERT_TRUE(renamed.ok());
    EXPECT_EQ(renamed.value()[1], 0x641C0005u);

    struct Case {
        std::uint32_t address;
        std::uint32_t pic;  // 0: refused
    };
    // Accepted addresses run from 0x50000 to 0x57FFC, each stored as its quarter in the PIC word's
    // low bits, for example 0x57FFC / 4 = 0x15FFF. The next word past either end is refused, and
    // so is an unaligned address.
    for (const Case c : {Case{0x50000, 0x61914000}, Case{0x57FFC, 0x61915FFF}, Case{0x58000, 0},
                         Case{0x4FFFC, 0}, Case{0x50002, 0}}) {
        SCOPED_TRACE(fmt::format("{:#x}", c.address));
        const auto patch = [&](PlanRow& r) { return patch_receiver_address(r, c.address); };
        if (c.pic != 0) {
            PlanRow row = finalized.value();
            ASSERT_TRUE(patch(row).ok());
            EXPECT_EQ(row[3], c.pic);
        } else {
            expect_refused_unchanged(finalized.value(), patch, ExchangeError::address(c.address));
        }
    }
    expect_refused_unchanged(
        sender, [](PlanRow& r) { return patch_receiver_address(r, 0x50000); }, ExchangeError::address(0x50000));

    const std::uint16_t one[] = {1};
    // The one-word multicast receiver keeps its PIC delay in position 2, as delay_pic(51, 0, 0)
    // with the window word ORed in; 0x50010 / 4 = 0x14004 lands in its low bits.
    PlanRow multicast_row = d600().multicast(0, one, 1, 0).value().receivers[0];
    ASSERT_TRUE(patch_receiver_address(multicast_row, 0x50010).ok());
    EXPECT_EQ(multicast_row[2], 0x61994004u);
    // A second patch replaces the earlier address, giving 0x50004 / 4 = 0x14001.
    ASSERT_TRUE(patch_receiver_address(multicast_row, 0x50004).ok());
    EXPECT_EQ(multicast_row[2], 0x61994001u);
}

// A multicast receiver row holding an XPIC delay of 0, a PIC delay of 51 and delay(5), whose
// advances total 1 + 52 + 6 = 59.
const Words multicast_receiver = {0x41800003, 0x64000000, 0x61994000, 0x40A00005, 0x43A00000};

TEST(PlanProgramBuilder, JoinsRowsAtTheirPlannedCycles) {
    PlanProgramBuilder builder;
    EXPECT_EQ(builder.words(), Words{ENTRY_WORD});
    EXPECT_EQ(builder.event_cycles(), 0u);

    // The first row goes in as it is, so event_cycles becomes its own total of 59.
    ASSERT_TRUE(builder.append_scheduled_row(multicast_receiver).ok());
    EXPECT_EQ(builder.event_cycles(), 59u);
    // Its delay of 100 cycles is cut by the 59 already used, down to 41 (0x40A00028), and the send
    // adds 1, giving 59 + 41 + 1 = 101.
    ASSERT_TRUE(builder.append_scheduled_row(Words{0x41800003, 0x40A00063, 0x78000001, 0x43A00000}).ok());
    EXPECT_EQ(builder.event_cycles(), 101u);
    // Padding of 120 - 101 = 19 cycles closes the program as delay(18), which is 0x40A00012.
    const auto program = std::move(builder).finish(120);
    ASSERT_TRUE(program.ok()) << program.error();
    EXPECT_EQ(program.value(), (Words{0x41800003, 0x64000000, 0x61994000, 0x40A00005, 0x40A00028, 0x78000001,
                                      0x40A00012, 0x43A00000}));
}

TEST(PlanProgramBuilder, RefusesRowsAndHorizonsThatDoNotFit) {
    PlanProgramBuilder builder;
    ASSERT_TRUE(builder.append_scheduled_row(multicast_receiver).ok());
    const Words before = builder.words();

    // delay(50) and delay(58) advance 51 and 59, which is at most the 59 cycles already used, so
    // they overlap; a send as the first timed word cannot be shortened. Each refusal must leave
    // the words and the event count as they were.
    const struct {
        Words row;
        const char* detail;
    } cases[] = {
        {{0x41800003, delay(50), 0x78000001, 0x43A00000}, "overlapping tile exchange roles"},
        {{0x41800003, delay(58), 0x78000001, 0x43A00000}, "overlapping tile exchange roles"},
        {{0x41800003, encode_send(63, 1, 0).value(), 0x43A00000}, "first scheduled event is not a delay"},
        {{0x41800003, 0x43A00000}, "exchange row has no timed event"},
        {{delay(100), 0x43A00000}, "exchange row entry"},
        {{}, "exchange row entry"},
        {{0x41800003, delay(100)}, "exchange row return"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        const auto result = builder.append_scheduled_row(c.row);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), ExchangeError::schedule(c.detail));
        EXPECT_EQ(builder.words(), before);
        EXPECT_EQ(builder.event_cycles(), 59u);
    }
    // One cycle past the tile's work is enough.
    PlanProgramBuilder later = builder;
    // delay(59) advances 60, one past 59, so it shrinks to delay(0) at position 4, after the entry
    // word and the three body words.
    ASSERT_TRUE(later.append_scheduled_row(Words{0x41800003, delay(59), 0x78000001, 0x43A00000}).ok());
    EXPECT_EQ(later.words()[4], delay(0));

    // 58 is below the 59 cycles already used; at exactly 59 no padding word is added.
    const auto early = PlanProgramBuilder(builder).finish(58);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error(), ExchangeError::schedule("plan horizon precedes tile events"));
    Words exact = before;
    exact.push_back(RETURN_WORD);
    EXPECT_EQ(PlanProgramBuilder(builder).finish(59).value(), exact);

    // The first row of a new builder is taken as it is, untimed or not.
    PlanProgramBuilder fresh;
    // With no cycles used yet, no timed word is needed: the body is empty and finish(0) adds no
    // padding.
    ASSERT_TRUE(fresh.append_scheduled_row(Words{0x41800003, 0x43A00000}).ok());
    EXPECT_EQ(std::move(fresh).finish(0).value(), (Words{ENTRY_WORD, RETURN_WORD}));
}

// Past the range of one delay word the closing wait is chained, so the
// program still totals exactly the horizon.
TEST(PlanProgramBuilder, FinishedProgramTotalsTheHorizon) {
    // Padding of 0x80000 fits in one delay(0x7FFFF); one cycle more needs a second word, delay(0).
    const struct {
        std::uint32_t horizon;
        Words closing;
    } cases[] = {
        {59 + 0x80000, {delay(0x7FFFF)}},
        {59 + 0x80001, {delay(0x7FFFF), delay(0)}},
        {59 + 0x100000, {delay(0x7FFFF), delay(0x7FFFF)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.horizon);
        PlanProgramBuilder builder;
        ASSERT_TRUE(builder.append_scheduled_row(multicast_receiver).ok());
        const Words program = std::move(builder).finish(c.horizon).value();
        Words expected(multicast_receiver.begin(), multicast_receiver.end() - 1);
        expected.insert(expected.end(), c.closing.begin(), c.closing.end());
        expected.push_back(RETURN_WORD);
        EXPECT_EQ(program, expected);
    }

    std::mt19937 random(7);
    for (int sample = 0; sample < 200; ++sample) {
        PlanProgramBuilder builder;
        ASSERT_TRUE(builder.append_scheduled_row(multicast_receiver).ok());
        // Sample 0 tries the largest horizon; the other samples shift the random value right by
        // sample % 32 to vary its size.
        const std::uint32_t horizon =
            sample == 0 ? 0xFFFFFFFF : 59 + static_cast<std::uint32_t>(random() >> (sample % 32));
        const auto program = std::move(builder).finish(horizon);
        ASSERT_TRUE(program.ok()) << program.error();
        EXPECT_EQ(plan_event_cycles(program.value()).value(), horizon);
        EXPECT_EQ(program->front(), ENTRY_WORD);
        EXPECT_EQ(program->back(), RETURN_WORD);
    }
}

// The cycle at which each timed word of a program ends.
Words event_ends(std::span<const std::uint32_t> words) {
    Words ends;
    std::uint32_t cycle = 0;
    for (const std::uint32_t word : words) {
        // Untimed words add nothing and record no end.
        if (const std::uint32_t advance = instruction_advance(word)) ends.push_back(cycle += advance);
    }
    return ends;
}

// Slots composed the way the graph compiler does: the first slot takes a
// point-to-point plan, later slots a multicast plan delayed past the earlier
// slots. On one tile's finished program every event of every row still ends at
// the cycle its row planned, and the program ends at the horizon.
TEST(PlanProgramBuilder, ComposedSlotsKeepEveryPlannedCycle) {
    std::mt19937 random(99);
    std::uniform_int_distribution<std::uint16_t> other_tile(1, 1471);
    // The counts straddle the receive-body branches at 51, 52 and 53, and the continued send past
    // 64 words.
    const std::uint32_t counts[] = {1, 40, 52, 53, 64, 65, 300, 4148};
    const std::uint16_t tile = 0;
    for (int sample = 0; sample < 50; ++sample) {
        PlanProgramBuilder builder;
        Words expected_ends;
        std::uint32_t horizon = 0;
        for (int slot = 0; slot < 4; ++slot) {
            const std::uint16_t partner = other_tile(random);
            const bool sends = random() % 2 == 0;
            const std::uint32_t count = counts[random() % std::size(counts)];
            // Each later slot starts one cycle after the latest end of both rows of the earlier
            // slots, and is moved there with offset_plan.
            const std::uint32_t offset = horizon == 0 ? 0 : horizon + 1;
            const std::uint16_t from = sends ? tile : partner, to = sends ? partner : tile;
            PlanRow own, other;
            if (offset == 0) {
                const Plan plan = d600().point_to_point(from, to, count).value();
                // Finalizing with the sender's physical tile drops the patch index, so the row
                // starts with the entry word the builder demands.
                const PlanRow received = finalize_point_receiver(plan.receiver, d600().physical(from).value()).value();
                own = sends ? plan.sender : received;
                other = sends ? received : plan.sender;
            } else {
                const std::uint16_t receivers[] = {to};
                MulticastPlan plan = d600().multicast(from, receivers, count, 0).value();
                ASSERT_TRUE(offset_plan(plan.sender, offset).ok());
                ASSERT_TRUE(offset_plan(plan.receivers[0], offset).ok());
                own = sends ? plan.sender : plan.receivers[0];
                other = sends ? plan.receivers[0] : plan.sender;
            }
            SCOPED_TRACE(fmt::format("sample {} slot {}: {::#010x}", sample, slot, own));
            ASSERT_TRUE(builder.append_scheduled_row(own).ok());
            const Words ends = event_ends(own);
            expected_ends.insert(expected_ends.end(), ends.begin(), ends.end());
            // The horizon also tracks the partner's row, so the next slot begins only after both
            // tiles finish.
            horizon = std::max({horizon, plan_event_cycles(own).value(), plan_event_cycles(other).value()});
        }
        const Words program = std::move(builder).finish(horizon).value();
        Words ends = event_ends(program);
        // Only closing padding delays can follow the rows' own events.
        if (ends.size() > expected_ends.size()) ends.resize(expected_ends.size());  // closing delays
        EXPECT_EQ(ends, expected_ends);
        EXPECT_EQ(plan_event_cycles(program).value(), horizon);
    }
}

}  // namespace
}  // namespace ipu::exchange
