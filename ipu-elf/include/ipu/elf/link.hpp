#pragma once
// The tile linker: relocatable Colossus objects to one flat tile image.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ipu/base/result.hpp"
#include "ipu/elf/error.hpp"

namespace ipu::elf {

struct LinkOptions {
    // Start of the one default region when `regions` is empty.
    std::uint32_t image_base = 0;
    // Half-open executable address ranges (start, end); empty means one
    // region from `image_base` up to, not including, 0xFFFFFFFF.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> regions{};
    std::string entry_symbol{};
    std::vector<std::string> retained_symbols{};
    // Addresses from outside the objects; they replace definitions of the
    // same name in the symbol map.
    std::map<std::string, std::uint32_t> externals{};
};

struct LinkedSegment {
    std::uint32_t address = 0;
    std::size_t offset = 0;
    std::size_t size = 0;
    bool operator==(const LinkedSegment&) const = default;
};

struct LinkedImage {
    std::uint32_t base = 0;
    std::uint32_t entry = 0;
    std::vector<std::byte> bytes{};
    std::vector<LinkedSegment> segments{};
    std::map<std::string, std::uint32_t> symbols{};
};

// Keeps the sections reachable through relocations from the entry and the
// retained symbols, places them in input order through the regions,
// resolves the symbols and applies the relocations.
Result<LinkedImage, ElfError> link(const std::vector<std::span<const std::byte>>& objects,
                                   const LinkOptions& options);

// `value` raised to a multiple of the power of two `alignment`.
Result<std::size_t, ElfError> align(std::size_t value, std::size_t alignment);
Result<std::uint32_t, ElfError> align_address(std::uint32_t address, std::size_t alignment);

}  // namespace ipu::elf
