/*
 * Checks the exchange instruction word helpers against fixed tables: the delay, PIC, XPIC and send
 * constructors with the cycles each word advances, the checked send encoder, in-place advance
 * rewriting, the summed cycles of a program and the exchange count range. It then checks the
 * display and debug texts of each ExchangeError kind. Each table row runs under SCOPED_TRACE, so a
 * failure names its case.
 */
#include "ipu/exchange/instruction.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace ipu::exchange {
namespace {

// One constructed word, the value it must equal and the cycles instruction_advance gives it. The
// cases show that a delay of n advances n + 1, while entry, return, zero and unrecognised words
// advance 0.
struct WordCase {
    const char* name;
    std::uint32_t word;
    std::uint32_t expected;
    std::uint32_t advance;
};

TEST(InstructionWords, ConstructorsAndAdvances) {
    // Operands wider than their fields are cut, not refused: delay(0x80000) loses bit 19 and
    // equals delay(0). A hand-made word with bit 19 set is not read as a delay at all and advances
    // 0.
    const WordCase cases[] = {
        {"delay(0)", delay(0), 0x40A00000, 1},
        {"delay(0x7FFFF)", delay(0x7FFFF), 0x40A7FFFF, 0x80000},
        {"delay(0x80000) keeps 19 bits", delay(0x80000), 0x40A00000, 1},
        {"delay_pic(50, 0, 0)", delay_pic(50, 0, 0), 0x61900000, 51},
        {"delay_pic(127, 1, 0x3FFFF)", delay_pic(127, 1, 0x3FFFF), 0x63FFFFFF, 128},
        {"delay_xpic(112, 0, 0)", delay_xpic(112, 0, 0), 0x641C0000, 113},
        {"delay_xpic(0, 0, 1600)", delay_xpic(0, 0, 1600), 0x64000640, 1},
        {"delay_xpic(4095, 1, 0x1FFF)", delay_xpic(4095, 1, 0x1FFF), 0x67FFFFFF, 4096},
        {"send_off(35, 1, 0)", send_off(35, 1, 0), 0x74600001, 36},
        {"send_off(4083, 1, 0)", send_off(4083, 1, 0), 0x766FC001, 4084},
        {"send_off(4095, 7, 0x7FF)", send_off(4095, 7, 0x7FF), 0x77EFFFFF, 4096},
        {"entry word", ENTRY_WORD, 0x41800003, 0},
        {"return word", RETURN_WORD, 0x43A00000, 0},
        {"zero", 0, 0, 0},
        {"delay pattern with bit 19", 0x40A80000, 0x40A80000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.word, c.expected) << fmt::format("{:#x}", c.word);
        EXPECT_EQ(instruction_advance(c.word), c.advance);
    }
    // Bit 20 of a continued send is never set, whatever the count.
    for (std::uint32_t count = 0; count < 0x10000; count += 7) EXPECT_EQ(send_off(count, 7, 0xFFFF) & 0x100000, 0u);
}

// encode_send is the checked form. It takes up to 64 words (count_minus_one 0..63), a direction up
// to 7 and a base up to 0x3FFFF, and refuses anything wider with one schedule error instead of
// truncating.
TEST(InstructionWords, EncodeSend) {
    struct Case {
        std::uint32_t count_minus_one, direction, base_word;
        std::optional<std::uint32_t> word;  // none: refused
        std::uint32_t advance;
    };
    const Case cases[] = {
        {0, 1, 0, 0x78000001, 1},
        {63, 1, 0, 0x7FE00001, 64},
        {0, 7, 0x3FFFF, 0x781FFFFF, 1},
        {64, 1, 0, std::nullopt, 0},
        {0, 8, 0, std::nullopt, 0},
        {0, 1, 0x40000, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("encode_send({}, {}, {:#x})", c.count_minus_one, c.direction, c.base_word));
        const auto word = encode_send(c.count_minus_one, c.direction, c.base_word);
        if (c.word) {
            ASSERT_TRUE(word.ok()) << word.error();
            EXPECT_EQ(word.value(), *c.word);
            EXPECT_EQ(instruction_advance(word.value()), c.advance);
        } else {
            ASSERT_FALSE(word.ok());
            EXPECT_EQ(word.error(), ExchangeError::schedule("send instruction operand"));
        }
    }
}

// set_instruction_advance rewrites a delay, PIC or XPIC word so that it advances exactly the given
// cycles, and leaves the word unchanged on every error. The field holds the advance minus one: 41
// on 0x40A00063 gives 0x28 (40). The limits are 0x80000, 128 and 4096 for the three delay kinds.
TEST(InstructionWords, SetInstructionAdvance) {
    struct Case {
        std::uint32_t word;
        std::uint32_t advance;
        std::uint32_t expected;  // the word after the call
        const char* error;       // nullptr: succeeds
    };
    const std::uint32_t send = encode_send(0, 1, 0).value();
    // Other operand bits survive the rewrite, such as 0x14000 in 0x61994000 or 0x640 in
    // 0x641C0640. A zero advance is its own error and is reported whatever the word's kind, so
    // even send and return words give it.
    const Case cases[] = {
        {0x40A00000, 0x80000, 0x40A7FFFF, nullptr},
        {0x40A00000, 0x80001, 0x40A00000, "delay advance overflow"},
        {0x40A00063, 41, 0x40A00028, nullptr},
        {0x61900000, 128, 0x63F80000, nullptr},
        {0x61900000, 129, 0x61900000, "PIC delay advance overflow"},
        {0x61994000, 1, 0x60014000, nullptr},
        {0x641C0000, 4096, 0x67FFC000, nullptr},
        {0x641C0000, 4097, 0x641C0000, "XPIC delay advance overflow"},
        {0x641C0640, 3, 0x64008640, nullptr},
        {send, 10, send, "first scheduled event is not a delay"},
        {send_off(35, 1, 0), 10, send_off(35, 1, 0), "first scheduled event is not a delay"},
        {RETURN_WORD, 10, RETURN_WORD, "first scheduled event is not a delay"},
        {0x40A00000, 0, 0x40A00000, "zero event advance"},
        {RETURN_WORD, 0, RETURN_WORD, "zero event advance"},
        {send, 0, send, "zero event advance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{:#x} advance {}", c.word, c.advance));
        std::uint32_t word = c.word;
        const auto result = set_instruction_advance(word, c.advance);
        EXPECT_EQ(word, c.expected) << fmt::format("{:#x}", word);
        if (c.error) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), ExchangeError::schedule(c.error));
        } else {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(instruction_advance(word), c.advance);
        }
    }
}

// plan_event_cycles sums instruction_advance over the words: here 0 + 140 + 1 + 0 = 141, and an
// empty program takes 0 cycles.
TEST(InstructionWords, PlanEventCycles) {
    const std::vector<std::uint32_t> program = {ENTRY_WORD, delay(139), encode_send(0, 1, 0).value(), RETURN_WORD};
    EXPECT_EQ(plan_event_cycles(program).value(), 141u);
    EXPECT_EQ(plan_event_cycles({}).value(), 0u);

    // 8192 maximal delays total exactly 2^32: one cycle past the 32-bit range.
    std::vector<std::uint32_t> long_wait(8191, delay(0x7FFFF));
    // 8191 delays of 0x80000 cycles plus one of 0x7FFFF total 2^32 - 1, the largest result.
    // Raising the last one to 0x80000 reaches 2^32, which is refused with an error rather than
    // wrapping to 0.
    long_wait.push_back(delay(0x7FFFE));
    EXPECT_EQ(plan_event_cycles(long_wait).value(), 0xFFFFFFFFu);
    long_wait.back() = delay(0x7FFFF);
    const auto overflow = plan_event_cycles(long_wait);
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error(), ExchangeError::schedule("plan event horizon overflow"));
}

// Counts 1 to 4148 pass. The error carries the rejected value itself, and its message shows the
// inclusive range 1..=4148.
TEST(InstructionWords, ValidateCount) {
    EXPECT_TRUE(validate_count(1).ok());
    EXPECT_TRUE(validate_count(4148).ok());
    for (const std::uint32_t count : {0u, 4149u, 0xFFFFFFFFu}) {
        const auto result = validate_count(count);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), ExchangeError::count(count));
    }
    EXPECT_EQ(validate_count(0).error().display(), "exchange count 0 is outside 1..=4148");
}

// Each error kind has a user message and a debug form shaped like an enum variant. Address prints
// hex in the message but decimal in the debug form (0x4c002 is 311298).
TEST(ExchangeErrorText, MessagesAndDebugForms) {
    struct Case {
        ExchangeError error;
        const char* message;
        const char* debug;
    };
    const Case cases[] = {
        {ExchangeError::tile(1472), "logical tile 1472 is out of range", "Tile(1472)"},
        {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
        {ExchangeError::count(4149), "exchange count 4149 is outside 1..=4148", "Count(4149)"},
        {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
        {ExchangeError::schedule("sender delay"), "exchange schedule is not encodable: sender delay",
         "Schedule(\"sender delay\")"},
        {ExchangeError::address(0x4c002), "tile address 0x4c002 is not encodable", "Address(311298)"},
        {ExchangeError::host_packet(), "host exchange address or length is not encodable", "HostPacket"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

}  // namespace
}  // namespace ipu::exchange
