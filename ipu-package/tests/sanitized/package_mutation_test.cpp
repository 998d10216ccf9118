// Runs the package reader and the legacy import over seeded mutations of
// valid inputs; built with AddressSanitizer and UndefinedBehaviorSanitizer,
// so any read or write out of bounds fails the run. Every input must end in
// an application or a PackageError.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "../package_fixtures.hpp"
#include "ipu/package/application.hpp"
#include "ipu/package/legacy.hpp"

namespace ipu::package {
namespace {

constexpr int mutations = 3000;

void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    if (offset + 4 <= bytes.size()) std::memcpy(bytes.data() + offset, &value, 4);
}

// One to four random damages: bit flips, byte overwrites, extreme 32-bit
// values at word boundaries (sizes, counts, pointers), truncation, and
// copying one region over another (pointers into other objects).
Bytes mutate(Bytes bytes, std::mt19937_64& random) {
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

TEST(PackageMutation, ReaderSurvivesDamagedPackages) {
    const std::vector<Bytes> seeds = {fixtures::encode(fixtures::rich_application()),
                                      fixtures::encode(fixtures::minimal_application())};
    std::mt19937_64 random(20240611);
    int accepted = 0;
    for (int i = 0; i < mutations; ++i) {
        const Bytes damaged = mutate(seeds[i % seeds.size()], random);
        auto result = fixtures::read_bytes(damaged);
        if (!result.ok()) {
            EXPECT_FALSE(result.error().display().empty());
            continue;
        }
        ++accepted;
        for (const auto& tile : result->tiles) (void)result->tile_image(tile.physical_tile);
    }
    // Most damage must be caught (digests guard the content).
    EXPECT_LT(accepted, mutations / 4);
}

Bytes legacy_seed() {
    const Bytes template_bytes = fixtures::random_bytes(0x80, 5);
    Bytes file = fixtures::bytes_of(std::string_view("IPUIMG1\0", 8));
    file.resize(40 + 16 * 3);
    put_u32(file, 8, 1);
    put_u32(file, 12, 3);
    put_u32(file, 16, 0x4c010);
    put_u32(file, 20, 0x80);
    put_u32(file, 24, 0x4c010);
    put_u32(file, 28, crc32(template_bytes));
    file.insert(file.end(), template_bytes.begin(), template_bytes.end());
    for (std::uint32_t tile = 0; tile < 3; ++tile) {
        Bytes image = template_bytes;
        Bytes list(8 + 4 * tile);
        put_u32(list, 0, 0x10 * tile);
        put_u32(list, 4, 4 * tile);
        for (std::uint32_t k = 0; k < 4 * tile; ++k) list[8 + k] = image[0x10 * tile + k] = std::byte(k + tile);
        const std::uint64_t offset = file.size();
        std::memcpy(file.data() + 40 + 16 * tile, &offset, 8);
        put_u32(file, 40 + 16 * tile + 8, static_cast<std::uint32_t>(list.size()));
        put_u32(file, 40 + 16 * tile + 12, crc32(image));
        file.insert(file.end(), list.begin(), list.end());
    }
    return file;
}

TEST(PackageMutation, LegacyImportSurvivesDamagedImages) {
    const Bytes seed = legacy_seed();
    ASSERT_TRUE(Application::import_ipuimg(seed).ok());
    std::mt19937_64 random(7);
    for (int i = 0; i < mutations; ++i) {
        Bytes damaged = mutate(seed, random);
        // Mostly keep the template intact, so that damage to the records and
        // patch lists gets past the template checksum.
        const std::size_t template_start = 40 + 16 * 3;
        if (random() % 4 != 0 && damaged.size() >= template_start + 0x80) {
            std::memcpy(damaged.data() + template_start, seed.data() + template_start, 0x80);
        }
        auto result = Application::import_ipuimg(damaged);
        if (result.ok()) {
            for (const auto& tile : result->tiles) EXPECT_TRUE(result->tile_image(tile.physical_tile).ok());
        }
    }
}

}  // namespace
}  // namespace ipu::package
