/*
 * Builds and reads the 32-bit timed words of an exchange program: plain, PIC and XPIC delays,
 * sends and continued sends. Each timed word holds one less than the number of cycles it advances.
 * instruction_advance reads that count back by class, set_instruction_advance rewrites it on the
 * three delay classes, and plan_event_cycles sums it over a row. encode_send and validate_count
 * report out-of-range operands, while the other encoders keep only the bits that fit.
 */
#include "ipu/exchange/instruction.hpp"

#include "word_classes.hpp"

namespace ipu::exchange {

using namespace word_class;

// For example, delay(5) advances 6 cycles; a cycles value above 0x7FFFF keeps only its low 19
// bits.
std::uint32_t delay(std::uint32_t cycles) { return DELAY_PATTERN | (cycles & 0x7FFFF); }

std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    // The cycle operand a sits in bits 19 to 25, so delay_pic(50, 0, 0) is 0x61900000 and advances
    // 51 cycles.
    return PIC_PATTERN | ((a << 19) & 0x3F80000) | ((b << 18) & 0x40000) | (c & 0x3FFFF);
}

std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    // a holds 12 bits at positions 14 to 25 and c holds 13 bits at the bottom, so delay_xpic(112,
    // 0, 5) is 0x641C0005.
    return XPIC_PATTERN | ((a << 14) & 0x3FFC000) | ((b << 13) & 0x2000) | (c & 0x1FFF);
}

std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word) {
    // The 12-bit count is split: its low 6 bits go to bits 21 to 26 and its high 6 bits to bits 14
    // to 19, where instruction_advance joins them again.
    return SEND_OFF_PATTERN | ((count_minus_one << 21) & 0x7E00000) | (((count_minus_one >> 6) << 14) & 0xFC000) |
           ((base_word << 3) & 0x3FF8) | (direction & 7);
}

ExchangeResult<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                          std::uint32_t base_word) {
    if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFF) {
        return fail(ExchangeError::schedule("send instruction operand"));
    }
    return SEND_PATTERN | ((count_minus_one << 21) & 0x7E00000) | ((base_word << 3) & 0x1FFFF8) | direction;
}

std::uint32_t instruction_advance(std::uint32_t word) {
    if (is_delay(word)) return (word & 0x7FFFF) + 1;
    if (is_pic(word)) return ((word >> 19) & 0x7F) + 1;
    if (is_xpic(word)) return ((word >> 14) & 0xFFF) + 1;
    if (is_send_off(word)) {
        return (((word >> 21) & 0x3F) | (((word >> 14) & 0x3F) << 6)) + 1;
    }
    if (is_send(word)) return ((word >> 21) & 0x3F) + 1;
    // Entry and return words land here and advance nothing.
    return 0;
}

ExchangeResult<void> set_instruction_advance(std::uint32_t& word, std::uint32_t advance) {
    if (advance == 0) return fail(ExchangeError::schedule("zero event advance"));
    const std::uint32_t immediate = advance - 1;
    if (is_delay(word)) {
        if (immediate > 0x7FFFF) return fail(ExchangeError::schedule("delay advance overflow"));
        word = (word & 0xFFF80000) | immediate;
        return {};
    }
    if (is_pic(word)) {
        if (immediate > 0x7F) return fail(ExchangeError::schedule("PIC delay advance overflow"));
        word = (word & 0xFC07FFFF) | (immediate << 19);
        return {};
    }
    if (is_xpic(word)) {
        if (immediate > 0xFFF) return fail(ExchangeError::schedule("XPIC delay advance overflow"));
        word = (word & 0xFC003FFF) | (immediate << 14);
        return {};
    }
    return fail(ExchangeError::schedule("first scheduled event is not a delay"));
}

ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words) {
    std::uint32_t total = 0;
    for (const std::uint32_t word : words) {
        if (__builtin_add_overflow(total, instruction_advance(word), &total)) {
            return fail(ExchangeError::schedule("plan event horizon overflow"));
        }
    }
    return total;
}

ExchangeResult<void> validate_count(std::uint32_t count) {
    if (count < 1 || count > MAX_EXCHANGE_COUNT) return fail(ExchangeError::count(count));
    return {};
}

}  // namespace ipu::exchange
