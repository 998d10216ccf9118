// The query over seeded random profiles, each group's figures compared with
// those computed plainly from every matching sample: durations sorted whole,
// the union of each (phase, epoch) swept over all its intervals. The profiles
// are large enough for the query's own shortcuts to come into play (durations
// counted per value past 2^18 samples, interval lists folded into runs), and
// shaped to reach their edges: durations of 0, 65535, 65536 and near 2^32,
// percentiles falling on a boundary between two counted values, unions longer
// than 2^32 cycles, starts that jump back, and two groups of one name of which
// only one counts. Built with AddressSanitizer and UndefinedBehaviorSanitizer.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ipu/package/compact_profile.hpp"
#include "ipu/profile/query.hpp"

namespace ipu::profile {
namespace {

using package::CompactProfile;
using package::CompactStep;
using package::CompactTile;
using package::ProfileStepKind;
using package::StepId;

using Random = std::mt19937_64;

std::uint32_t below(Random& random, std::uint64_t bound) { return static_cast<std::uint32_t>(random() % bound); }

enum class Lengths {
    Short,     // below 600 cycles
    Edges,     // 0, 65535, 65536, short, long and near 2^32
    Long,      // mostly past 16 bits
    Huge,      // short ones and, now and then, most of the counter's range
    // Of 2^18 + 1 samples, the i-th lasts i / 4 cycles up to the 95th
    // percentile and over 16 bits from there: the median falls on the first
    // sample of a duration, the 95th percentile on the first duration past
    // those counted per value.
    Ranked,
};

enum class Placement {
    Overlapping,  // each start a little after the previous one
    Abutting,     // each start at or just after the previous end
    JumpingBack,  // now and then a start far before the previous one
    Anywhere,     // starts anywhere in the counter's range
};

struct Shape {
    std::string_view what;
    std::uint32_t tiles;
    std::uint32_t samples_per_tile;
    // Kernels with their weights; the profile's first sample takes the first.
    std::vector<std::pair<std::string_view, unsigned>> kernels;
    Lengths lengths;
    Placement placement;
};

constexpr std::uint64_t ranked_count = (1u << 18) + 1;
constexpr std::uint64_t ranked_p95 = (ranked_count - 1) * 95 / 100;

std::uint32_t draw_length(Random& random, Lengths lengths, std::uint64_t index) {
    switch (lengths) {
        case Lengths::Short:
            return below(random, 600);
        case Lengths::Edges: {
            constexpr std::uint32_t edges[] = {0, 65535, 65536, 0xffffffffu, 0xfffffffeu, 1};
            const std::uint32_t pick = below(random, 20);
            if (pick < std::size(edges)) return edges[pick];
            if (pick < 9) return 65536 + below(random, 1u << 24);
            return below(random, 65536);
        }
        case Lengths::Long:
            return below(random, 10) == 0 ? below(random, 65536) : 65536 + below(random, 200'000);
        case Lengths::Huge:
            return below(random, 40) == 0 ? 0xf0000000u + below(random, 0x0fffffff) : below(random, 300);
        case Lengths::Ranked:
            return index < ranked_p95 ? static_cast<std::uint32_t>(index / 4) : 65536 + below(random, 1'000);
    }
    return 0;
}

std::uint32_t next_start(Random& random, Placement placement, std::uint32_t start, std::uint32_t length) {
    switch (placement) {
        case Placement::Overlapping:
            return start + (below(random, 50) == 0 ? 5'000 : 0) + below(random, 300);
        case Placement::Abutting:
            return start + length + below(random, 3);
        case Placement::JumpingBack:
            return below(random, 20) == 0 ? start - below(random, 50'000) : start + below(random, 1'000);
        case Placement::Anywhere:
            return static_cast<std::uint32_t>(random());
    }
    return start;
}

CompactProfile make_profile(const Shape& shape, Random& random) {
    CompactProfile profile;
    profile.clock_hz = 1'330'000'000;
    // Per kernel, steps in three (phase, epoch) pairs; drawn by weight.
    std::vector<std::vector<StepId>> steps;
    unsigned total_weight = 0;
    for (const auto& [kernel, weight] : shape.kernels) {
        auto& of_kernel = steps.emplace_back();
        for (const auto& [phase, epoch] : {std::pair{0u, 0u}, std::pair{0u, 1u}, std::pair{1u, 0u}}) {
            of_kernel.push_back(profile.add_step(CompactStep{.phase = phase,
                                                             .epoch = epoch,
                                                             .operation = profile.add_text("op"),
                                                             .kernel = profile.add_text(kernel),
                                                             .kind = ProfileStepKind::Compute}));
        }
        total_weight += weight;
    }
    const auto draw_step = [&](bool first) {
        std::size_t kernel = 0;
        if (!first) {
            unsigned pick = below(random, total_weight);
            while (pick >= shape.kernels[kernel].second) pick -= shape.kernels[kernel++].second;
        }
        return steps[kernel][below(random, 3)];
    };
    std::uint64_t index = 0;
    for (std::uint32_t t = 0; t < shape.tiles; ++t) {
        CompactTile& tile = profile.tiles.emplace_back();
        // Physical numbers repeat now and then; some tiles start just below
        // the counter's wrap.
        tile.physical_tile = below(random, 8) == 0 ? below(random, shape.tiles) : t;
        std::uint32_t start = below(random, 4) == 0 ? 0xffffffffu - below(random, 3'000) : below(random, 2'000);
        for (std::uint32_t i = 0; i < shape.samples_per_tile; ++i) {
            const std::uint32_t length = draw_length(random, shape.lengths, index);
            tile.samples.push_back({draw_step(index == 0), start, start + length});
            start = next_start(random, shape.placement, start, length);
            ++index;
        }
    }
    if (shape.lengths == Lengths::Ranked) {
        // The same durations in an order unrelated to the placement.
        std::vector<std::uint32_t> lengths;
        for (const auto& tile : profile.tiles) {
            for (const auto& sample : tile.samples) lengths.push_back(sample.end_cycle - sample.start_cycle);
        }
        std::ranges::shuffle(lengths, random);
        auto next = lengths.begin();
        for (auto& tile : profile.tiles) {
            for (auto& sample : tile.samples) sample.end_cycle = sample.start_cycle + *next++;
        }
    }
    return profile;
}

// What one group gathers, plainly.
struct Gathered {
    std::map<std::string, std::string> dimensions;
    std::vector<std::uint32_t> durations;
    std::vector<std::uint32_t> tiles;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<Interval>> phases;
    std::uint64_t work_cycles = 0;
    std::uint64_t first_offset = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t last_offset = 0;
};

std::uint64_t plain_union(std::vector<Interval> intervals) {
    std::ranges::sort(intervals);
    std::uint64_t total = 0;
    Interval run = intervals.front();
    for (const Interval& next : intervals) {
        if (next.start <= run.end) {
            run.end = std::max(run.end, next.end);
        } else {
            total += run.end - run.start;
            run = next;
        }
    }
    return total + (run.end - run.start);
}

double plain_ms(std::uint64_t cycles, std::uint64_t clock_hz) {
    return static_cast<double>(cycles) * 1000.0 / static_cast<double>(clock_hz);
}

struct Expected {
    std::size_t matched = 0;
    std::uint64_t span = 0;
    std::map<std::string, GroupSummary> groups;
};

// The name and dimensions of the group of a sample.
std::pair<std::string, std::map<std::string, std::string>> group_of(const CompactProfile& profile, GroupBy group_by,
                                                                    std::uint32_t physical_tile, StepId step_id) {
    const CompactStep& step = profile.step(step_id);
    switch (group_by) {
        case GroupBy::Kernel:
            return {profile.text(step.kernel).empty() ? "(no kernel)" : std::string(profile.text(step.kernel)), {}};
        case GroupBy::Phase:
            return {"phase " + std::to_string(step.phase) + "/" + std::to_string(step.epoch),
                    {{"phase", std::to_string(step.phase)}, {"epoch", std::to_string(step.epoch)}}};
        case GroupBy::Tile:
            return {"tile " + std::to_string(physical_tile), {{"physicalTile", std::to_string(physical_tile)}}};
        default:
            ADD_FAILURE() << "grouping not modelled";
            return {};
    }
}

Expected expected_report(const CompactProfile& profile, const Query& query) {
    Expected expected;
    std::map<std::string, Gathered> gathered;
    for (const auto& tile : profile.tiles) {
        if (tile.samples.empty()) continue;
        // Where the samples of each step go on this tile, found once.
        std::vector<std::pair<Gathered*, std::vector<Interval>*>> destination(profile.steps().size());
        const std::uint32_t base = tile.samples.front().start_cycle;
        for (const auto& sample : tile.samples) {
            const std::uint64_t start = static_cast<std::uint32_t>(sample.start_cycle - base);
            const std::uint32_t length = sample.end_cycle - sample.start_cycle;
            expected.span = std::max(expected.span, start + length);
            if (query.at_offset && !(start <= *query.at_offset && *query.at_offset < start + length)) continue;
            ++expected.matched;
            auto& [group, intervals] = destination[sample.step];
            if (group == nullptr) {
                auto [name, dimensions] = group_of(profile, query.group_by, tile.physical_tile, sample.step);
                group = &gathered[name];
                group->dimensions = std::move(dimensions);
                const CompactStep& step = profile.step(sample.step);
                intervals = &group->phases[{step.phase, step.epoch}];
            }
            group->durations.push_back(length);
            group->tiles.push_back(tile.physical_tile);
            intervals->push_back({start, start + length});
            group->work_cycles += length;
            group->first_offset = std::min(group->first_offset, start);
            group->last_offset = std::max(group->last_offset, start + length);
        }
    }
    for (auto& [name, group] : gathered) {
        GroupSummary& summary = expected.groups[name];
        std::ranges::sort(group.durations);
        std::ranges::sort(group.tiles);
        const std::size_t count = group.durations.size();
        summary.name = name;
        summary.dimensions = group.dimensions;
        summary.sample_count = count;
        summary.tile_count = static_cast<std::size_t>(std::ranges::unique(group.tiles).begin() - group.tiles.begin());
        summary.phase_count = group.phases.size();
        for (const auto& [phase, intervals] : group.phases) summary.phase_cycles += plain_union(intervals);
        summary.phase_ms = plain_ms(summary.phase_cycles, profile.clock_hz);
        summary.work_cycles = group.work_cycles;
        summary.average_active_tiles = summary.phase_cycles == 0 ? 0.0
                                                                 : static_cast<double>(group.work_cycles) /
                                                                       static_cast<double>(summary.phase_cycles);
        summary.mean_cycles = static_cast<double>(group.work_cycles) / static_cast<double>(count);
        summary.p50_cycles = group.durations[(count - 1) * 50 / 100];
        summary.p95_cycles = group.durations[(count - 1) * 95 / 100];
        summary.maximum_cycles = group.durations.back();
        summary.first_offset = group.first_offset;
        summary.last_offset = group.last_offset;
    }
    return expected;
}

void expect_figures_of_all_samples(const CompactProfile& profile, const Query& query) {
    const QueryReport result = profile::query(profile, query);
    const Expected expected = expected_report(profile, query);
    EXPECT_EQ(result.sample_count, profile.sample_count());
    EXPECT_EQ(result.matched_sample_count, expected.matched);
    EXPECT_EQ(result.profile_span_cycles, expected.span);
    ASSERT_EQ(result.groups.size(), expected.groups.size());
    for (const GroupSummary& group : result.groups) {
        SCOPED_TRACE(group.name);
        const auto found = expected.groups.find(group.name);
        ASSERT_NE(found, expected.groups.end());
        const GroupSummary& want = found->second;
        EXPECT_EQ(group.dimensions, want.dimensions);
        EXPECT_EQ(group.sample_count, want.sample_count);
        EXPECT_EQ(group.tile_count, want.tile_count);
        EXPECT_EQ(group.phase_count, want.phase_count);
        EXPECT_EQ(group.phase_cycles, want.phase_cycles);
        EXPECT_EQ(group.phase_ms, want.phase_ms);
        EXPECT_EQ(group.work_cycles, want.work_cycles);
        EXPECT_EQ(group.average_active_tiles, want.average_active_tiles);
        EXPECT_EQ(group.mean_cycles, want.mean_cycles);
        EXPECT_EQ(group.p50_cycles, want.p50_cycles);
        EXPECT_EQ(group.p95_cycles, want.p95_cycles);
        EXPECT_EQ(group.maximum_cycles, want.maximum_cycles);
        EXPECT_EQ(group.first_offset, want.first_offset);
        EXPECT_EQ(group.last_offset, want.last_offset);
    }
}

TEST(QueryReference, GroupsGiveTheFiguresOfAllTheirSamples) {
    const Shape shapes[] = {
        // One group past 2^18 samples beside a smaller one, over hundreds of
        // tiles that run the phases at about the same offsets.
        {"overlapping", 400, 700, {{"a", 95}, {"b", 5}}, Lengths::Short, Placement::Overlapping},
        // The group met first counts its durations and absorbs a listing
        // group of the same name; then the other way round.
        {"counting meets listing", 300, 1000, {{"", 97}, {"(no kernel)", 3}}, Lengths::Short, Placement::JumpingBack},
        {"listing meets counting", 300, 1000, {{"(no kernel)", 3}, {"", 97}}, Lengths::Edges, Placement::Abutting},
        {"edge durations", 300, 1000, {{"a", 1}}, Lengths::Edges, Placement::JumpingBack},
        {"long durations", 200, 1500, {{"a", 1}}, Lengths::Long, Placement::Abutting},
        // 2^18 + 1 samples.
        {"percentiles on boundaries", 481, 545, {{"a", 1}}, Lengths::Ranked, Placement::Overlapping},
        // Unions longer than the 32 bits a folded run's length may take.
        {"unions past 2^32", 300, 1000, {{"a", 1}}, Lengths::Huge, Placement::Anywhere},
    };
    static_assert(481 * 545 == ranked_count);
    std::uint64_t seed = 16;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        Random random(seed++);
        const CompactProfile profile = make_profile(shape, random);
        Query by_kernel;
        expect_figures_of_all_samples(profile, by_kernel);
        Query by_tile;
        by_tile.group_by = GroupBy::Tile;
        expect_figures_of_all_samples(profile, by_tile);
        Query by_phase;
        by_phase.group_by = GroupBy::Phase;
        by_phase.at_offset = 150'000;
        expect_figures_of_all_samples(profile, by_phase);
    }
}

TEST(QueryReference, SmallRandomProfiles) {
    // Few samples per group: the plain lists, never folded or counted.
    Random random(1472);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const Shape shape{"small",
                          1 + below(random, 8),
                          below(random, 200),
                          {{"a", 2}, {"", 1}, {"(no kernel)", 1}},
                          static_cast<Lengths>(below(random, 4)),
                          static_cast<Placement>(below(random, 4))};
        const CompactProfile profile = make_profile(shape, random);
        Query query;
        query.group_by = std::array{GroupBy::Kernel, GroupBy::Tile, GroupBy::Phase}[below(random, 3)];
        if (below(random, 3) == 0) query.at_offset = below(random, 100'000);
        expect_figures_of_all_samples(profile, query);
    }
}

}  // namespace
}  // namespace ipu::profile
