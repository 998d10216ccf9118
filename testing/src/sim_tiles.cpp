// Each tile's debug interface and memory: run states, stop requests and
// resumes, the debug instructions and the words they read.

#include <fmt/format.h>

#include <stdexcept>

#include "ipu/base/bytes.hpp"
#include "sim_hardware.hpp"
#include "varnel/testing/sim_device.hpp"

namespace varnel::testing {

namespace {

// States 2 and 3 both count as stopped, so a stop request for a context already in either state is
// not queued again; take_stop itself always enters state 2.
bool stopped(std::uint8_t state) { return state == 2 || state == 3; }

}  // namespace

// --- Tile memory ------------------------------------------------------------

std::byte* SimTileMemory::at(std::uint32_t address, std::size_t length) const {
    // A tile whose data_ is null has no memory at all, so every access throws instead of
    // offsetting from a null base.
    if (data_ == nullptr) throw std::out_of_range("this tile has no memory");
    // address > kEnd is tested first so that kEnd - address cannot wrap, and comparing length with
    // that difference avoids overflow in address + length. Example: address kEnd - 4 passes with
    // length 4 and throws with length 5; a zero length at exactly kEnd passes.
    if (address < kBase || address > kEnd || length > kEnd - address) {
        throw std::out_of_range(fmt::format("tile memory 0x{:x} + {} outside 0x{:x}..0x{:x}", address, length, kBase,
                                            kEnd));
    }
    // Callers pass device addresses; the host pointer is their offset from kBase into data_.
    return data_ + (address - kBase);
}

// Reads through bytes, so the same range check applies; the byte order is the one load_u32
// defines.
std::uint32_t SimTileMemory::word(std::uint32_t address) const { return ipu::bytes::load_u32(bytes(address, 4)); }

// Writes through bytes_mut with the same bounds, so a word that would straddle kEnd throws before
// anything is stored.
void SimTileMemory::set_word(std::uint32_t address, std::uint32_t value) {
    ipu::bytes::store_u32(bytes_mut(address, 4), 0, value);
}

std::span<const std::byte> SimTileMemory::bytes(std::uint32_t address, std::size_t length) const {
    return {at(address, length), length};
}

std::span<std::byte> SimTileMemory::bytes_mut(std::uint32_t address, std::size_t length) {
    return {at(address, length), length};
}

// --- Debug registers --------------------------------------------------------

std::uint32_t SimTile::state_register() const {
    std::uint32_t value = 0;
    // Each context takes two bits, context c at bits 2c and 2c+1, with its state masked to its low
    // two bits. Example: states {2, 0, 3} pack to 2 | 0 << 2 | 3 << 4 = 0x32.
    for (std::uint32_t context = 0; context < state.size(); ++context) value |= (state[context] & 3u) << (2 * context);
    return value;
}

// A lookup with no side effects; the countdowns that a read advances live in
// SimDevice::read_tile_register, which calls this.
std::uint32_t SimTile::register_value(std::uint32_t reg) const {
    namespace tdi = hw::tdi;
    switch (reg) {
        case tdi::kContextState: return state_register();
        case tdi::kRunBreak: return run_break;
        case tdi::kInstruction: return instruction;
        case tdi::kContextSelect: return context_select;
        case tdi::kControl: return control;
        case tdi::kDebugData: return debug_data;
        case tdi::kStatus: {
            // An empty busy_left means the current instruction never finishes (an injected
            // busy_forever), so status always reads busy; otherwise busy lasts while counted reads
            // remain.
            const bool busy = !busy_left || *busy_left > 0;
            // status_flags supply every other bit, but their stored busy and error bits are
            // cleared and replaced by the computed busy flag and last_error.
            return (status_flags & ~(tdi::kBusy | tdi::kErrorMask)) | (busy ? tdi::kBusy : 0) | last_error;
        }
        case tdi::kCommand: return command;
        // Registers the switch does not name read back whatever write_tile_register last stored in
        // other.
        default: return other[reg];
    }
}

// Remembers the state the stop interrupted so a later resume returns to it, and drops the
// countdown that led here.
void SimTile::take_stop(std::size_t context) {
    state_before_stop[context] = state[context];
    state[context] = 2;
    pending_stop[context].reset();
}

// Injections stay for the device's lifetime; execute matches them against the tile number and that
// tile's 1-based instruction count.
void SimDevice::fail_tile_instruction(std::uint16_t tile, unsigned occurrence, InstructionFault fault) {
    instruction_failures_.push_back(InstructionInjection{tile, occurrence, fault});
}

std::uint32_t SimDevice::read_tile_register(std::uint16_t tile_number, SimTile& tile, std::uint32_t reg) {
    namespace tdi = hw::tdi;
    // Reading the context state is what moves time for a tile: completion_poll runs first, then
    // each queued stop counts down. Example: with a countdown of 2, the first read leaves 1, the
    // second 0, and the third takes the stop, so that third read already shows state 2.
    if (reg == tdi::kContextState) {
        completion_poll(tile_number);
        for (std::size_t context = 0; context < tile.state.size(); ++context) {
            auto& pending = tile.pending_stop[context];
            if (!pending) continue;
            if (*pending == 0) tile.take_stop(context);
            else --*pending;
        }
    }
    // The value is taken before the busy countdown, so the read that brings busy_left to zero
    // still reports busy.
    const std::uint32_t value = tile.register_value(reg);
    // Only status reads count down: busy_reads 2 makes the first two status reads after an
    // instruction busy and the third idle. An empty busy_left never counts down.
    if (reg == tdi::kStatus && tile.busy_left && *tile.busy_left > 0) --*tile.busy_left;
    return value;
}

void SimDevice::write_tile_register(std::uint16_t tile_number, SimTile& tile, std::uint32_t reg,
                                    std::uint32_t value) {
    namespace tdi = hw::tdi;
    switch (reg) {
        // Writes are dropped; states change only through stops and resumes.
        case tdi::kContextState: break;  // read-only
        case tdi::kRunBreak:
            tile.run_break = value;
            for (std::size_t context = 0; context < tile.state.size(); ++context) {
                // Bit c of the written value is the stop request for context c.
                const bool requested = (value >> context) & 1;
                // A cleared bit cancels a queued stop but does not resume a context that has
                // already stopped.
                if (!requested) {
                    tile.pending_stop[context].reset();
                } else if (!stopped(tile.state[context]) && !tile.pending_stop[context]) {
                    // Zero stops at once; an empty stop_after_reads is copied into pending_stop as
                    // empty too, so that context never stops.
                    if (tile.stop_after_reads == 0u) tile.take_stop(context);
                    else tile.pending_stop[context] = tile.stop_after_reads;
                }
            }
            break;
        case tdi::kResume:
            // Each set bit resumes its context at the state it had before its stop, or at 1 when
            // no stop was recorded, and clears any queued stop.
            for (std::size_t context = 0; context < tile.state.size(); ++context) {
                if (((value >> context) & 1) == 0) continue;
                tile.state[context] = tile.state_before_stop[context].value_or(1);
                tile.state_before_stop[context].reset();
                tile.pending_stop[context].reset();
            }
            break;
        case tdi::kControl: tile.control = value; break;
        case tdi::kDebugData: tile.debug_data = value; break;
        case tdi::kContextSelect: tile.context_select = value; break;
        case tdi::kCommand: tile.command = value; break;
        case tdi::kInstruction:
            tile.instruction = value;
            // The instruction register is written last: with the command
            // armed, it starts the instruction on the selected context.
            if (tile.command == tdi::kExecute) execute(tile_number, tile);
            break;
        // Unnamed registers are stored in other and read back unchanged by register_value.
        default: tile.other[reg] = value; break;
    }
}

void SimDevice::execute(std::uint16_t tile_number, SimTile& tile) {
    namespace tdi = hw::tdi;
    // The command is disarmed first, so a later instruction write executes only after kExecute is
    // written again.
    tile.command = 0;
    const std::uint32_t context = tile.context_select;
    const std::uint32_t word = tile.instruction;
    // Every instruction is logged and counted before any check, so refused instructions also
    // advance the occurrence that injections match.
    tile.executed.emplace_back(context, word);
    const unsigned occurrence = ++tile.instructions;
    // Busy time restarts with each instruction, and last_error starts from the tile's configured
    // error_code.
    tile.busy_left = tile.busy_reads;
    tile.last_error = tile.error_code & tdi::kErrorMask;
    // The first injection matching this tile and occurrence decides the outcome and returns before
    // the word is interpreted, so that instruction changes no $m register or debug data.
    for (const auto& injection : instruction_failures_) {
        if (injection.tile != tile_number || injection.occurrence != occurrence) continue;
        if (injection.fault.busy_forever) {
            tile.busy_left.reset();
            tile.last_error = 0;
        } else {
            tile.last_error = injection.fault.error_code & tdi::kErrorMask;
        }
        return;
    }
    // An out-of-range context selection fails with error 7 before any per-context array is
    // indexed.
    if (context >= tile.state.size()) {
        tile.last_error = 7;
        return;
    }
    // A context in state 1, or with a stop still queued, refuses instructions with the same error
    // 7, and the refusal is counted in executed_while_running.
    if (tile.state[context] == 1 || tile.pending_stop[context]) {
        ++tile.executed_while_running;
        tile.last_error = 7;
        return;
    }
    // A nonzero configured error_code makes every accepted instruction fail without effect.
    if (tile.last_error != 0) return;

    // What the words do inside the tile is the device's business; this is
    // one consistent reading of them: the first instructions of a read put
    // their value in $m0, the put instruction copies an $m register out.
    auto& m = tile.m[context];
    // A memory read takes three instructions in this order: kSetLoadAddress copies debug_data into
    // $m1, kLoadWord loads the word at $m1 into $m0, and a put naming register 0 copies $m0 out to
    // debug_data.
    if (word == tdi::kGetProgramCounter) {
        m[0] = tile.program_counter[context];
    } else if (word == tdi::kGetContextStatus) {
        m[0] = tile.status[context];
    } else if (word == tdi::kSetLoadAddress) {
        m[1] = tile.debug_data;
    } else if (word == tdi::kLoadWord) {
        // An address the tile's memory does not hold reads as a failed load.
        const std::uint32_t address = m[1];
        // The tile must have memory and the address must pass hw::is_tile_memory_word; a failed
        // load leaves $m0 unchanged.
        if (tile.memory.data_ == nullptr || !hw::is_tile_memory_word(address)) {
            tile.last_error = 2;
        } else {
            m[0] = tile.memory.word(address);
        }
    } else if ((word & ~tdi::kPutMField) == tdi::kPutM) {
        tile.debug_data = m[(word >> 20) & 0xf];
    } else {
        tile.last_error = 1;  // not an instruction this device knows
    }
}

}  // namespace varnel::testing
