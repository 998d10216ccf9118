#pragma once
// Seeded damage to valid inputs, shared by the mutation tests of the readers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "ipu/base/bytes.hpp"

namespace ipu::package::mutation {

using Bytes = std::vector<std::byte>;

inline void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    if (offset + 4 <= bytes.size()) ipu::bytes::store_u32(bytes, offset, value);
}

// One to four random damages: bit flips, byte overwrites, extreme 32-bit
// values at word boundaries (sizes, counts, pointers), truncation, and
// copying one region over another (pointers into other objects).
inline Bytes mutate(Bytes bytes, std::mt19937_64& random) {
    const int count = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < count && !bytes.empty(); ++i) {
        const std::size_t at = random() % bytes.size();
        switch (random() % 6) {
            case 0: bytes[at] ^= static_cast<std::byte>(1u << (random() % 8)); break;
            case 1: bytes[at] = static_cast<std::byte>(random()); break;
            case 2: {
                static constexpr std::uint32_t extremes[] = {0, 1, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
                put_u32(bytes, at & ~std::size_t{3}, extremes[random() % std::size(extremes)]);
                break;
            }
            case 3: put_u32(bytes, at & ~std::size_t{3}, static_cast<std::uint32_t>(random())); break;
            case 4: bytes.resize(at); break;
            default: {
                const std::size_t from = random() % bytes.size();
                const std::size_t length = std::min({std::size_t{16}, bytes.size() - from, bytes.size() - at});
                std::memmove(bytes.data() + at, bytes.data() + from, length);
                break;
            }
        }
    }
    return bytes;
}

// Reads `count` seeded damages of the seeds, taken in turn, with `read`
// (which returns a Result): every error must have a text, and every value
// read is handed to `check`. Returns how many were read.
template <class Read, class Check>
int read_mutations(const std::vector<Bytes>& seeds, std::uint64_t random_seed, int count, Read read, Check check) {
    std::mt19937_64 random(random_seed);
    int accepted = 0;
    for (int i = 0; i < count; ++i) {
        const Bytes damaged = mutate(seeds[i % seeds.size()], random);
        auto result = read(damaged);
        if (!result.ok()) {
            EXPECT_FALSE(result.error().display().empty());
            continue;
        }
        ++accepted;
        check(result.value());
        if (::testing::Test::HasFatalFailure()) break;
    }
    return accepted;
}

}  // namespace ipu::package::mutation
