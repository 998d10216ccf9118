// Runs the package reader and the legacy import over seeded mutations of
// valid inputs; built with AddressSanitizer and UndefinedBehaviorSanitizer,
// so any read or write out of bounds fails the run. Every input must end in
// an application or a PackageError.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "../package_fixtures.hpp"
#include "mutation.hpp"
#include "ipu/package/application.hpp"
#include "ipu/package/legacy.hpp"
#include "varnel/testing/legacy_image.hpp"

namespace ipu::package {
namespace {

using mutation::mutate;

constexpr int mutations = 3000;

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

// Three tiles with patch lists of growing length.
Bytes legacy_seed() {
    varnel::testing::LegacyFile file;
    file.template_bytes = fixtures::noise(0x80, 5);
    file.tiles.resize(3);
    for (std::uint32_t tile = 1; tile < 3; ++tile) {
        file.tiles[tile].patches = {{0x10 * tile, fixtures::noise(4 * tile, tile)}, {0x70, fixtures::noise(8, 0)}};
    }
    return file.build();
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
