#pragma once
// Inputs of the device commands for tests: a secondary bootloader ELF file,
// applications the loader accepts, and configuration images.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "ipu/package/application.hpp"

namespace varnel::testing {

// A bootloader ELF file whose one load segment at 0x4c000 holds
// `file_bytes` bytes of noise (and 64 bytes more of memory).
ipu::package::Bytes bootloader_elf(std::size_t file_bytes = 1024);

struct LoadableTiles {
    std::size_t count = 64;
    // Each tile's image length (one segment at 0x4c010 of distinct noise).
    std::function<std::size_t(std::size_t tile)> image_bytes = [](std::size_t) { return std::size_t{256}; };
    // Each tile's physical number; by default its position.
    std::function<std::uint32_t(std::size_t tile)> physical = [](std::size_t tile) {
        return static_cast<std::uint32_t>(tile);
    };
};

// An application with those tiles and nothing else.
ipu::package::Application loadable_application(const LoadableTiles& tiles = {});

// A configuration image ("IPUCFG1", a NUL, the count, the records).
ipu::package::Bytes configuration_image(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records = {});

}  // namespace varnel::testing
