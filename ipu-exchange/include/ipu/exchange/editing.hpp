#pragma once
// Finishing planned rows: delays, buffer addresses, the sending tile.
// A failed edit leaves its row unchanged.

#include <cstdint>

#include "ipu/exchange/error.hpp"
#include "ipu/exchange/plan.hpp"

namespace ipu::exchange {

// Receive buffers lie in this byte range (end exclusive); the receiver
// address patch accepts nothing else.
inline constexpr std::uint32_t RECEIVE_WINDOW_BASE = 0x50000;
inline constexpr std::uint32_t RECEIVE_WINDOW_END = 0x58000;
// A PIC delay's address operand holds a word address; this one is the start
// of the receive window.
inline constexpr std::uint32_t RECEIVE_WINDOW_WORD = RECEIVE_WINDOW_BASE / 4;

// Delays every event of `row` by `cycles` (at most MAX_DELAY_ADVANCE) by
// inserting a delay after the entry word; 0 leaves the row as it is.
ExchangeResult<void> offset_plan(PlanRow& row, std::uint32_t cycles);

// Points the row's first send word at the word-aligned `byte_address`.
ExchangeResult<void> patch_sender_address(PlanRow& row, std::uint32_t byte_address);

// Points the row's first PIC delay at `byte_address` in the receive window.
ExchangeResult<void> patch_receiver_address(PlanRow& row, std::uint32_t byte_address);

// Turns the receiver row of a point-to-point plan into a complete program
// that names the sending tile.
ExchangeResult<PlanRow> finalize_point_receiver(const PlanRow& row, std::uint16_t source_physical);

}  // namespace ipu::exchange
