#include "ipu/package/digest.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstring>
#include <mutex>
#include <new>
#include <optional>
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

std::string DigestFailure::display() const { return "SHA-256 failed in " + call + ": " + reason; }

namespace {

// The failure of `call`, with the reason the library queued for it.
DigestFailure failure_of(const char* call, bool out_of_memory = false) {
    char reason[256] = "no reason given";
    if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    return DigestFailure{.call = call, .reason = reason, .out_of_memory = out_of_memory};
}

// Every digest is compared or stored, and zeros in its place would pass for
// a real one, so a failure is thrown rather than returned through every
// caller; the front end reports it as a failed command.
[[noreturn]] void raise(const DigestFailure& failure) {
    if (failure.out_of_memory) throw std::bad_alloc();
    throw std::runtime_error(failure.display());
}

void check(int status, const char* call) {
    if (status != 1) raise(failure_of(call));
}

// Fetched once: an implicit fetch on every blob would cost a lookup each.
// A failed fetch gives none and is tried again next time.
const EVP_MD* sha256_method() {
    static std::mutex mutex;
    static EVP_MD* method = nullptr;
    const std::lock_guard lock(mutex);
    if (method == nullptr) method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return method;
}

}  // namespace

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
    std::optional<DigestFailure> failure;

    ~State() { EVP_MD_CTX_free(context); }
    void check(int status, const char* call) {
        if (status != 1) failure = failure_of(call);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    if (state_->context == nullptr) {
        state_->failure = failure_of("EVP_MD_CTX_new", true);
    } else if (const EVP_MD* method = sha256_method(); method == nullptr) {
        state_->failure = failure_of("EVP_MD_fetch");
    } else {
        state_->check(EVP_DigestInit_ex(state_->context, method, nullptr), "EVP_DigestInit_ex");
    }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Sha256& Sha256::update(std::span<const std::byte> bytes) {
    if (!state_->failure) state_->check(EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()), "EVP_DigestUpdate");
    return *this;
}

Sha256& Sha256::update(std::string_view bytes) { return update(std::as_bytes(std::span(bytes.data(), bytes.size()))); }

Result<Digest, DigestFailure> Sha256::try_finish() {
    Digest digest{};
    if (!state_->failure) state_->check(EVP_DigestFinal_ex(state_->context, digest.data(), nullptr), "EVP_DigestFinal_ex");
    if (state_->failure) return fail(*state_->failure);
    return digest;
}

Digest Sha256::finish() {
    auto digest = try_finish();
    if (!digest.ok()) raise(digest.error());
    return digest.value();
}

Digest sha256(std::span<const std::byte> bytes) {
    const EVP_MD* method = sha256_method();
    if (method == nullptr) raise(failure_of("EVP_MD_fetch"));
    Digest digest{};
    check(EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, method, nullptr), "EVP_Digest");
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
