/*
 * Mask and pattern pairs that sort a 32-bit word into one of five timed classes, with one
 * predicate per class; a word matching none is untimed, and instruction_advance gives it 0. The
 * PIC and XPIC patterns differ only in bit 26, and the send and continued-send patterns differ
 * only in bit 27.
 */
#pragma once
// Class patterns of the timed instruction words, tested in this order: the
// first match decides the class.

#include <cstdint>

namespace ipu::exchange::word_class {

inline constexpr std::uint32_t DELAY_MASK = 0xFFF80000, DELAY_PATTERN = 0x40A00000;
inline constexpr std::uint32_t PIC_MASK = 0xFC000000, PIC_PATTERN = 0x60000000;
inline constexpr std::uint32_t XPIC_MASK = 0xFC000000, XPIC_PATTERN = 0x64000000;
inline constexpr std::uint32_t SEND_OFF_MASK = 0xF8000000, SEND_OFF_PATTERN = 0x70000000;
inline constexpr std::uint32_t SEND_MASK = 0xF8000000, SEND_PATTERN = 0x78000000;

inline bool is_delay(std::uint32_t word) { return (word & DELAY_MASK) == DELAY_PATTERN; }
inline bool is_pic(std::uint32_t word) { return (word & PIC_MASK) == PIC_PATTERN; }
inline bool is_xpic(std::uint32_t word) { return (word & XPIC_MASK) == XPIC_PATTERN; }
inline bool is_send_off(std::uint32_t word) { return (word & SEND_OFF_MASK) == SEND_OFF_PATTERN; }
inline bool is_send(std::uint32_t word) { return (word & SEND_MASK) == SEND_PATTERN; }

}  // namespace ipu::exchange::word_class
