#pragma once
// Reading legacy "IPUIMG1" tile images (Application::import_ipuimg).

#include <cstddef>
#include <cstdint>
#include <span>

#include "ipu/base/result.hpp"
#include "ipu/package/error.hpp"

namespace ipu::package {

// Little-endian reads; past the end they fail with
// Invalid "truncated legacy IPUIMG".
Result<std::uint32_t, PackageError> legacy_u32(std::span<const std::byte> bytes, std::uint64_t offset);
Result<std::uint64_t, PackageError> legacy_u64(std::span<const std::byte> bytes, std::uint64_t offset);

// The reflected CRC-32 of IEEE 802.3, PNG and gzip.
std::uint32_t crc32(std::span<const std::byte> bytes);

}  // namespace ipu::package
