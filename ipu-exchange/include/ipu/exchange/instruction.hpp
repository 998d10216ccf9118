#pragma once
// Exchange instruction words. Every word accounts for a fixed number of
// cycles (its advance), so the programs of one transfer are timed against
// one another by counting cycles alone.

#include <cstdint>
#include <span>

#include "ipu/exchange/error.hpp"

namespace ipu::exchange {

// First word of every exchange program.
inline constexpr std::uint32_t ENTRY_WORD = 0x41800003;
// Last word of every exchange program.
inline constexpr std::uint32_t RETURN_WORD = 0x43A00000;

// The XPIC tile operand that lies outside the physical tile numbers.
inline constexpr std::uint32_t XPIC_NO_TILE = 1600;

// Largest advances of the classes: delay, PIC delay, XPIC delay and continued
// send, send.
inline constexpr std::uint32_t MAX_DELAY_ADVANCE = 0x80000;
inline constexpr std::uint32_t MAX_PIC_ADVANCE = 128;
inline constexpr std::uint32_t MAX_XPIC_ADVANCE = 4096;
inline constexpr std::uint32_t MAX_SEND_ADVANCE = 64;

// Constructors: each operand's low bits go into its field; higher bits are
// dropped. A delay accounts for `cycles` + 1 cycles.
std::uint32_t delay(std::uint32_t cycles);
// `a`: advance - 1; `b`: a one-bit flag; `c`: the receive buffer's word address.
std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c);
// `a`: advance - 1; `b`: a one-bit flag; `c`: a physical tile or XPIC_NO_TILE.
std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c);
// The continuation of a send for words past the first 64; its 12-bit count
// is split over two fields.
std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction, std::uint32_t base_word);
// A send of 1 to 64 words; refuses operands that do not fit
// (Schedule "send instruction operand").
ExchangeResult<std::uint32_t> encode_send(std::uint32_t count_minus_one, std::uint32_t direction,
                                          std::uint32_t base_word);

// The cycles a word accounts for; 0 for the entry and return words and for
// anything that is not a timed class.
std::uint32_t instruction_advance(std::uint32_t word);

// Rewrites the cycle field of a delay, PIC delay or XPIC delay word so that
// its advance becomes `advance`. The word is left unchanged on error.
ExchangeResult<void> set_instruction_advance(std::uint32_t& word, std::uint32_t advance);

// The sum of the advances of `words`; an overflow of 32 bits is an error.
ExchangeResult<std::uint32_t> plan_event_cycles(std::span<const std::uint32_t> words);

// Accepts word counts 1 to MAX_EXCHANGE_COUNT.
ExchangeResult<void> validate_count(std::uint32_t count);

}  // namespace ipu::exchange
