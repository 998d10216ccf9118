#pragma once
// Hashing of keys made of a few integers, for the interning tables of the
// profile readers and the page payload: FNV-1a's step taken a whole word at
// a time. Only for in-memory tables; no file or output depends on the values.

#include <cstddef>
#include <cstdint>
#include <ranges>

namespace ipu::hash {

inline constexpr std::size_t kSeed = 0xcbf29ce484222325ULL;

constexpr std::size_t mix(std::size_t hash, std::uint64_t part) { return (hash ^ part) * 0x100000001b3ULL; }

// Every word of `parts` mixed in, in order.
template <std::ranges::input_range Parts>
constexpr std::size_t mix_all(std::size_t hash, Parts&& parts) {
    for (const std::uint64_t part : parts) hash = mix(hash, part);
    return hash;
}

}  // namespace ipu::hash
