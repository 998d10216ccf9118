// Runs the cycle-profile and memory-profile readers over seeded mutations of
// valid files; built with AddressSanitizer and UndefinedBehaviorSanitizer, so
// any read or write out of bounds fails the run. Every input must end in a
// profile that keeps the readers' promises or in a PackageError.

#include <gtest/gtest.h>

#include "ipu/base/text.hpp"
#include "ipu/package/memory_profile.hpp"
#include "ipu/package/profile.hpp"
#include "mutation.hpp"
#include "varnel/testing/profiles.hpp"

namespace ipu::package {
namespace {

using mutation::Bytes;
using mutation::read_mutations;

constexpr int mutations = 4000;

// Several tiles, every step kind, shared and distinct texts, metadata lists
// of different lengths and a wrapped counter.
Bytes cycle_seed() {
    ProfileReport report;
    report.clock_hz = 1'330'000'000;
    const ProfileMetadata layer[] = {{"layer", "0"}, {"vertex", "matmul"}};
    const ProfileStepKind kinds[] = {ProfileStepKind::Exchange, ProfileStepKind::Compute,
                                     ProfileStepKind::Synchronization, ProfileStepKind::Idle};
    for (std::uint32_t t = 0; t < 3; ++t) {
        auto& tile = report.tiles.emplace_back();
        tile.physical_tile = 1 + 700 * t;
        for (std::uint32_t i = 0; i < 4 + t; ++i) {
            const std::span<const ProfileMetadata> metadata(layer, i % 3);
            tile.samples.push_back({{i, i / 2, i % 2, i % 2 ? "encoder/attention" : "sync ü", kinds[i % 4],
                                     i % 4 == 1 ? "MatMul" : "", report.metadata(metadata)},
                                    0xffffff00u + 0x40 * i, 0xffffff20u + 0x40 * i});
        }
    }
    return varnel::testing::encode_profile(report);
}

Bytes memory_seed() {
    MemoryProfile profile;
    profile.memory_base = 0x4c000;
    profile.memory_size = 0x9c000;
    for (std::uint16_t t = 0; t < 3; ++t) {
        TileMemory tile{t, static_cast<std::uint16_t>(1471 - t), {}};
        for (std::uint32_t r = 0; r <= t; ++r) {
            tile.regions.push_back({0x4c000 + 0x100 * r, 0x80, r % 2 ? "tensor" : "code", "layer ü", std::nullopt,
                                    r, 2 * r + 1});
            if (r % 2) tile.regions.back().tensor = 42 + r;
        }
        profile.tiles.push_back(std::move(tile));
    }
    return varnel::testing::encode_memory_profile(profile);
}

TEST(ProfileMutation, CycleReaderSurvivesDamagedProfiles) {
    const Bytes seed = cycle_seed();
    ASSERT_TRUE(ProfileReport::read(std::span<const std::byte>(seed)).ok());
    const int accepted = read_mutations(
        {seed}, 20240917, mutations, [](const Bytes& bytes) { return ProfileReport::read(std::span(bytes)); },
        [](const ProfileReport& report) {
            for (const auto& tile : report.tiles) {
                for (const auto& sample : tile.samples) {
                    const auto& step = sample.step;
                    ASSERT_LE(static_cast<unsigned>(step.kind), 3u);
                    ASSERT_TRUE(text::is_utf8(step.operation));
                    ASSERT_TRUE(text::is_utf8(step.kernel));
                    for (const auto& entry : step.metadata) {
                        ASSERT_TRUE(text::is_utf8(entry.name));
                        ASSERT_TRUE(text::is_utf8(entry.value));
                    }
                }
            }
        });
    // Both outcomes must occur, or the damage never reaches the records.
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, mutations);
}

TEST(ProfileMutation, MemoryReaderSurvivesDamagedProfiles) {
    const Bytes seed = memory_seed();
    ASSERT_TRUE(MemoryProfile::read(std::span<const std::byte>(seed)).ok());
    const int accepted = read_mutations(
        {seed}, 7, mutations, [](const Bytes& bytes) { return MemoryProfile::read(std::span(bytes)); },
        [](const MemoryProfile& profile) {
            for (const auto& tile : profile.tiles) {
                for (const auto& region : tile.regions) {
                    ASSERT_TRUE(text::is_utf8(region.category));
                    ASSERT_TRUE(text::is_utf8(region.name));
                }
            }
        });
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, mutations);
}

}  // namespace
}  // namespace ipu::package
