#pragma once
// The simulated device's own knowledge of the hardware: register offsets,
// request numbers and records, the autoloader's words, the bootloader's
// transport and frame layout and the tile debug interface. The model keeps
// these apart from the driver's constants on purpose: it checks what the
// driver does against the hardware's rules, so it must not share the
// driver's reading of them.

#include <cstddef>
#include <cstdint>

namespace varnel::testing::hw {

inline constexpr std::size_t kConfigSpaceBytes = 0x80000;

// Configuration registers.
inline constexpr std::uint32_t kControlStatus = 0x2000;
inline constexpr std::uint32_t kAutoloaderControl = 0x2068;
inline constexpr std::uint32_t kAutoloaderDescriptor = 0x206c;
inline constexpr std::uint32_t kAutoloaderData = 0x2070;
inline constexpr std::uint32_t kGs1 = 0x302c;
inline constexpr std::uint32_t kGs2 = 0x3030;
inline constexpr std::uint32_t kHostNotice = 0x3044;
inline constexpr std::uint32_t kHostNoticeValue = 0x800;

// The hardware autoloader. A control word with kAutoloaderStart set starts
// a transfer and reads busy until it ends; with kAutoloaderStage too it
// takes the staged words into the autoloader, without it copies them to the
// tiles (the tile count − 1 in bits 9 to 19). Bits 0 to 5 hold the load
// pointer, the index of the last staged word modulo 64.
inline constexpr std::uint32_t kAutoloaderStart = 0x100;
inline constexpr std::uint32_t kAutoloaderStage = 0x100000;
inline constexpr std::uint32_t kAutoloaderPointerMask = 63;
inline constexpr std::uint32_t kAutoloaderTileShift = 9;
inline constexpr std::uint32_t kAutoloaderTileMask = 0x7ff;
// Descriptors: the staging zone with the length in KiB at bit 10, and the
// tiles' bootloader address with the length in KiB in the low bits.
inline constexpr std::uint32_t kStageZone = 0x2000000;
inline constexpr std::uint32_t kTileDestination = 0x209c000;
inline constexpr std::size_t kAutoloaderMaxWords = 1024;
inline constexpr std::size_t kWordsPerKib = 256;

// Tile memory and where the bootloader and the images go.
inline constexpr std::uint32_t kTileMemoryBase = 0x4c000;
inline constexpr std::uint32_t kTileMemoryEnd = 0xe8000;
inline constexpr std::uint32_t kTileMemoryBytes = kTileMemoryEnd - kTileMemoryBase;
inline constexpr std::uint32_t kBootloaderAddress = 0x4c000;
inline constexpr std::uint32_t kImageAddress = 0x4c010;
// Whether a word at `address` lies whole and aligned in tile memory.
inline constexpr bool is_tile_memory_word(std::uint32_t address) {
    return address % 4 == 0 && address >= kTileMemoryBase && address <= kTileMemoryEnd - 4;
}
// Tiles the configuration space has debug windows for.
inline constexpr std::uint32_t kTiles = 5120;

// The bootloader's transport (attached as host buffer 0).
inline constexpr std::uint32_t kTransportIndex = 0;
inline constexpr std::size_t kDescriptorBytes = 4096;
inline constexpr std::size_t kSlots = 64;
inline constexpr std::size_t kSlotBytes = 8;
inline constexpr std::uint32_t kSentinelWord = 0xffffffff;
inline constexpr std::size_t kFrameBytes = 1024;
inline constexpr std::size_t kFrameHeaderBytes = 16;
inline constexpr std::size_t kFramePayloadBytes = 992;
inline constexpr std::size_t kFrameTrailerBytes = 16;
inline constexpr std::uint32_t kLastFrame = 0x08000000;

// Tile debug windows: sixteen registers per tile.
inline constexpr std::uint32_t kTileDebugBase = 0x30000;
inline constexpr std::uint32_t kTileDebugStride = 64;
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
inline constexpr std::uint32_t kExecute = 6;
inline constexpr std::uint32_t kBusy = 0x8;
inline constexpr std::uint32_t kErrorMask = 0x7;
// Instruction words the tile knows.
inline constexpr std::uint32_t kGetProgramCounter = 0x41000000;
inline constexpr std::uint32_t kGetContextStatus = 0x41000001;
inline constexpr std::uint32_t kSetLoadAddress = 0x41010070;
inline constexpr std::uint32_t kLoadWord = 0x01f01000;
inline constexpr std::uint32_t kPutM = 0x43008070;  // | m << 20
inline constexpr std::uint32_t kPutMField = 0xfu << 20;
}  // namespace tdi

// The kernel driver's requests and their argument records.
namespace request {
inline constexpr unsigned long kAttachIpu = 0xc008ed0a;
inline constexpr unsigned long kSetIpuId = 0xc008ed0e;
inline constexpr unsigned long kStopMonitoring = 0xed22;
inline constexpr unsigned long kMailbox = 0xc008ed1f;
inline constexpr unsigned long kStartMonitoring = 0xed23;
inline constexpr unsigned long kAccumulateErrors = 0xed24;
inline constexpr unsigned long kNotifyReset = 0x4004ed2d;
inline constexpr unsigned long kSetSecondaryIpuId = 0x4008ed2f;
inline constexpr unsigned long kAttachBuffer = 0xc008ed0b;
inline constexpr unsigned long kDetachBuffer = 0xc008ed0c;
inline constexpr unsigned long kDetachAllBuffers = 0xed12;
}  // namespace request

struct AttachRecord {
    std::uint32_t index;
    std::uint32_t size;
    std::uint64_t address;
};
static_assert(sizeof(AttachRecord) == 16);

struct MailboxRecord {
    std::uint64_t sent;
    std::uint64_t received;
};
static_assert(sizeof(MailboxRecord) == 16);
inline constexpr std::size_t kMailboxWords = 5;

}  // namespace varnel::testing::hw
