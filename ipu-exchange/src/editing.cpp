#include "ipu/exchange/editing.hpp"

#include <algorithm>

#include "ipu/exchange/instruction.hpp"
#include "word_classes.hpp"

namespace ipu::exchange {

namespace {

// Largest word address a send word's 18-bit address field holds.
constexpr std::uint32_t MAX_SEND_WORD_ADDRESS = 0x3FFFF;
// The receive window's word address sets bits 14 and 16 of a PIC delay's
// address operand; the word offset in the window goes into bits 12-0.
constexpr std::uint32_t MAX_WINDOW_WORD = 0x1FFF;
constexpr std::uint32_t TILE_OPERAND_MASK = 0x1FFF;

}  // namespace

ExchangeResult<void> offset_plan(PlanRow& row, std::uint32_t cycles) {
    if (cycles == 0) return {};
    if (row[0] != ENTRY_WORD) return fail(ExchangeError::schedule("plan offset entry"));
    const auto end = std::find(row.begin(), row.end(), RETURN_WORD);
    if (end == row.end()) return fail(ExchangeError::schedule("plan offset return"));
    if (end + 1 == row.end() || cycles > MAX_DELAY_ADVANCE) {
        return fail(ExchangeError::schedule("plan offset range"));
    }
    std::copy_backward(row.begin() + 1, end + 1, end + 2);
    row[1] = delay(cycles - 1);
    return {};
}

ExchangeResult<void> patch_sender_address(PlanRow& row, std::uint32_t byte_address) {
    const std::uint32_t word_address = byte_address / 4;
    if (byte_address % 4 != 0 || word_address > MAX_SEND_WORD_ADDRESS) {
        return fail(ExchangeError::address(byte_address));
    }
    // Only the first send word carries the buffer address; a continued send
    // goes on from where it stopped.
    const auto send = std::find_if(row.begin(), row.end(), word_class::is_send);
    if (send == row.end()) return fail(ExchangeError::address(byte_address));
    *send = (*send & 0xFFE00007) | ((word_address << 3) & 0x1FFFF8);
    return {};
}

ExchangeResult<void> patch_receiver_address(PlanRow& row, std::uint32_t byte_address) {
    if (byte_address < RECEIVE_WINDOW_BASE || byte_address % 4 != 0) {
        return fail(ExchangeError::address(byte_address));
    }
    const std::uint32_t window_word = (byte_address - RECEIVE_WINDOW_BASE) / 4;
    if (window_word > MAX_WINDOW_WORD) return fail(ExchangeError::address(byte_address));
    const auto pic = std::find_if(row.begin(), row.end(), word_class::is_pic);
    if (pic == row.end()) return fail(ExchangeError::address(byte_address));
    *pic = (*pic & 0xFFFEA000) | RECEIVE_WINDOW_WORD | window_word;
    return {};
}

ExchangeResult<PlanRow> finalize_point_receiver(const PlanRow& row, std::uint16_t source_physical) {
    const std::uint32_t patch_index = row[0];
    if (patch_index >= ROW_WORDS - 1 || source_physical > TILE_OPERAND_MASK) {
        return fail(ExchangeError::schedule("point receiver patch index"));
    }
    PlanRow result{};
    std::copy(row.begin() + 1, row.end(), result.begin());
    result[patch_index] = (result[patch_index] & ~TILE_OPERAND_MASK) | source_physical;
    return result;
}

}  // namespace ipu::exchange
