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
using mutation::read_mutations;

constexpr int mutations = 3000;

// A blob of two Zstandard blocks whose matches reach across the boundary, in
// a frame that gives its size (as the writer stores it) or in one that does
// not: the two ways the reader decodes.
std::vector<Bytes> zstd_seeds() {
    Bytes content;
    const Bytes pattern = fixtures::noise(3000, 5);
    while (content.size() < 140000) content.insert(content.end(), pattern.begin(), pattern.end());
    const Bytes sized = fixtures::encode(fixtures::minimal_application(content));
    const Bytes unsized = fixtures::edited(sized, [&](schema::Application::Builder root) {
        root.getBlobs()[0].setData(fixtures::data_of(fixtures::zstd_frame(content, false, true)));
    });
    return {sized, unsized};
}

TEST(PackageMutation, ReaderSurvivesDamagedPackages) {
    std::vector<Bytes> seeds = {fixtures::encode(fixtures::rich_application()),
                                fixtures::encode(fixtures::minimal_application())};
    for (Bytes& seed : zstd_seeds()) seeds.push_back(std::move(seed));
    for (const Bytes& seed : seeds) ASSERT_TRUE(fixtures::read_bytes(seed).ok());
    const int accepted = read_mutations(
        seeds, 20240611, mutations, [](const Bytes& bytes) { return fixtures::read_bytes(bytes); },
        [](const Application& application) {
            for (const auto& tile : application.tiles) (void)application.tile_image(tile.physical_tile);
        });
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
