#pragma once
// An incremental SHA-256 over OpenSSL's EVP interface.

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "ipu/elf/error.hpp"

namespace ipu::elf {

// A failed EVP call is remembered and reported by `finish`, so a digest that
// OpenSSL could not compute is never taken for a real one. OpenSSL gives no
// system error: an unallocatable context counts as ENOMEM, any other refusal
// (such as a configuration without a SHA-256 provider) as ENOTSUP.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new()) {
        if (context_ == nullptr) {
            error_ = ENOMEM;
        } else if (EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
            error_ = ENOTSUP;
        }
    }
    void update(std::span<const std::byte> bytes) { feed(bytes.data(), bytes.size()); }
    void update(std::string_view bytes) { feed(bytes.data(), bytes.size()); }
    template <class Integer>
    void update_le(Integer value) {
        std::array<std::byte, sizeof(Integer)> bytes{};
        for (std::size_t i = 0; i < sizeof(Integer); ++i) bytes[i] = static_cast<std::byte>(value >> (8 * i));
        update(bytes);
    }
    Result<std::array<std::uint8_t, 32>, ElfError> finish() {
        std::array<std::uint8_t, 32> digest{};
        if (error_ == 0 && EVP_DigestFinal_ex(context_.get(), digest.data(), nullptr) != 1) error_ = ENOTSUP;
        if (error_ != 0) return fail(ElfError(io::IoError{error_}));
        return digest;
    }

private:
    void feed(const void* data, std::size_t size) {
        if (error_ == 0 && EVP_DigestUpdate(context_.get(), data, size) != 1) error_ = ENOTSUP;
    }

    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
    int error_ = 0;
};

}  // namespace ipu::elf
