#pragma once
// The application loader: the secondary bootloader, placed on every tile of
// the application by the hardware autoloader, and the streaming of the tile
// images to it through the transport buffer, 64 tiles at a time.
//
// Transport layout of a batch (little-endian): 64 descriptor slots of 8
// bytes at offset 0 (first frame's offset, frame count), the rest of the
// first 4096 bytes zero, then the batch's framed images back to back, then
// zero. A frame is 1024 bytes: frame number, physical tile, flags (the last
// frame of a tile carries kLastFrameFlag), a zero word, 992 image bytes and
// 16 bytes of 0xFF.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu/driver/device.hpp"
#include "ipu/package/application.hpp"

namespace ipu::driver {

namespace loader {
inline constexpr std::uint64_t kTransportSize = 0x2842000;
inline constexpr std::uint64_t kDescriptorArea = 4096;
inline constexpr std::uint64_t kBatchTiles = 64;
inline constexpr std::uint64_t kMaxTiles = 2048;
inline constexpr std::uint64_t kFrameSize = 1024;
inline constexpr std::uint64_t kFrameHeader = 16;
inline constexpr std::uint64_t kFramePayload = 992;
inline constexpr std::uint32_t kLastFrameFlag = 0x08000000;
// Application images begin here; the bootloader itself sits at kBootloaderAddress.
inline constexpr std::uint32_t kImageAddress = 0x4c010;
inline constexpr std::uint32_t kBootloaderAddress = 0x4c000;
inline constexpr std::uint64_t kBootloaderMaxBytes = 4096;
// Images shorter than this are padded with zeros up to it.
inline constexpr std::uint64_t kMinimumImage = 16692;
}  // namespace loader

// The length of the framed form of an image of `image_length` bytes.
constexpr std::uint64_t framed_length(std::uint64_t image_length) {
    return (image_length + loader::kFramePayload - 1) / loader::kFramePayload * loader::kFrameSize;
}

// The framed image of one tile; Invalid "cannot frame empty tile image" for
// an empty image.
DriverResult<std::vector<std::byte>> frame_tile(std::uint32_t physical_tile, std::span<const std::byte> image);

// The sixteen exchange-buffer control registers.
namespace xb {
// The register offset of exchange buffer `index` (0 to 15).
constexpr std::uint32_t address(std::uint32_t index) {
    return index < 8 ? 0x5404 + 0x400 * index : 0x1b804 + 0x400 * (index - 8);
}
// The 6-bit value repeated in four fields at bits 3, 9, 15 and 21, above 2.
constexpr std::uint32_t control(std::uint32_t value) {
    const std::uint32_t v = value & 63;
    return 2 | v << 3 | v << 9 | v << 15 | v << 21;
}
inline constexpr std::uint32_t kBuffers = 16;
inline constexpr std::uint32_t kParked = control(63);  // 0x7fffffa
}  // namespace xb

// Parks the exchange buffers and clears two bits of the control-status
// register while the tiles are loaded, and puts everything back: on
// restore_all, and again when dropped (result ignored), so that a load that
// fails part-way still leaves the operational values.
class ExchangeBufferGuard {
public:
    static DriverResult<ExchangeBufferGuard> create(Device& device);

    ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
    ExchangeBufferGuard& operator=(ExchangeBufferGuard&&) = delete;
    ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
    ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
    ~ExchangeBufferGuard();

    // Buffers 0 to 7 back to their operational values.
    DriverResult<void> restore_primary();
    // All sixteen buffers, then the saved control-status word.
    DriverResult<void> restore_all();

    std::uint32_t saved_ccsr() const { return saved_ccsr_; }

private:
    ExchangeBufferGuard(Device& device, std::uint32_t saved_ccsr) : device_(&device), saved_ccsr_(saved_ccsr) {}
    DriverResult<void> restore(std::uint32_t buffers);

    Device* device_;
    std::uint32_t saved_ccsr_;
};

class Loader {
public:
    // Takes the bootloader out of its ELF file: the file bytes of its one
    // non-empty load segment at 0x4c000, zero-padded to a multiple of 1024.
    // Touches no register.
    static DriverResult<Loader> create(Device& device, std::span<const std::byte> bootloader_file);

    // Makes the hardware autoloader copy the bootloader to `tile_count` tiles.
    DriverResult<void> install_bootloader(std::uint64_t tile_count);

    // Loads every tile of `application` and completes its initial
    // synchronization with `final_mark` (0: the tile count / 64).
    DriverResult<void> load(const package::Application& application, std::uint32_t final_mark);

    const std::vector<std::byte>& bootloader() const { return bootloader_; }

private:
    Loader(Device& device, std::vector<std::byte> bootloader) : device_(&device), bootloader_(std::move(bootloader)) {}

    Device* device_;
    std::vector<std::byte> bootloader_;
};

}  // namespace ipu::driver
