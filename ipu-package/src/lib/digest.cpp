#include "ipu/package/digest.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "ipu/base/bytes.hpp"

namespace ipu::package {

std::size_t DigestHash::operator()(const Digest& digest) const noexcept {
    // The digest is already uniformly distributed.
    std::size_t value;
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
}

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
    ~State() { EVP_MD_CTX_free(context); }
};

namespace {

// The crypto library could not compute a digest. No input leads here: the
// library, its configuration or the process is broken. Every digest is
// compared or stored, and zeros in its place would pass for a real one, so
// this is thrown rather than returned through every caller; the front end
// reports it as a failed command.
[[noreturn]] void digest_failure(const char* call) {
    char reason[256] = "no reason given";
    if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    throw std::runtime_error(std::string("SHA-256 failed in ") + call + ": " + reason);
}

void check(int status, const char* call) {
    if (status != 1) digest_failure(call);
}

const EVP_MD* sha256_method() {
    // Fetched once: an implicit fetch on every blob would cost a lookup each.
    // A failed fetch leaves it unset, to be tried again.
    static EVP_MD* const method = [] {
        EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (fetched == nullptr) digest_failure("EVP_MD_fetch");
        return fetched;
    }();
    return method;
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    if (state_->context == nullptr) throw std::bad_alloc();
    check(EVP_DigestInit_ex(state_->context, sha256_method(), nullptr), "EVP_DigestInit_ex");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::span<const std::byte> bytes) {
    check(EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()), "EVP_DigestUpdate");
    return *this;
}

Sha256& Sha256::update(std::string_view bytes) {
    check(EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()), "EVP_DigestUpdate");
    return *this;
}

Digest Sha256::finish() {
    Digest digest{};
    unsigned int length = 0;
    check(EVP_DigestFinal_ex(state_->context, digest.data(), &length), "EVP_DigestFinal_ex");
    return digest;
}

Digest sha256(std::span<const std::byte> bytes) {
    Digest digest{};
    unsigned int length = 0;
    check(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_method(), nullptr), "EVP_Digest");
    return digest;
}

Digest sha256(std::string_view bytes) { return sha256(std::as_bytes(std::span(bytes.data(), bytes.size()))); }

void hash_len(Sha256& state, std::uint64_t value) { state.update(bytes::little_endian(value)); }

void hash_string(Sha256& state, std::string_view text) {
    hash_len(state, text.size());
    state.update(text);
}

std::string hex_digest(const Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (std::uint8_t byte : digest) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xf]);
    }
    return text;
}

}  // namespace ipu::package
