#pragma once
// The summary of one Colossus kernel object.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ipu/base/result.hpp"
#include "ipu/elf/error.hpp"

namespace ipu::elf {

inline constexpr std::uint16_t kColossusMachine = 0xF8;

struct ObjectSummary {
    std::string architecture{};
    std::vector<std::string> sections{};
    std::vector<std::string> defined_symbols{};
    std::vector<std::string> undefined_symbols{};
    std::vector<std::uint32_t> relocation_types{};

    bool operator==(const ObjectSummary&) const = default;
};

// Checks that `bytes` are a little-endian ELF32 object for the Colossus
// machine, then summarises it.
Result<ObjectSummary, ElfError> inspect_object(std::span<const std::byte> bytes);

// The pretty JSON document (two-space indentation), keys in field order,
// without a final line feed.
std::string to_json(const ObjectSummary& summary);

}  // namespace ipu::elf
