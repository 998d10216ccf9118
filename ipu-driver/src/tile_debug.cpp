// The tile debug interface: single debug instructions on a stopped tile
// context, and the stop protocol that puts the context back afterwards.

#include "ipu/driver/tile_debug.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <initializer_list>

#include "ipu/driver/device.hpp"

namespace ipu::driver {

namespace {

// Both debug polls spin: a debug step takes a few cycles, and sleeping would
// cost far more than the step.
constexpr auto kDebugPollLimit = std::chrono::milliseconds(100);
// This is the highest context that read_tile_context_status accepts. The other context operations
// allow any context below kContextSlots.
constexpr std::uint32_t kLastContext = 6;
// Sixteen 2-bit state fields exactly fill the 32-bit state register. check_context refuses any
// context at or above this count.
constexpr std::uint32_t kContextSlots = 16;

// Each exception kind has two names: a descriptive one used for debugging, and the TEXCPT_ symbol.
struct ExceptionNames {
    std::string_view debug;
    std::string_view architecture;
};

// The table is indexed by the exception kind, so the order of its entries is the numbering of the
// kinds: kind 0 is None and kind 15 is InstructionBreak. Both accessors below read their name from
// it.
constexpr std::array<ExceptionNames, 16> kExceptionNames{{
    {"None", "TEXCPT_NONE"},
    {"RetirementBreak", "TEXCPT_RBRK"},
    {"PatchedBreak0", "TEXCPT_PBRK0"},
    {"PatchedBreak1", "TEXCPT_PBRK1"},
    {"BreakOnSync", "TEXCPT_BOS"},
    {"FloatingPoint", "TEXCPT_FP"},
    {"MemoryConflict", "TEXCPT_CONFLICT"},
    {"InvalidExchangeConfiguration", "TEXCPT_EXCONF"},
    {"InvalidMemoryAddress", "TEXCPT_INVALID_ADDR"},
    {"InvalidOperand", "TEXCPT_INVALID_OP"},
    {"InvalidProgramCounter", "TEXCPT_INVALID_PC"},
    {"DataBreak", "TEXCPT_DBRK"},
    {"InvalidInstruction", "TEXCPT_INVALID_INSTR"},
    {"ExchangeError", "TEXCPT_EXERR"},
    {"MemoryError", "TEXCPT_MEMERR"},
    {"InstructionBreak", "TEXCPT_IBRK"},
}};

// Computed wide, so that a huge register number cannot wrap around onto a
// register that exists.
DriverResult<std::uint32_t> tile_register_offset(std::uint16_t tile, std::uint32_t reg) {
    // For example, tile 2 and register 3 give kTileDebugBase + 2 * kTileDebugStride + 12.
    const std::uint64_t offset = std::uint64_t{reg::kTileDebugBase} + std::uint64_t{reg::kTileDebugStride} * tile +
                                 std::uint64_t{4} * reg;
    // check_offset runs on the 64-bit sum, so the narrowing cast below only ever sees offsets it
    // has already accepted.
    IPU_TRY(Device::check_offset(offset));
    return static_cast<std::uint32_t>(offset);
}

// The state register holds two bits for each of sixteen contexts; beyond
// that a shift would be undefined.
DriverResult<void> check_context(std::uint32_t context) {
    // Context 15 passes and context 16 fails.
    if (context >= kContextSlots) return fail(DriverError::invalid("tile context out of range"));
    return {};
}

// Executes `instructions` in order on a stopped context, then reads the
// debug data register, where the last of them put its result.
DriverResult<std::uint32_t> debug_data_after(Device& device, std::uint16_t tile, std::uint32_t context,
                                             std::initializer_list<std::uint32_t> instructions) {
    // execute_tile_instruction waits for each instruction to finish before the next one is issued.
    // The first failure returns straight away, so the remaining instructions are never executed
    // and the debug data register is not read.
    for (const std::uint32_t instruction : instructions) {
        IPU_TRY(device.execute_tile_instruction(tile, context, instruction));
    }
    return device.read_tile_debug(tile, tdi::kDebugData);
}

}  // namespace

// kind_ is used directly as the index into kExceptionNames.
std::string_view TileException::architecture_name() const { return kExceptionNames[kind_].architecture; }
std::string_view TileException::debug_name() const { return kExceptionNames[kind_].debug; }

DriverResult<std::uint32_t> Device::read_tile_debug(std::uint16_t tile, std::uint32_t reg) {
    return read_config(IPU_TRY(tile_register_offset(tile, reg)));
}

DriverResult<void> Device::write_tile_debug(std::uint16_t tile, std::uint32_t reg, std::uint32_t value) {
    return write_config(IPU_TRY(tile_register_offset(tile, reg)), value);
}

// For example, context 3 shifts the state word right by 6 and keeps its bits 7:6 as a value from 0
// to 3.
DriverResult<std::uint32_t> Device::tile_context_state(std::uint16_t tile, std::uint32_t context) {
    IPU_TRY(check_context(context));
    const std::uint32_t states = IPU_TRY(read_tile_debug(tile, tdi::kContextState));
    return (states >> (2 * context)) & 3;
}

// This is a read-modify-write, so every control bit other than break-on-sync keeps its current
// value.
DriverResult<void> Device::set_break_on_sync(std::uint16_t tile, bool enabled) {
    const std::uint32_t control = IPU_TRY(read_tile_debug(tile, tdi::kControl));
    const std::uint32_t updated = enabled ? (control | tdi::kBreakOnSync) : (control & ~tdi::kBreakOnSync);
    return write_tile_debug(tile, tdi::kControl, updated);
}

// The instruction register is written last, after the command and the context selection. The poll
// then spins with no sleep.
DriverResult<void> Device::execute_tile_instruction(std::uint16_t tile, std::uint32_t context,
                                                    std::uint32_t instruction) {
    IPU_TRY(write_tile_debug(tile, tdi::kCommand, tdi::kExecuteCommand));
    IPU_TRY(write_tile_debug(tile, tdi::kContextSelect, context));
    IPU_TRY(write_tile_debug(tile, tdi::kInstruction, instruction));
    const auto deadline = platform_->now() + kDebugPollLimit;
    while (true) {
        const std::uint32_t status = IPU_TRY(read_tile_debug(tile, tdi::kStatus));
        // Busy is tested before the error bits, so the error bits are only looked at once the
        // instruction has finished. A status that is still busy at the deadline is reported as a
        // timeout, whatever error bits it shows.
        if ((status & tdi::kStatusBusy) != 0) {
            if (platform_->now() >= deadline) return fail(DriverError::timeout("TDI instruction"));
            // The register is read again at once, with no pause, as the file's comment on the
            // debug polls explains.
            continue;
        }
        if ((status & tdi::kStatusErrorMask) != 0) {
            return fail(DriverError::invalid(fmt::format("TDI instruction failed with status 0x{:x}", status)));
        }
        return {};
    }
}

// Returns a TileContextStop that restore_tile_context needs later: it holds the run-break mask
// from before the call and says whether this call stopped anything. If the context is already
// stopped, or is inactive and the caller treats inactive as quiescent, nothing is written and the
// later restore does nothing.
DriverResult<Device::TileContextStop> Device::stop_tile_context(std::uint16_t tile, std::uint32_t context,
                                                                bool inactive_is_quiescent) {
    IPU_TRY(check_context(context));
    // check_context has bounded the context below 16, so this shift is well defined.
    const std::uint32_t bit = 1u << context;
    TileContextStop stop;
    stop.old_run_break = IPU_TRY(read_tile_debug(tile, tdi::kRunBreak));
    const std::uint32_t initial = IPU_TRY(tile_context_state(tile, context));
    stop.already_stopped =
        context_state::stopped(initial) || (inactive_is_quiescent && initial == context_state::kInactive);
    if (stop.already_stopped) return stop;

    // Only this context's bit is added, so stop requests already present for other contexts stay
    // in place.
    IPU_TRY(write_tile_debug(tile, tdi::kRunBreak, stop.old_run_break | bit));
    const auto deadline = platform_->now() + kDebugPollLimit;
    while (true) {
        // The stop request stays in place on a timeout: the context may still
        // stop later, and resuming it blindly could be worse.
        if (context_state::stopped(IPU_TRY(tile_context_state(tile, context)))) return stop;
        if (platform_->now() >= deadline) return fail(DriverError::timeout("stopping tile context"));
    }
}

DriverResult<void> Device::restore_tile_context(std::uint16_t tile, std::uint32_t context, TileContextStop stop) {
    // When the context was already stopped, nothing was written during the stop, so there is
    // nothing to undo.
    if (stop.already_stopped) return {};
    const std::uint32_t bit = 1u << context;
    // The run-break mask is put back to the value saved in stop before any resume is written.
    IPU_TRY(write_tile_debug(tile, tdi::kRunBreak, stop.old_run_break));
    // A stop request that was pending before us is someone else's: leave the
    // context stopped for them.
    if ((stop.old_run_break & bit) == 0) IPU_TRY(write_tile_debug(tile, tdi::kResume, bit));
    return {};
}

DriverResult<std::uint32_t> Device::read_tile_program_counter(std::uint16_t tile, std::uint32_t context) {
    // The first instruction produces the value and the second moves it into the debug data
    // register. debug_data_after then reads it from that register.
    return with_stopped_tile_context(tile, context, [&] {
        return debug_data_after(*this, tile, context,
                                {tdi_instruction::kReadProgramCounter, tdi_instruction::kPutDebugDataM0});
    });
}

DriverResult<std::uint32_t> Device::read_tile_context_status(std::uint16_t tile, std::uint32_t context) {
    // Contexts 0 to 6 are accepted here. read_tile_worker_status goes through this check, so it
    // covers workers 1 to 6.
    if (context > kLastContext) return fail(DriverError::invalid("tile context out of range"));
    return with_stopped_tile_context(tile, context, [&] {
        return debug_data_after(*this, tile, context,
                                {tdi_instruction::kReadContextStatus, tdi_instruction::kPutDebugDataM0});
    });
}

DriverResult<std::uint32_t> Device::read_tile_worker_status(std::uint16_t tile, std::uint32_t context) {
    // Context 0 is refused here, and read_tile_context_status refuses anything above 6.
    if (context == 0) return fail(DriverError::invalid("worker status requires a worker context"));
    return read_tile_context_status(tile, context);
}

DriverResult<std::uint32_t> Device::read_tile_m_register(std::uint16_t tile, std::uint32_t context, std::uint32_t m) {
    // put_debug_data_m gives an empty result for an M index it cannot encode. That is checked
    // before the tile is touched, and a single instruction is enough to carry the value into the
    // debug data register.
    const auto put = tdi_instruction::put_debug_data_m(m);
    if (!put) return fail(DriverError::invalid("M register index out of range"));
    return with_stopped_tile_context(tile, context, [&] { return debug_data_after(*this, tile, context, {*put}); });
}

DriverResult<std::uint32_t> Device::read_tile_word(std::uint16_t tile, std::uint32_t address) {
    // Reads from context 0, and does not count an inactive context as stopped.
    return read_tile_word_from_context(tile, 0, address, false);
}

DriverResult<std::uint32_t> Device::read_tile_word_from_inactive_context(std::uint16_t tile, std::uint32_t context,
                                                                         std::uint32_t address) {
    // Context 0 is refused here. This is the only caller that passes inactive_is_quiescent as
    // true.
    if (context == 0) return fail(DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
    return read_tile_word_from_context(tile, context, address, true);
}

DriverResult<std::uint32_t> Device::read_tile_word_from_context(std::uint16_t tile, std::uint32_t context,
                                                                std::uint32_t address, bool inactive_is_quiescent) {
    // The address must be word aligned and lie within the tile memory bounds, both ends included.
    // A misaligned address such as 0x...2 fails before any register access.
    if (address % 4 != 0 || address < tdi::kTileMemoryFirst || address > tdi::kTileMemoryLast) {
        return fail(DriverError::invalid(fmt::format("invalid tile memory address 0x{:x}", address)));
    }
    return with_tile_context(tile, context, inactive_is_quiescent,
                             [&] { return read_tile_word_in_context(tile, context, address); });
}

DriverResult<std::uint32_t> Device::read_tile_word_in_context(std::uint16_t tile, std::uint32_t context,
                                                              std::uint32_t address) {
    // The address is written into the debug data register before the three instructions run. The
    // same register then brings the loaded word back.
    IPU_TRY(write_tile_debug(tile, tdi::kDebugData, address));
    return debug_data_after(
        *this, tile, context,
        {tdi_instruction::kLoadAddress, tdi_instruction::kLoadWord, tdi_instruction::kPutDebugDataM0});
}

}  // namespace ipu::driver
