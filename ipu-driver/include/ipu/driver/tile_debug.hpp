#pragma once
// The tile debug interface: each tile's window of sixteen registers at
// 0x30000 + 64 * tile, its debug instruction words and the exception field
// of a context status word. The operations themselves are Device members.

#include <cstdint>
#include <optional>
#include <string_view>

#include "ipu/package/application.hpp"

namespace ipu::driver {

// Tile debug registers (of one tile's sixteen-register window).
namespace tdi {
inline constexpr std::uint32_t kContextState = 0;
inline constexpr std::uint32_t kRunBreak = 1;
inline constexpr std::uint32_t kInstruction = 3;
inline constexpr std::uint32_t kContextSelect = 4;
inline constexpr std::uint32_t kControl = 5;
inline constexpr std::uint32_t kResume = 6;
inline constexpr std::uint32_t kDebugData = 7;
inline constexpr std::uint32_t kStatus = 8;
inline constexpr std::uint32_t kCommand = 9;

inline constexpr std::uint32_t kExecuteCommand = 6;
inline constexpr std::uint32_t kStatusBusy = 0x8;
inline constexpr std::uint32_t kStatusErrorMask = 0x7;
inline constexpr std::uint32_t kBreakOnSync = 0x20;

// The first and last word of tile memory.
inline constexpr std::uint32_t kTileMemoryFirst = package::tile_memory_base;
inline constexpr std::uint32_t kTileMemoryLast = package::tile_memory_end - 4;
}  // namespace tdi

// Run states of a tile context, two bits each in the tile's state register.
namespace context_state {
inline constexpr std::uint32_t kInactive = 0;  // an inactive supervisor
inline constexpr std::uint32_t kActive = 1;
// Stopped on an exception or on completion: what completion polls wait for.
inline constexpr std::uint32_t kTrap = 3;
// States 2 and 3: the context runs no instruction.
constexpr bool stopped(std::uint32_t state) { return state == 2 || state == kTrap; }
}  // namespace context_state

// Debug instruction words.
namespace tdi_instruction {
inline constexpr std::uint32_t kReadProgramCounter = 0x41000000;
inline constexpr std::uint32_t kReadContextStatus = 0x41000001;
inline constexpr std::uint32_t kLoadAddress = 0x41010070;
inline constexpr std::uint32_t kLoadWord = 0x01f01000;
inline constexpr std::uint32_t kPutDebugDataM0 = 0x43008070;

// Puts $m register `m` into the debug data register; none for m >= 16.
constexpr std::optional<std::uint32_t> put_debug_data_m(std::uint32_t m) {
    if (m >= 16) return std::nullopt;
    return kPutDebugDataM0 | (m << 20);
}
}  // namespace tdi_instruction

// The exception field of a tile context status word (bits 4 to 7): a plain
// one-byte value, every 4-bit field value one kind.
class TileException {
public:
    enum Kind : std::uint8_t {
        None = 0,
        RetirementBreak = 1,
        PatchedBreak0 = 2,
        PatchedBreak1 = 3,
        BreakOnSync = 4,
        FloatingPoint = 5,
        MemoryConflict = 6,
        InvalidExchangeConfiguration = 7,
        InvalidMemoryAddress = 8,
        InvalidOperand = 9,
        InvalidProgramCounter = 10,
        DataBreak = 11,
        InvalidInstruction = 12,
        ExchangeError = 13,
        MemoryError = 14,
        InstructionBreak = 15,
    };

    constexpr TileException(Kind kind = None) : kind_(kind) {}
    static constexpr TileException from_status(std::uint32_t status) {
        return static_cast<Kind>((status >> 4) & 0xF);
    }

    constexpr Kind kind() const { return kind_; }
    // The displayed form, e.g. "TEXCPT_IBRK".
    std::string_view architecture_name() const;
    // The debugging form: the declared name, e.g. "InstructionBreak".
    std::string_view debug_name() const;

    constexpr bool operator==(const TileException&) const = default;

private:
    Kind kind_;
};
static_assert(sizeof(TileException) == 1);

}  // namespace ipu::driver
