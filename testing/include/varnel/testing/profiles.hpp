#pragma once
// Cycle and memory profile files for tests and benchmarks, written with the
// schemas' generated builders.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "ipu/package/memory_profile.hpp"
#include "ipu/package/profile.hpp"

namespace capnp {
class MessageBuilder;
}

namespace varnel::testing {

// The built message's bytes in the standard stream framing.
std::vector<std::byte> message_bytes(capnp::MessageBuilder& builder);

// The profile's message bytes, every field as given; a step kind outside the
// enumeration and texts that are not UTF-8 are written as they are.
std::vector<std::byte> encode_profile(const ipu::package::ProfileReport& report, std::uint32_t schema_version = 3);

// The memory profile's message bytes; a region with a tensor is written with
// its flag set.
std::vector<std::byte> encode_memory_profile(const ipu::package::MemoryProfile& profile,
                                             std::uint32_t schema_version = 1);

// A cycle profile shaped like a compiled program's: every tile runs the same
// sequence of steps (exchange, compute with a kernel, synchronisation) phase
// after phase, with jittered durations, a wrapping counter and one or two
// metadata entries per step, until `samples` samples are written in all.
// Deterministic for a seed.
void write_synthetic_profile(const std::filesystem::path& path, std::uint32_t tiles, std::uint64_t samples,
                             std::uint32_t seed = 1);

}  // namespace varnel::testing
