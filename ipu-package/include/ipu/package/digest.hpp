#pragma once
// SHA-256 digests: blob digests, the build digest and their text form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ipu/base/result.hpp"

namespace ipu::package {

using Digest = std::array<std::uint8_t, 32>;

struct DigestHash {
    std::size_t operator()(const Digest& digest) const noexcept;
};

// Why the crypto library computed no digest. No input leads here: the
// library, its configuration or the process is broken.
struct DigestFailure {
    std::string call;    // the EVP call that failed
    std::string reason;  // the library's own words, or "no reason given"
    bool out_of_memory = false;  // no digest context could be allocated

    // "SHA-256 failed in {call}: {reason}"
    std::string display() const;
};

// A running SHA-256 (OpenSSL EVP underneath). The first failure of the
// library is kept and later updates skip, so a digest it could not compute
// is never taken for a real one.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    Sha256& update(std::span<const std::byte> bytes);
    Sha256& update(std::string_view bytes);
    // Throws on a failure: std::bad_alloc when out of memory, else
    // std::runtime_error with the failure's text.
    Digest finish();
    // The same without throwing, for callers that report the failure
    // themselves.
    Result<Digest, DigestFailure> try_finish();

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
