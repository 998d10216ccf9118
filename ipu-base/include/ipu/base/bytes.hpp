#pragma once
// Little-endian integers in byte buffers, whatever the host's byte order.
// The caller has made sure the bytes are there: a reader that must report
// a short buffer checks first, then loads or stores through these.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

namespace ipu::bytes {

namespace detail {

template <std::unsigned_integral T>
constexpr T load(std::span<const std::byte> bytes, std::size_t offset) noexcept {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(std::to_integer<T>(bytes[offset + i]) << (8 * i));
    return value;
}

template <std::unsigned_integral T>
constexpr void store(std::span<std::byte> bytes, std::size_t offset, T value) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes[offset + i] = static_cast<std::byte>(value >> (8 * i));
}

}  // namespace detail

constexpr std::uint16_t load_u16(std::span<const std::byte> bytes, std::size_t offset = 0) noexcept {
    return detail::load<std::uint16_t>(bytes, offset);
}
constexpr std::uint32_t load_u32(std::span<const std::byte> bytes, std::size_t offset = 0) noexcept {
    return detail::load<std::uint32_t>(bytes, offset);
}
constexpr std::uint64_t load_u64(std::span<const std::byte> bytes, std::size_t offset = 0) noexcept {
    return detail::load<std::uint64_t>(bytes, offset);
}

constexpr void store_u16(std::span<std::byte> bytes, std::size_t offset, std::uint16_t value) noexcept {
    detail::store(bytes, offset, value);
}
constexpr void store_u32(std::span<std::byte> bytes, std::size_t offset, std::uint32_t value) noexcept {
    detail::store(bytes, offset, value);
}

// The bytes of `value`, least significant first; its type sets the width.
template <std::unsigned_integral T>
constexpr std::array<std::byte, sizeof(T)> little_endian(T value) noexcept {
    std::array<std::byte, sizeof(T)> bytes{};
    detail::store<T>(bytes, 0, value);
    return bytes;
}

}  // namespace ipu::bytes
