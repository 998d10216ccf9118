// The query's roads for groups too large for plain lists: durations counted
// per value, interval lists folded into runs as they grow. Checked against
// figures computed directly from all samples.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ipu/package/compact_profile.hpp"
#include "ipu/profile/query.hpp"

namespace ipu::profile {
namespace {

using package::CompactProfile;
using package::CompactStep;
using package::ProfileStepKind;

struct Expected {
    std::vector<std::uint32_t> durations;
    std::vector<Interval> intervals;  // all of one (phase, epoch)
};

// One group ("k") over many tiles, one (phase, epoch); every tile starts at
// offset 0 and runs samples that overlap those of other tiles, with a few
// long ones, zero-length ones and gaps.
CompactProfile large_profile(std::uint32_t tiles, std::uint32_t per_tile, Expected& expected) {
    std::mt19937 random(1472);
    CompactProfile profile;
    profile.clock_hz = 1'000'000'000;
    const auto step = profile.add_step(CompactStep{.operation = profile.add_text("op"),
                                                   .kernel = profile.add_text("k"),
                                                   .kind = ProfileStepKind::Compute});
    for (std::uint32_t t = 0; t < tiles; ++t) {
        auto& tile = profile.tiles.emplace_back();
        tile.physical_tile = t;
        std::uint32_t at = 0xfffff000u * (t % 3);  // some tiles wrap
        std::uint32_t base = 0;
        for (std::uint32_t i = 0; i < per_tile; ++i) {
            const std::uint32_t pick = random() % 100;
            std::uint32_t length = 50 + random() % 400;
            if (pick == 0) length = 70'000 + random() % 1'000'000;  // past 16 bits
            if (pick == 1) length = 0;
            at += (pick == 2 ? 5'000 : 0) + random() % 300;
            tile.samples.push_back({step, at, at + length});
            if (i == 0) base = at;
            expected.durations.push_back(length);
            const std::uint64_t start = static_cast<std::uint32_t>(at - base);
            expected.intervals.push_back({start, start + length});
        }
    }
    std::ranges::sort(expected.durations);
    return profile;
}

std::uint32_t at_percent(const std::vector<std::uint32_t>& sorted, std::size_t percent) {
    return sorted[(sorted.size() - 1) * percent / 100];
}

TEST(QueryScale, LargeGroupsGiveTheFiguresOfAllTheirSamples) {
    Expected expected;
    // Past the size at which durations are counted rather than listed.
    const CompactProfile profile = large_profile(300, 1000, expected);
    const QueryReport result = query(profile, Query{});
    ASSERT_EQ(result.groups.size(), 1u);
    const GroupSummary& group = result.groups[0];
    EXPECT_EQ(group.sample_count, expected.durations.size());
    EXPECT_EQ(group.p50_cycles, at_percent(expected.durations, 50));
    EXPECT_EQ(group.p95_cycles, at_percent(expected.durations, 95));
    EXPECT_EQ(group.maximum_cycles, expected.durations.back());
    EXPECT_EQ(group.phase_count, 1u);
    EXPECT_EQ(group.phase_cycles, union_length(expected.intervals));
    EXPECT_EQ(group.tile_count, 300u);
}

TEST(QueryScale, PercentilesAmongLongDurations) {
    // Most durations past 16 bits: the percentiles fall among the listed
    // ones, after every counted one.
    CompactProfile profile;
    const auto step = profile.add_step(CompactStep{.kernel = profile.add_text("k")});
    std::vector<std::uint32_t> durations;
    std::mt19937 random(7);
    auto& tile = profile.tiles.emplace_back();
    std::uint32_t at = 0;
    for (int i = 0; i < 300'000; ++i) {
        const std::uint32_t length = i % 10 == 0 ? random() % 65'536 : 65'536 + random() % 100'000;
        tile.samples.push_back({step, at, at + length});
        durations.push_back(length);
        at += length;
    }
    std::ranges::sort(durations);
    Query q;
    q.group_by = GroupBy::Kind;
    const QueryReport result = query(profile, q);
    ASSERT_EQ(result.groups.size(), 1u);
    EXPECT_EQ(result.groups[0].p50_cycles, at_percent(durations, 50));
    EXPECT_EQ(result.groups[0].p95_cycles, at_percent(durations, 95));
    EXPECT_EQ(result.groups[0].maximum_cycles, durations.back());
}

TEST(QueryScale, GroupsOfOneNameMergeTheirCountsAndRuns) {
    // Steps without kernel and steps whose kernel is literally "(no kernel)"
    // form one group; both halves are large.
    CompactProfile profile;
    const auto none = profile.add_step(CompactStep{.phase = 1});
    const auto literal = profile.add_step(CompactStep{.phase = 1, .kernel = profile.add_text("(no kernel)")});
    std::vector<std::uint32_t> durations;
    std::vector<Interval> intervals;
    for (std::uint32_t t = 0; t < 2; ++t) {
        auto& tile = profile.tiles.emplace_back();
        tile.physical_tile = t;
        std::uint32_t at = 0;
        for (std::uint32_t i = 0; i < 300'000; ++i) {
            const std::uint32_t length = 1 + (i * 7 + t) % 500;
            tile.samples.push_back({t == 0 ? none : literal, at, at + length});
            durations.push_back(length);
            intervals.push_back({at, std::uint64_t{at} + length});
            at += length + (i % 3);
        }
    }
    std::ranges::sort(durations);
    const QueryReport result = query(profile, Query{});
    ASSERT_EQ(result.groups.size(), 1u);
    EXPECT_EQ(result.groups[0].name, "(no kernel)");
    EXPECT_EQ(result.groups[0].sample_count, durations.size());
    EXPECT_EQ(result.groups[0].p50_cycles, at_percent(durations, 50));
    EXPECT_EQ(result.groups[0].p95_cycles, at_percent(durations, 95));
    EXPECT_EQ(result.groups[0].phase_cycles, union_length(intervals));
    EXPECT_EQ(result.groups[0].first_offset, 0u);
}

TEST(QueryScale, RunsLongerThanThe32BitLengthField) {
    // Intervals that overlap into a union longer than 2^32 cycles: starts
    // near 2^32 (a tile whose samples began before its first) with long
    // durations, enough of them to be folded.
    CompactProfile profile;
    const auto step = profile.add_step(CompactStep{.kernel = profile.add_text("k")});
    std::vector<Interval> intervals;
    for (std::uint32_t t = 0; t < 4; ++t) {
        auto& tile = profile.tiles.emplace_back();
        const std::uint32_t base = 1'000'000;
        tile.samples.push_back({step, base, base + 10});
        intervals.push_back({0, 10});
        for (std::uint32_t i = 0; i < 1500; ++i) {
            // Starts spread over the whole counter range, each lasting most of it.
            const std::uint32_t start = base + i * (0xffffffffu / 1500) + t;
            const std::uint32_t length = 0xf0000000u + i;
            tile.samples.push_back({step, start, start + length});
            const std::uint64_t offset = static_cast<std::uint32_t>(start - base);
            intervals.push_back({offset, offset + length});
        }
    }
    const QueryReport result = query(profile, Query{});
    ASSERT_EQ(result.groups.size(), 1u);
    EXPECT_EQ(result.groups[0].phase_cycles, union_length(intervals));
    EXPECT_GT(result.groups[0].phase_cycles, std::uint64_t{0xffffffffu});
}

}  // namespace
}  // namespace ipu::profile
