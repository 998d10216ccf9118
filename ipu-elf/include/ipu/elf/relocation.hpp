#pragma once
// Colossus relocations: how one absolute value is written into the image.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ipu/base/result.hpp"
#include "ipu/elf/error.hpp"

namespace ipu::elf {

// Patches `image` at `offset` with `value` as relocation `relocation` asks;
// types 6 and 9 store word offsets from `image_base`. The image is unchanged
// on failure.
Result<void, ElfError> apply_relocation(std::span<std::byte> image, std::size_t offset, std::uint32_t relocation,
                                        std::uint64_t value, std::uint32_t image_base);

// The little-endian word at `offset`; "relocation outside section" unless all
// four bytes lie inside the image.
Result<std::uint32_t, ElfError> read_u32(std::span<const std::byte> image, std::size_t offset);

// Copies `bytes` to `offset`; "relocation outside section" (and nothing
// written) unless they all fit inside the image.
Result<void, ElfError> write(std::span<std::byte> image, std::size_t offset, std::span<const std::byte> bytes);

}  // namespace ipu::elf
