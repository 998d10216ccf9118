/*
 * Checks the sender and receiver programs that Topology::point_to_point and Topology::multicast
 * assemble on the D600 topology. Fixed examples pin exact rows, and error tables pin the order in
 * which inputs are checked. A seeded random sweep checks every plan against a timing model built
 * from time_to_mux, instruction_advance and plan_event_cycles. A log capture checks that only
 * successful plans emit a debug record. The helpers read programs back through the same
 * instruction functions, so most checks need no hand decoding of words.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ipu/base/log.hpp"
#include "ipu/exchange/instruction.hpp"
#include "ipu/exchange/topology.hpp"
#include "varnel/testing/support.hpp"

namespace ipu::exchange {
namespace {

std::string words_text(std::span<const std::uint32_t> words) { return fmt::format("{::#010x}", words); }

// Compares a plan row with a literal row and prints both in hex on a mismatch. The do/while(0)
// makes the macro a single statement.
#define EXPECT_ROW(actual, ...)                                                    \
    do {                                                                           \
        const PlanRow expected_row_ = {__VA_ARGS__};                               \
        EXPECT_EQ(actual, expected_row_) << "actual:   " << words_text(actual)     \
                                         << "\nexpected: " << words_text(expected_row_); \
    } while (0)

// One D600 topology, built on first use and shared by every test.
const Topology& d600() {
    static const Topology topology = Topology::d600();
    return topology;
}

// Matches on the top five bits, so continued send words (0x74..., 0x76...) share the top four bits
// with a send but are not matched.
bool is_send(std::uint32_t word) { return (word & 0xF8000000) == 0x78000000; }

// Cycles a program spends before its first send word.
std::uint32_t cycles_before_send(std::span<const std::uint32_t> words) {
    // With no send word, find_if returns end and the whole program is counted.
    const auto send = std::find_if(words.begin(), words.end(), is_send);
    return plan_event_cycles(std::span(words.begin(), send)).value();
}

// Words moved by the send and continued send words.
std::uint32_t words_sent(std::span<const std::uint32_t> words) {
    std::uint32_t sent = 0;
    for (const std::uint32_t word : words) {
        // Both send kinds have top nibble 7 and advance one cycle per word moved, so summing their
        // advances gives the words sent.
        if ((word & 0xF0000000) == 0x70000000) sent += instruction_advance(word);
    }
    return sent;
}

std::uint32_t total(std::span<const std::uint32_t> words) { return plan_event_cycles(words).value(); }

// A program row: entry word first, return word, then only zeros.
void expect_program_shape(std::span<const std::uint32_t> row) {
    // An ASSERT in a void helper only returns from the helper; the calling test goes on with its
    // later checks.
    ASSERT_EQ(row[0], ENTRY_WORD);
    const auto end = std::find(row.begin(), row.end(), RETURN_WORD);
    ASSERT_NE(end, row.end());
    EXPECT_TRUE(std::all_of(end + 1, row.end(), [](std::uint32_t word) { return word == 0; })) << words_text(row);
}

TEST(PointToPoint, ExampleRows) {
    const auto plan = d600().point_to_point(0, 1, 1);
    ASSERT_TRUE(plan.ok()) << plan.error();
    // Logical 0 to 1 is physical 0 to 2, with a mux time of -28. The sender waits 112 + 28 = 140
    // cycles (delay 0x8B = 139) and sends once, 141 cycles in all. The receiver row holds a 1
    // ahead of its program, which takes 112 + 58 + 1 + 0 = 171 cycles.
    EXPECT_ROW(plan->sender, 0x41800003, 0x40A0008B, 0x78000001, 0x43A00000, 0, 0, 0, 0, 0);
    EXPECT_ROW(plan->receiver, 0x00000001, 0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005, 0x43A00000,
               0, 0);
    EXPECT_EQ(total(plan->sender), 141u);
    EXPECT_EQ(total(std::span(plan->receiver).subspan(1)), 171u);

    const auto hundred = d600().point_to_point(0, 1, 100).value();
    // 100 words split into one send of 64 (count_minus_one 63) and a continued send of 36; the
    // largest count, 4148, is 64 plus 4084.
    EXPECT_ROW(hundred.sender, 0x41800003, 0x40A0008B, 0x7FE00001, 0x74600001, 0x43A00000, 0, 0, 0, 0);
    EXPECT_EQ(hundred.receiver[3], 0x61980000u);
    EXPECT_EQ(hundred.receiver[4], 0x640BC640u);
    EXPECT_EQ(hundred.receiver[5], 0x40A00038u);

    const auto largest = d600().point_to_point(0, 1471, 4148).value();
    EXPECT_EQ(largest.sender[3], 0x766FC001u);
    EXPECT_EQ(largest.receiver[4], 0x67FFC640u);

    const auto reverse_direction = d600().point_to_point(100, 3, 51).value();
    // Physical 260 to 66 has a mux time of -15 and direction 2, so the sender waits 127 cycles
    // (delay(126)), and the send word carries 51 words in direction 2.
    EXPECT_EQ(reverse_direction.sender[1], delay(126));
    EXPECT_EQ(reverse_direction.sender[2], 0x7E400002u);
    EXPECT_EQ(reverse_direction.receiver[3], 0x640C8640u);
    EXPECT_EQ(reverse_direction.receiver[4], 0x60100000u);
    EXPECT_EQ(reverse_direction.receiver[5], 0x40A00037u);

    // Longest route: the sender starts at once and keeps a zero-length tail.
    const auto farthest = d600().point_to_point(780, 0, 5).value();
    // Physical 1440 to 0 has a mux time of 112, so the sender delay 111 - 112 is negative and no
    // delay precedes the send. The trailing delay(0) brings the 5-word program up to the 6-cycle
    // minimum.
    EXPECT_ROW(farthest.sender, 0x41800003, 0x78800002, 0x40A00000, 0x43A00000, 0, 0, 0, 0, 0);
    EXPECT_EQ(farthest.receiver[3], 0x64010640u);
    EXPECT_EQ(farthest.receiver[4], 0x61700000u);
    EXPECT_EQ(farthest.receiver[5], 0x40A00009u);
}

// Across counts 51 to 53, the receiver swaps the order of its PIC and XPIC delays and moves one
// cycle between them and the final delay. Each row still totals 112 + 58 + count cycles, for
// example 113 + 51 + 1 + 56 = 221 at count 51.
TEST(PointToPoint, ReceiverRowsAroundTheCountBoundaries) {
    // Receiver physical 2, row 0: the receive phase is 0.
    const struct {
        std::uint32_t count;
        PlanRow receiver;
    } cases[] = {
        {51, {1, ENTRY_WORD, 0x641C0000, delay_xpic(50, 0, 1600), delay_pic(0, 0, 0), delay(55), RETURN_WORD, 0, 0}},
        {52, {1, ENTRY_WORD, 0x641C0000, delay_pic(50, 0, 0), delay_xpic(0, 0, 1600), delay(56), RETURN_WORD, 0, 0}},
        {53, {1, ENTRY_WORD, 0x641C0000, delay_pic(51, 0, 0), delay_xpic(0, 0, 1600), delay(56), RETURN_WORD, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(d600().point_to_point(0, 1, c.count).value().receiver, c.receiver) << words_text(c.receiver);
    }
}

TEST(PointToPoint, ChecksComeInOrder) {
    // Logical 0 maps to physical 2016 and logical 1 to physical 0, so that pair fails only once
    // the schedule is built, while logical 2 lies outside the two-entry table.
    const Topology beyond_reach({2016, 0});  // a source row past the D600 rows: its mux time exceeds 112
    ASSERT_GT(time_to_mux(2016, 0), 112);
    // The rows pin the order of checks: the count first, even over duplicate or out-of-range
    // tiles, then distinct endpoints, then the sender's tile before the receiver's, and the
    // schedule last.
    const struct {
        const Topology* topology;
        std::uint16_t sender, receiver;
        std::uint32_t count;
        ExchangeError error;
    } cases[] = {
        {&d600(), 5, 5, 0, ExchangeError::count(0)},
        {&d600(), 1472, 1472, 0, ExchangeError::count(0)},
        {&d600(), 0, 1, 4149, ExchangeError::count(4149)},
        {&d600(), 5, 5, 10, ExchangeError::duplicate_tile()},
        {&d600(), 1472, 1472, 10, ExchangeError::duplicate_tile()},
        {&d600(), 1472, 3, 10, ExchangeError::tile(1472)},
        {&d600(), 1473, 1472, 10, ExchangeError::tile(1473)},
        {&d600(), 0, 1472, 1, ExchangeError::tile(1472)},
        {&beyond_reach, 0, 2, 1, ExchangeError::tile(2)},
        {&beyond_reach, 0, 1, 1, ExchangeError::schedule("sender delay")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("point_to_point({}, {}, {})", c.sender, c.receiver, c.count));
        const auto plan = c.topology->point_to_point(c.sender, c.receiver, c.count);
        ASSERT_FALSE(plan.ok());
        EXPECT_EQ(plan.error(), c.error);
    }
}

TEST(Multicast, ExampleRows) {
    const std::uint16_t two[] = {1, 2};
    // Receivers at physical 2 and 64 have mux times of -28 and -31, so the send starts at cycle 31
    // (delay 0x1E = 30). Their receive cycles are 3 and 0, giving 3 + 58 + 100 + 0 = 161 and 0 +
    // 58 + 100 + 2 = 160; the second pays its row-1 phase of 2.
    const auto pair = d600().multicast(0, two, 100, 0);
    ASSERT_TRUE(pair.ok()) << pair.error();
    EXPECT_ROW(pair->sender, 0x41800003, 0x40A0001E, 0x7FE00003, 0x74600003, 0x43A00000, 0, 0, 0, 0);
    ASSERT_EQ(pair->receivers.size(), 2u);
    EXPECT_ROW(pair->receivers[0], 0x41800003, 0x6400C000, 0x61994000, 0x640BC640, 0x40A00038, 0x43A00000, 0, 0, 0);
    EXPECT_ROW(pair->receivers[1], 0x41800003, 0x64000000, 0x61A94000, 0x640BC640, 0x40A00038, 0x43A00000, 0, 0, 0);
    EXPECT_EQ(total(pair->receivers[0]), 161u);
    EXPECT_EQ(total(pair->receivers[1]), 160u);

    const std::uint16_t one[] = {1};
    // One receiver at physical 2 puts the start at cycle 28, so the sender delay is 27 (0x1B).
    const auto single = d600().multicast(0, one, 1, 0).value();
    EXPECT_ROW(single.sender, 0x41800003, 0x40A0001B, 0x78000001, 0x43A00000, 0, 0, 0, 0, 0);
    ASSERT_EQ(single.receivers.size(), 1u);
    EXPECT_ROW(single.receivers[0], 0x41800003, 0x64000000, 0x61994000, 0x40A00005, 0x43A00000, 0, 0, 0, 0);

    // A single receiver sends in its own direction, but the continuation
    // always broadcasts.
    const auto offset = d600().multicast(0, one, 100, 5).value();
    // An offset of 5 moves the start to 28 + 5 = 33 cycles, so the sender delay is 32.
    EXPECT_ROW(offset.sender, 0x41800003, delay(32), 0x7FE00001, 0x74600003, 0x43A00000, 0, 0, 0, 0);

    const std::uint16_t origin[] = {0};
    // Logical 780 is physical 1440, with a mux time of 112 to physical 0. Offset 3983 puts the
    // receive cycle at 4095, so the first XPIC delay advances 4096, its largest value; its low 13
    // bits, 0x5A0, carry the source 1440. Offset 3984 fails in the next table.
    const auto latest = d600().multicast(780, origin, 1, 3983);
    ASSERT_TRUE(latest.ok()) << latest.error();
    EXPECT_EQ(latest->receivers[0][1], 0x67FFC5A0u);
}

TEST(Multicast, ChecksComeInOrder) {
    using Receivers = std::vector<std::uint16_t>;
    // Checks run in this order: count, sender tile, receiver set (empty, repeated, containing the
    // sender, or out of range), then the schedule. A bad receiver set wins over an offset that
    // would also fail.
    const struct {
        std::uint16_t sender;
        Receivers receivers;
        std::uint32_t count, offset;
        ExchangeError error;
    } cases[] = {
        {0, {}, 0, 0, ExchangeError::count(0)},
        {0, {1}, 4149, 0, ExchangeError::count(4149)},
        {1472, {}, 1, 0, ExchangeError::tile(1472)},
        {0, {}, 1, 4096, ExchangeError::receiver_set()},
        {0, {1, 1}, 1, 0, ExchangeError::receiver_set()},
        {0, {0}, 1, 0, ExchangeError::receiver_set()},
        {0, {1, 2, 0}, 1, 0, ExchangeError::receiver_set()},
        {0, {1472}, 1, 0, ExchangeError::receiver_set()},
        {0, {1, 1472}, 1, 4096, ExchangeError::receiver_set()},
        {0, {1}, 1, 4096, ExchangeError::schedule("multicast start cycle")},
        {0, {1, 2}, 100, 4096, ExchangeError::schedule("multicast start cycle")},
        {0, {1}, 1, std::numeric_limits<std::uint32_t>::max(), ExchangeError::schedule("multicast start cycle")},
        {780, {0}, 1, 3984, ExchangeError::schedule("multicast receive cycle")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("multicast({}, {}, {}, {})", c.sender, c.receivers, c.count, c.offset));
        const auto plan = d600().multicast(c.sender, c.receivers, c.count, c.offset);
        ASSERT_FALSE(plan.ok());
        EXPECT_EQ(plan.error(), c.error);
    }
}

// On sampled pairs and receiver sets, the programs take the cycles the timing
// model predicts: the send starts when the data reaches each receiver's mux
// one cycle before its first XPIC delay ends, and each receiver finishes at
// receive cycle + 58 + count + twice its row.
TEST(PlanTiming, ProgramsMeetTheTimingModel) {
    // The counts cover 51 to 53, where the receiver swaps its delays, 64 and 65 around one send's
    // capacity, and the largest count.
    const std::uint32_t counts[] = {1, 51, 52, 53, 64, 65, 4148};
    // A fixed seed keeps the 300 sampled cases the same on every run.
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::uint16_t> tile(0, 1471);
    for (int sample = 0; sample < 300; ++sample) {
        const std::uint16_t sender = tile(random);
        std::uint16_t receiver = tile(random);
        // A receiver equal to the sender is moved to the next tile, wrapping at 1472, because the
        // endpoints must differ.
        if (receiver == sender) receiver = static_cast<std::uint16_t>((receiver + 1) % 1472);
        const std::uint16_t source = d600_logical_to_physical(sender);
        const std::uint16_t destination = d600_logical_to_physical(receiver);
        const std::int64_t mux = time_to_mux(source, destination);
        // Twice the physical row of 64 tiles: 0 for physical 2, 2 for physical 64.
        const std::uint32_t phase = destination / 64 * 2;
        for (const std::uint32_t count : counts) {
            SCOPED_TRACE(fmt::format("point_to_point({}, {}, {})", sender, receiver, count));
            const auto plan = d600().point_to_point(sender, receiver, count);
            ASSERT_TRUE(plan.ok()) << plan.error();
            expect_program_shape(plan->sender);
            const auto program = std::span(plan->receiver).subspan(1);
            expect_program_shape(program);
            EXPECT_EQ(plan->receiver[0], 1u);
            // The sender waits 112 - mux cycles, one more than its delay operand. At a mux time of
            // 112 the delay is -1, and the padded tail's 6-cycle floor applies.
            const std::int64_t sender_delay = 111 - mux;
            EXPECT_EQ(cycles_before_send(plan->sender), 112 - mux);
            EXPECT_EQ(total(plan->sender), std::max<std::int64_t>(sender_delay + 1 + count, 6));
            EXPECT_EQ(words_sent(plan->sender), count);
            EXPECT_EQ(instruction_advance(program[1]), 112u + 1);
            EXPECT_EQ(total(program), 112 + 58 + count + phase);
        }

        // Up to four receivers, starting up to 200 cycles late.
        std::vector<std::uint16_t> receivers;
        const int wanted = 1 + sample % 4;
        while (static_cast<int>(receivers.size()) < wanted) {
            const std::uint16_t candidate = tile(random);
            if (candidate != sender && std::find(receivers.begin(), receivers.end(), candidate) == receivers.end()) {
                receivers.push_back(candidate);
            }
        }
        const std::uint32_t offset = random() % 200;
        std::int64_t minimum_mux = std::numeric_limits<std::int64_t>::max();
        for (const std::uint16_t r : receivers) {
            minimum_mux = std::min<std::int64_t>(minimum_mux, time_to_mux(source, d600_logical_to_physical(r)));
        }
        // The send starts at minus the smallest mux time when that is positive, else at 0, plus
        // the offset. Every receive cycle, start + mux, is then at least the offset.
        const std::int64_t start = std::max<std::int64_t>(-minimum_mux, 0) + offset;
        for (const std::uint32_t count : counts) {
            SCOPED_TRACE(fmt::format("multicast({}, {}, {}, {})", sender, receivers, count, offset));
            const auto plan = d600().multicast(sender, receivers, count, offset);
            ASSERT_TRUE(plan.ok()) << plan.error();
            expect_program_shape(plan->sender);
            EXPECT_EQ(cycles_before_send(plan->sender), start);
            EXPECT_EQ(total(plan->sender), std::max<std::int64_t>(start + count, 6));
            EXPECT_EQ(words_sent(plan->sender), count);
            ASSERT_EQ(plan->receivers.size(), receivers.size());
            for (std::size_t i = 0; i < receivers.size(); ++i) {
                const std::uint16_t physical = d600_logical_to_physical(receivers[i]);
                const std::int64_t receive_cycle = start + time_to_mux(source, physical);
                const auto& row = plan->receivers[i];
                expect_program_shape(row);
                // The low 13 bits of the first receiver word name the source physical tile.
                EXPECT_EQ(row[1] & 0x1FFF, source);
                EXPECT_EQ(instruction_advance(row[1]), receive_cycle + 1);
                EXPECT_EQ(total(row), receive_cycle + 58 + count + physical / 64 * 2);
            }
        }
    }
}

TEST(PlanLogging, OneDebugEventOnSuccessOnly) {
    // Captures only ipu_exchange debug records. Two successful plans and two failing ones follow
    // (equal endpoints, offset 5000), and exactly two one-line records must appear.
    varnel::testing::LogCapture capture("ipu_exchange=debug");
    const std::string& records = capture.text();

    ASSERT_TRUE(d600().point_to_point(0, 1, 1).ok());
    const std::uint16_t receivers[] = {3, 4};
    ASSERT_TRUE(d600().multicast(0, receivers, 7, 2).ok());
    ASSERT_FALSE(d600().point_to_point(0, 0, 1).ok());
    ASSERT_FALSE(d600().multicast(0, receivers, 7, 5000).ok());

    EXPECT_NE(records.find("assembled point-to-point exchange sender_logical=0 receiver_logical=1 count=1"),
              std::string::npos)
        << records;
    EXPECT_NE(records.find("assembled multicast exchange sender_logical=0 receiver_logical=[3, 4] count=7 "
                           "schedule_offset=2"),
              std::string::npos)
        << records;
    EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 2) << records;
}

}  // namespace
}  // namespace ipu::exchange
