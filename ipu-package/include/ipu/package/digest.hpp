#pragma once
// SHA-256 digests: blob digests, the build digest and their text form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ipu::package {

using Digest = std::array<std::uint8_t, 32>;

struct DigestHash {
    std::size_t operator()(const Digest& digest) const noexcept;
};

// A running SHA-256 (OpenSSL EVP underneath).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    Sha256& update(std::span<const std::byte> bytes);
    Sha256& update(std::string_view bytes);
    Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Digest sha256(std::span<const std::byte> bytes);
Digest sha256(std::string_view bytes);

// Feeds a count or length as 8 little-endian bytes.
void hash_len(Sha256& state, std::uint64_t value);
// Feeds the text's byte length (hash_len), then its bytes.
void hash_string(Sha256& state, std::string_view text);

// 64 lower-case hexadecimal digits.
std::string hex_digest(const Digest& digest);

}  // namespace ipu::package
