// The query engine over profiles built in code: filters, groupings, the
// statistics, the orders and limits, and the report document.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "ipu/profile/query.hpp"
#include "ipu/profile/report_document.hpp"

namespace {

using ipu::package::CycleSample;
using ipu::package::ProfileMetadata;
using ipu::package::ProfileReport;
using ipu::package::ProfileStepKind;
using namespace ipu::profile;

// Gives the 32-bit counter value that lies the given number of cycles before zero. wrap_before(16)
// is 2^32-16 = 4294967280. A sample that starts there and ends at 0x10 lasts 32 cycles.
constexpr std::uint32_t wrap_before(std::uint32_t cycles) { return static_cast<std::uint32_t>(0u - cycles); }

// One sample as a test writes it. The defaults are a compute step named "op" with an empty kernel
// and no metadata.
struct S {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    std::string_view operation = "op";
    ProfileStepKind kind = ProfileStepKind::Compute;
    std::string_view kernel;
    std::vector<ProfileMetadata> metadata;
};

// A compute step without metadata.
S c(std::uint32_t start, std::uint32_t end, std::uint32_t phase, std::uint32_t epoch, std::string_view operation,
    std::string_view kernel) {
    return {start, end, phase, epoch, operation, ProfileStepKind::Compute, kernel, {}};
}

// Each pair holds a physical tile id and its samples in order. Texts and metadata are stored
// through the report's own tables. The clock defaults to 1 GHz.
ProfileReport profile(const std::vector<std::pair<std::uint32_t, std::vector<S>>>& tiles,
                      std::uint64_t clock_hz = 1'000'000'000) {
    ProfileReport report;
    report.clock_hz = clock_hz;
    for (const auto& [tile, samples] : tiles) {
        auto& entry = report.tiles.emplace_back();
        entry.physical_tile = tile;
        for (const auto& s : samples) {
            CycleSample sample;
            sample.start_cycle = s.start;
            sample.end_cycle = s.end;
            sample.step.phase = s.phase;
            sample.step.epoch = s.epoch;
            sample.step.operation = report.text(s.operation);
            sample.step.kind = s.kind;
            sample.step.kernel = report.text(s.kernel);
            sample.step.metadata = report.metadata(s.metadata);
            entry.samples.push_back(sample);
        }
    }
    return report;
}

// Offsets (tile 7, base 1000): [0,100) [100,150) [150,400) [2^32-100, 2^32-50).
// Offsets (tile 3, base 2^32-16): [0,32) [32,32) [32,112). Tile 9 is empty.
ProfileReport fixture() {
    using K = ProfileStepKind;
    // Tile 7's last sample starts at 900, before its first sample's 1000, so its offset wraps.
    // Tile 3's first sample crosses the counter's wrap point.
    return profile({
        {7,
         {{1000, 1100, 3, 0, "matmul", K::Compute, "mm", {{"layer", "1"}}},
          {1100, 1150, 3, 0, "matmul.exchange", K::Exchange, "", {}},
          {1150, 1400, 3, 1, "matmul", K::Compute, "mm", {{"layer", "2"}, {"hot", ""}}},
          {900, 950, 4, 0, "sync", K::Synchronization, "", {}}}},
        {3,
         {{wrap_before(16), 0x10, 3, 0, "matmul", K::Compute, "mm", {{"layer", "1"}}},
          {0x10, 0x10, 3, 0, "idle", K::Idle, "", {}},
          {0x10, 0x60, 3, 1, "matmul", K::Compute, "(no kernel)", {{"layer", "1"}}}}},
        {9, {}},
    });
}

// Small profiles for the interval, tie and order rules.
ProfileReport touching() {
    // The second interval starts exactly where the first ends.
    return profile({{1, {c(0, 10, 1, 0, "a", "k"), c(10, 20, 1, 0, "b", "k")}}});
}
ProfileReport nested() {
    return profile({{1, {c(0, 10, 1, 0, "a", "k"), c(5, 8, 1, 0, "b", "k")}}});
}
ProfileReport touching_epochs() {
    // These are the same shapes as touching and nested, but in two epochs, so each (phase, epoch)
    // forms its own union.
    return profile({{1, {c(0, 10, 1, 0, "a", "k"), c(10, 20, 1, 1, "b", "k")}}});
}
ProfileReport nested_epochs() {
    return profile({{1, {c(0, 10, 1, 0, "a", "k"), c(5, 8, 1, 1, "b", "k")}}});
}
ProfileReport equal_groups() {
    // Two groups with identical figures that differ only in kernel name, "b" on tile 1 and "a" on
    // tile 2.
    return profile({{1, {c(0, 10, 0, 0, "x", "b")}}, {2, {c(0, 10, 0, 0, "x", "a")}}});
}
ProfileReport sample_ties() {
    // Tile 2 appears in three entries, each with its own base, so "first", "second" and t2a all
    // sit at offset 0. Among the 10-cycle samples, "first" and "second" come before t2b (offset 5)
    // and t2c (offset 15), and t5 loses on tile number.
    return profile({
        {5, {c(0, 10, 0, 0, "t5", "k")}},
        {2, {c(0, 5, 0, 0, "t2a", "k"), c(5, 15, 0, 0, "t2b", "k"), c(15, 25, 0, 0, "t2c", "k")}},
        {2, {c(0, 10, 0, 0, "first", "k")}},
        {2, {c(0, 10, 0, 0, "second", "k")}},
    });
}
// Names that repeat within one step's metadata, with different values.
ProfileReport repeated_names() {
    using K = ProfileStepKind;
    return profile({{1,
                     {{0, 10, 0, 0, "a", K::Compute, "k", {{"layer", "1"}, {"layer", "2"}}},
                      {10, 30, 0, 0, "b", K::Compute, "k", {{"other", "x"}, {"layer", "2"}, {"layer", "3"}}}}}});
}
// The durations 1 to 10 are shuffled and laid end to end, 55 cycles in all, so the percentiles
// must come from sorting.
ProfileReport percentiles() {
    std::vector<S> samples;
    std::uint32_t at = 0;
    for (std::uint32_t d : {7u, 3u, 10u, 1u, 9u, 2u, 8u, 4u, 6u, 5u}) {
        samples.push_back(c(at, at + d, 0, 0, "op", "k"));
        at += d;
    }
    return profile({{0, samples}});
}

// The figures are listed in a fixed order: name, samples, tiles, phases, phase cycles, work
// cycles, p50, p95, maximum, first offset and last offset.
std::string group_line(const GroupSummary& g) {
    return fmt::format("{} {} {} {} {} {} {} {} {} {} {}", g.name, g.sample_count, g.tile_count, g.phase_count,
                       g.phase_cycles, g.work_cycles, g.p50_cycles, g.p95_cycles, g.maximum_cycles, g.first_offset,
                       g.last_offset);
}

std::string sample_line(const SampleRecord& s) {
    return fmt::format("{} {} {} {}/{} {} {} {}", s.physical_tile, s.offset, s.duration, s.phase, s.epoch, s.kind,
                       s.kernel, s.operation);
}

// Each case builds its profile with make, edits a default Query with adjust, and lists the
// expected matched count, group lines and sample lines.
struct QueryCase {
    std::string name;
    std::function<ProfileReport()> make;
    std::function<void(Query&)> adjust;
    std::size_t matched;
    std::vector<std::string> groups;   // group_line of each group, in order
    std::vector<std::string> samples;  // sample_line of each sample, in order
};

// This group covers the exchange at [100,150) and the idle at [32,32) in 3/0, the sync in 4/0, and
// the literal kernel at [32,112) in 3/1. That is 2 tiles and 3 phases, with 50+50+80 = 180 cycles.
// The sorted durations are 0,50,50,80, so p50 is index 3*50/100=1, giving 50, and p95 is index 2,
// also 50.
const std::string no_kernel_group = "(no kernel) 4 2 3 180 180 50 50 80 32 4294967246";
// Tile 7's [0,100) and tile 3's [0,32), both in 3/0, share offsets across tiles, so their union is
// 100. Adding 3/1's 250 gives 350 phase cycles, while the work is 100+250+32 = 382.
const std::string mm_group = "mm 3 2 2 350 382 100 100 250 0 400";

std::vector<QueryCase> query_cases() {
    return {
        {"default groups by kernel, literal (no kernel) shares the group", fixture, [](Query&) {}, 7,
         {mm_group, no_kernel_group}, {}},
        {"by kind, equal phase cycles ordered by first offset", fixture, [](Query& q) { q.group_by = GroupBy::Kind; }, 7,
         {"compute 4 2 2 430 462 80 100 250 0 400", "exchange 1 1 1 50 50 50 50 50 100 150",
          "synchronization 1 1 1 50 50 50 50 50 4294967196 4294967246", "idle 1 1 1 0 0 0 0 0 32 32"},
         {}},
        {"by operation sorted by name",
         fixture,
         [](Query& q) {
             // Operation names differ where kernels repeat, so "matmul" and "matmul.exchange" are
             // separate groups.
             q.group_by = GroupBy::Operation;
             q.sort_by = SortBy::Name;
         },
         7,
         {"idle 1 1 1 0 0 0 0 0 32 32", "matmul 4 2 2 430 462 80 100 250 0 400",
          "matmul.exchange 1 1 1 50 50 50 50 50 100 150", "sync 1 1 1 50 50 50 50 50 4294967196 4294967246"},
         {}},
        {"by phase", fixture, [](Query& q) { q.group_by = GroupBy::Phase; }, 7,
         {"phase 3/1 2 2 1 330 330 80 80 250 32 400", "phase 3/0 4 2 1 150 182 32 50 100 0 150",
          "phase 4/0 1 1 1 50 50 50 50 50 4294967196 4294967246"},
         {}},
        {"by tile sorted by samples, empty tile makes no group",
         fixture,
         [](Query& q) {
             // Tile 9 has no samples, so no group is made for it. Tile 7's four samples sort
             // before tile 3's three.
             q.group_by = GroupBy::Tile;
             q.sort_by = SortBy::Samples;
         },
         7, {"tile 7 4 1 3 450 450 50 100 250 0 4294967246", "tile 3 3 1 2 112 112 32 32 80 0 112"}, {}},
        {"by metadata value",
         fixture,
         [](Query& q) {
             // Groups are named by each sample's value for the key. Samples without the key fall
             // into "(missing)".
             q.group_by = GroupBy::Metadata;
             q.metadata_key = "layer";
         },
         7,
         {"2 1 1 1 250 250 250 250 250 150 400", "1 3 2 2 180 212 80 80 100 0 112",
          "(missing) 3 2 2 100 100 50 50 50 32 4294967246"},
         {}},
        {"by metadata with an empty value",
         fixture,
         [](Query& q) {
             q.group_by = GroupBy::Metadata;
             // The "hot" entry has an empty value, so its group name is empty, which is why its
             // line starts with a space.
             q.metadata_key = "hot";
             q.sort_by = SortBy::Name;
         },
         7, {" 1 1 1 250 250 250 250 250 150 400", "(missing) 6 2 3 280 312 50 80 100 0 4294967246"}, {}},
        {"by metadata without key finds only empty names, and a key no sample carries",
         fixture, [](Query& q) { q.group_by = GroupBy::Metadata; }, 7,
         {"(missing) 7 2 3 530 562 50 100 250 0 4294967246"}, {}},
        {"by metadata, the first entry of a repeated name decides", repeated_names,
         [](Query& q) {
             // Sample a carries layer 1 then 2 and lands in "1". Sample b carries 2 then 3 and
             // lands in "2".
             q.group_by = GroupBy::Metadata;
             q.metadata_key = "layer";
         },
         2, {"2 1 1 1 20 20 20 20 20 10 30", "1 1 1 1 10 10 10 10 10 0 10"}, {}},
        {"by metadata with a key no sample carries",
         fixture,
         [](Query& q) {
             q.group_by = GroupBy::Metadata;
             q.metadata_key = "absent";
         },
         7, {"(missing) 7 2 3 530 562 50 100 250 0 4294967246"}, {}},
        {"sort by work cycles", fixture, [](Query& q) { q.sort_by = SortBy::WorkCycles; }, 7,
         {mm_group, no_kernel_group}, {}},
        {"sort by maximum cycles", fixture, [](Query& q) { q.sort_by = SortBy::MaximumCycles; }, 7,
         {mm_group, no_kernel_group}, {}},
        {"sort by samples", fixture, [](Query& q) { q.sort_by = SortBy::Samples; }, 7, {no_kernel_group, mm_group}, {}},
        {"sort by name", fixture, [](Query& q) { q.sort_by = SortBy::Name; }, 7, {no_kernel_group, mm_group}, {}},
        {"equal samples and first offset: the name decides", equal_groups, [](Query& q) { q.sort_by = SortBy::Samples; },
         2, {"a 1 1 1 10 10 10 10 10 0 10", "b 1 1 1 10 10 10 10 10 0 10"}, {}},
        {"kind filter", fixture, [](Query& q) { q.kind = StepKind::Compute; }, 4,
         {"mm 3 2 2 350 382 100 100 250 0 400", "(no kernel) 1 1 1 80 80 80 80 80 32 112"}, {}},
        {"empty kernel filter keeps the steps without kernel", fixture, [](Query& q) { q.kernel = ""; }, 3,
         {"(no kernel) 3 2 2 100 100 50 50 50 32 4294967246"}, {}},
        {"kernel filter (no kernel) keeps only the literal name", fixture, [](Query& q) { q.kernel = "(no kernel)"; }, 1,
         {"(no kernel) 1 1 1 80 80 80 80 80 32 112"}, {}},
        {"empty operation text matches all", fixture, [](Query& q) { q.operation_contains = ""; }, 7,
         {mm_group, no_kernel_group}, {}},
        {"operation substring", fixture, [](Query& q) { q.operation_contains = "exch"; }, 1,
         {"(no kernel) 1 1 1 50 50 50 50 50 100 150"}, {}},
        {"operation match is case-sensitive", fixture, [](Query& q) { q.operation_contains = "Matmul"; }, 0, {}, {}},
        {"tile filter", fixture, [](Query& q) { q.tiles = {3, 11}; }, 3,
         {"(no kernel) 2 1 2 80 80 0 0 80 32 112", "mm 1 1 1 32 32 32 32 32 0 32"}, {}},
        {"phase filter ignores the epoch", fixture, [](Query& q) { q.phases = {4}; }, 1,
         {"(no kernel) 1 1 1 50 50 50 50 50 4294967196 4294967246"}, {}},
        {"at an end offset excludes, at a start offset includes",
         fixture,
         [](Query& q) {
             // A sample matches when its [start, end) contains the offset. Tile 7's [0,100) ends
             // at 100 and drops out. [100,150) and tile 3's [32,112) stay.
             q.at_offset = 100;
             q.group_by = GroupBy::Operation;
             q.sort_by = SortBy::Name;
         },
         2, {"matmul 1 1 1 80 80 80 80 80 32 112", "matmul.exchange 1 1 1 50 50 50 50 50 100 150"}, {}},
        {"at the offset of a zero-length sample excludes it",
         fixture,
         [](Query& q) {
             // At 32, tile 3's [0,32) ends and [32,32) is empty, so only [32,112) and tile 7's
             // [0,100) contain it.
             q.at_offset = 32;
             q.group_by = GroupBy::Tile;
             q.sort_by = SortBy::Name;
         },
         2, {"tile 3 1 1 1 80 80 80 80 80 32 112", "tile 7 1 1 1 100 100 100 100 100 0 100"}, {}},
        {"metadata name filter", fixture, [](Query& q) { q.metadata = {{"layer", std::nullopt}}; }, 4,
         {"mm 3 2 2 350 382 100 100 250 0 400", "(no kernel) 1 1 1 80 80 80 80 80 32 112"}, {}},
        {"metadata value filter", fixture, [](Query& q) { q.metadata = {{"layer", "1"}}; }, 3,
         {"mm 2 2 1 100 132 32 32 100 0 100", "(no kernel) 1 1 1 80 80 80 80 80 32 112"}, {}},
        {"every metadata filter must be met", fixture, [](Query& q) { q.metadata = {{"layer", "1"}, {"hot", std::nullopt}}; },
         0, {}, {}},
        {"filters met by different entries", fixture, [](Query& q) { q.metadata = {{"layer", "2"}, {"hot", ""}}; }, 1,
         {"mm 1 1 1 250 250 250 250 250 150 400"}, {}},
        {"an empty filter value needs an empty value", fixture, [](Query& q) { q.metadata = {{"layer", ""}}; }, 0, {},
         {}},
        {"limit cuts the groups", fixture, [](Query& q) { q.limit = 1; }, 7, {mm_group}, {}},
        {"limit 0 leaves no groups but counts every match", fixture, [](Query& q) { q.limit = 0; }, 7, {}, {}},
        {"touching intervals merge", touching, [](Query&) {}, 2, {"k 2 1 1 20 20 10 10 10 0 20"}, {}},
        {"nested intervals", nested, [](Query&) {}, 2, {"k 2 1 1 10 13 3 3 10 0 10"}, {}},
        {"touching intervals in different epochs", touching_epochs, [](Query&) {}, 2, {"k 2 1 2 20 20 10 10 10 0 20"},
         {}},
        {"nested intervals in different epochs", nested_epochs, [](Query&) {}, 2, {"k 2 1 2 13 13 3 3 10 0 10"}, {}},
        {"percentiles of 1 to 10", percentiles, [](Query&) {}, 10, {"k 10 1 1 55 55 5 9 10 0 55"}, {}},
        {"longest samples first",
         fixture,
         [](Query& q) {
             // Limit 0 removes every group, leaving only the five longest sample records.
             q.sample_limit = 5;
             q.limit = 0;
         },
         7, {},
         {"7 150 250 3/1 compute mm matmul", "7 0 100 3/0 compute mm matmul",
          "3 32 80 3/1 compute (no kernel) matmul", "7 100 50 3/0 exchange  matmul.exchange",
          "7 4294967196 50 4/0 synchronization  sync"}},
        {"sample limit above the matches", fixture,
         [](Query& q) {
             // Only the idle sample matches, so a large sample limit still yields one record.
             q.sample_limit = 100;
             q.kind = StepKind::Idle;
         },
         1, {"(no kernel) 1 1 1 0 0 0 0 0 32 32"}, {"3 32 0 3/0 idle  idle"}},
        {"equal durations: lower tile, earlier offset, then profile order", sample_ties,
         [](Query& q) {
             q.sample_limit = 4;
             q.limit = 0;
         },
         6, {},
         {"2 0 10 0/0 compute k first", "2 0 10 0/0 compute k second", "2 5 10 0/0 compute k t2b",
          "2 15 10 0/0 compute k t2c"}},
    };
}

// SCOPED_TRACE tags any failure with the case name, since every case runs inside one test.
TEST(Query, Cases) {
    for (const auto& c : query_cases()) {
        SCOPED_TRACE(c.name);
        const ProfileReport report = c.make();
        Query q;
        c.adjust(q);
        const QueryReport result = query(report, q);
        EXPECT_EQ(result.matched_sample_count, c.matched);
        std::vector<std::string> groups;
        for (const auto& g : result.groups) groups.push_back(group_line(g));
        EXPECT_EQ(groups, c.groups);
        std::vector<std::string> samples;
        for (const auto& s : result.samples) samples.push_back(sample_line(s));
        EXPECT_EQ(samples, c.samples);
    }
}

// Tile 5 matches nothing, yet the tile count, sample count and span still cover the whole report.
TEST(Query, CountsAndSpanIgnoreFilters) {
    const ProfileReport report = fixture();
    Query q;
    q.tiles = {5};
    const QueryReport result = query(report, q);
    EXPECT_EQ(result.tile_count, 3u);
    EXPECT_EQ(result.sample_count, 7u);
    EXPECT_EQ(result.matched_sample_count, 0u);
    // The sample that started before its tile's first sample wraps.
    EXPECT_EQ(result.profile_span_cycles, 4294967246u);
    // 4294967246 cycles at 1 GHz is 4294.967246 ms.
    EXPECT_DOUBLE_EQ(result.profile_span_ms, 4294.967246);
    EXPECT_TRUE(result.groups.empty());

    // With no tiles, every count and the span are zero, and the conversion yields 0.0.
    const QueryReport empty = query(ProfileReport(), Query{});
    EXPECT_EQ(empty.tile_count, 0u);
    EXPECT_EQ(empty.profile_span_cycles, 0u);
    EXPECT_EQ(empty.profile_span_ms, 0.0);
}

TEST(Query, Operations) {
    CycleSample wrapped;
    // The counter runs from 2^32-5 through the wrap to 5, so the modular difference is 10.
    wrapped.start_cycle = wrap_before(5);
    wrapped.end_cycle = 5;
    EXPECT_EQ(duration(wrapped), 10u);

    EXPECT_EQ(union_length(std::vector<Interval>{}), 0u);
    EXPECT_EQ(union_length(std::vector<Interval>{{0, 10}, {10, 20}}), 20u);
    EXPECT_EQ(union_length(std::vector<Interval>{{0, 10}, {5, 8}}), 10u);
    // The intervals arrive unsorted. [0,5) and [4,12) overlap and [10,20) continues the run, so
    // the union is [0,20).
    EXPECT_EQ(union_length(std::vector<Interval>{{10, 20}, {0, 5}, {4, 12}}), 20u);
    // Zero-length intervals add nothing, even where they touch a longer one.
    EXPECT_EQ(union_length(std::vector<Interval>{{0, 3}, {3, 3}, {7, 7}}), 3u);

    std::vector<std::uint32_t> one{42};
    EXPECT_EQ(percentile(one, 50), 42u);
    EXPECT_EQ(percentile(one, 95), 42u);
    // An empty list has no element to pick, and percentile yields 0.
    EXPECT_EQ(percentile(std::span<std::uint32_t>(), 50), 0u);

    // A zero clock gives 0 ms rather than a division by zero.
    EXPECT_EQ(cycles_to_ms(1234, 0), 0.0);
    EXPECT_EQ(cycles_to_ms(1'500'000, 1'000'000'000), 1.5);

    // compare_groups by samples puts more samples first. Equal counts fall back to the earlier
    // first offset, and then to the name, so "b" orders after "a".
    GroupSummary left, right;
    left.name = "b";
    right.name = "a";
    left.sample_count = right.sample_count = 2;
    left.first_offset = right.first_offset = 5;
    EXPECT_EQ(compare_groups(SortBy::Samples, left, right), std::strong_ordering::greater);
    right.first_offset = 6;
    EXPECT_EQ(compare_groups(SortBy::Samples, left, right), std::strong_ordering::less);
    right.sample_count = 3;
    EXPECT_EQ(compare_groups(SortBy::Samples, left, right), std::strong_ordering::greater);
}

// A plain rendering of the rules (a group map keyed by name, every interval
// kept, full sorts) against which the engine's shortcuts are checked on
// seeded random profiles.
QueryReport reference_query(const ProfileReport& report, const Query& q) {
    struct Group {
        GroupKey key;
        std::vector<std::uint32_t> durations;
        std::set<std::uint32_t> tiles;
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<Interval>> phases;
        std::uint64_t work = 0, first = 0, last = 0;
        std::size_t created = 0;
    };
    QueryReport result;
    // Groups are keyed by name alone, so different keys with the same text, such as the empty and
    // the literal "(no kernel)" kernel, merge.
    std::map<std::string, Group> groups;
    // The first element holds ~d, so an ascending sort puts longer durations first. The tile and
    // the offset break ties, and the stable sort keeps profile order after that.
    std::vector<std::tuple<std::uint32_t, std::uint64_t, std::size_t, Candidate>> candidates;
    std::size_t sequence = 0;
    for (const auto& tile : report.tiles) {
        // Offsets count from the tile entry's first sample. The subtraction wraps in 32 bits
        // before widening, so a sample that starts earlier lands near 2^32.
        const std::uint32_t base = tile.samples.empty() ? 0 : tile.samples.front().start_cycle;
        for (const auto& sample : tile.samples) {
            const std::uint32_t d = duration(sample);
            const std::uint64_t start = static_cast<std::uint32_t>(sample.start_cycle - base);
            // The span is taken before filtering, so it covers every sample.
            result.profile_span_cycles = std::max(result.profile_span_cycles, start + d);
            if (matches_query(q, tile.physical_tile, sample, start, d)) {
                ++result.matched_sample_count;
                GroupKey key = group_key(q, tile.physical_tile, sample);
                auto [it, fresh] = groups.try_emplace(key.name);
                Group& g = it->second;
                // Only the first sample of a group sets its key and its creation sequence. The
                // first offset is then lowered by each later sample.
                if (fresh) {
                    g.key = key;
                    g.first = start;
                    g.created = sequence;
                }
                g.durations.push_back(d);
                g.tiles.insert(tile.physical_tile);
                g.phases[{sample.step.phase, sample.step.epoch}].push_back({start, start + d});
                g.work += d;
                g.first = std::min(g.first, start);
                g.last = std::max(g.last, start + d);
                candidates.push_back({~d, start, sequence, Candidate{tile.physical_tile, start, d, &sample}});
            }
            // sequence counts every sample, matched or not. It is reported as sample_count below.
            ++sequence;
        }
    }
    for (auto& [name, g] : groups) {
        std::ranges::sort(g.durations);
        GroupSummary s{.name = name, .dimensions = g.key.dimensions};
        s.sample_count = g.durations.size();
        s.tile_count = g.tiles.size();
        s.phase_count = g.phases.size();
        // Intervals are unioned separately within each (phase, epoch), then summed. Overlap
        // between phases is never removed.
        for (auto& [pe, intervals] : g.phases) s.phase_cycles += union_length(intervals);
        s.phase_ms = cycles_to_ms(s.phase_cycles, report.clock_hz);
        s.work_cycles = g.work;
        // This is work divided by phase cycles. mm_group gives 382/350, about 1.09, and it is 0
        // when no cycles pass.
        s.average_active_tiles = s.phase_cycles == 0 ? 0.0 : double(g.work) / double(s.phase_cycles);
        // A group exists only after a match, so durations is never empty here.
        s.mean_cycles = double(g.work) / double(g.durations.size());
        // The rank is (n-1)*p/100 rounded down. With ten durations, p95 takes index 8, the second
        // largest.
        s.p50_cycles = g.durations[(g.durations.size() - 1) * 50 / 100];
        s.p95_cycles = g.durations[(g.durations.size() - 1) * 95 / 100];
        s.maximum_cycles = g.durations.back();
        s.first_offset = g.first;
        s.last_offset = g.last;
        result.groups.push_back(s);
    }
    // The std::map yields groups in name order. The stable sort by compare_groups keeps that order
    // for any remaining ties.
    std::ranges::stable_sort(result.groups, [&](const auto& a, const auto& b) { return compare_groups(q.sort_by, a, b) < 0; });
    // An unset limit keeps every group. Limit 0 empties the list, but the matched count stays.
    if (q.limit && *q.limit < result.groups.size()) result.groups.resize(*q.limit);
    std::ranges::stable_sort(candidates, [](const auto& a, const auto& b) {
        return std::tuple(std::get<0>(a), std::get<3>(a).tile, std::get<1>(a)) <
               std::tuple(std::get<0>(b), std::get<3>(b).tile, std::get<1>(b));
    });
    for (std::size_t i = 0; i < candidates.size() && i < q.sample_limit; ++i) {
        result.samples.push_back(sample_record(std::get<3>(candidates[i])));
    }
    result.clock_hz = report.clock_hz;
    result.tile_count = report.tiles.size();
    result.sample_count = sequence;
    result.profile_span_ms = cycles_to_ms(result.profile_span_cycles, report.clock_hz);
    result.at_offset = q.at_offset;
    return result;
}

TEST(Query, AgreesWithAPlainRenderingOnRandomProfiles) {
    std::mt19937 random(20240611);
    // Draws uniformly from 0 to n-1, all from one seeded engine, so each run repeats the same
    // profiles.
    auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random); };
    const std::vector<std::string_view> kernels = {"", "(no kernel)", "k0", "k1"};
    // The values include "(missing)" and the empty string, so they collide with the name given to
    // samples without the key.
    const std::vector<std::string_view> values = {"a", "b", "(missing)", ""};
    for (int round = 0; round < 66; ++round) {
        // The last rounds are long enough for the interval lists of large
        // profiles, whose ordering takes another road than short lists.
        const bool long_round = round >= 60;
        std::vector<std::pair<std::uint32_t, std::vector<S>>> tiles;
        for (std::uint32_t t = 0, count = 1 + pick(5); t < count; ++t) {
            std::vector<S> samples;
            // Tiles start up to 2000 cycles before zero, so their counters wrap.
            std::uint32_t at = wrap_before(pick(3) * 1000);
            for (std::uint32_t i = 0, n = long_round ? 400 + pick(400) : pick(40); i < n; ++i) {
                S s;
                // Starts jump back now and then, so intervals arrive out of order.
                at += pick(4) == 0 ? wrap_before(pick(50)) : pick(30);
                s.start = at;
                // The duration is the product of two small draws, so about half the samples come
                // out with zero length.
                s.end = at + pick(3) * pick(25);
                // Long rounds keep one phase and epoch, so a single interval list grows long.
                s.phase = long_round ? 0 : pick(3);
                s.epoch = long_round ? 0 : pick(2);
                s.kind = static_cast<ProfileStepKind>(pick(4));
                s.kernel = kernels[pick(4)];
                // Operations draw from the kernel names, so operation and kernel groups share
                // names.
                s.operation = kernels[pick(4)];
                if (pick(2)) s.metadata.push_back({"m", values[pick(4)]});
                // Entries with an empty name are what grouping by metadata without a key finds.
                if (pick(3) == 0) s.metadata.push_back({"", "e"});
                samples.push_back(s);
            }
            // Tile ids repeat across entries, each with its own base.
            tiles.push_back({pick(4), samples});
        }
        // The clock is either 0 or 1 MHz, so both branches of the millisecond conversion run.
        const ProfileReport report = profile(tiles, pick(2) * 1'000'000);
        Query q;
        q.group_by = static_cast<GroupBy>(pick(6));
        q.sort_by = static_cast<SortBy>(pick(5));
        if (pick(2)) q.metadata_key = "m";
        if (pick(4) == 0) q.kind = static_cast<StepKind>(pick(4));
        if (pick(4) == 0) q.at_offset = pick(200);
        if (pick(4) == 0) q.metadata = {{"m", std::nullopt}};
        if (pick(3) == 0) q.limit = pick(4);
        q.sample_limit = pick(12);
        SCOPED_TRACE(round);
        // The whole report is compared, including figures, group order and sample records.
        EXPECT_EQ(query(report, q), reference_query(report, q));
    }
}

TEST(ReportDocument, PrettyWithEveryKeyInDeclarationOrder) {
    const ProfileReport report = profile({{4,
                                           {{100, 130, 3, 0, "op \"x\"", ProfileStepKind::Exchange, "", {{"k", "v"}}},
                                            {130, 140, 3, 0, "op", ProfileStepKind::Compute, "kern", {}}}}},
                                         0);
    Query q;
    q.group_by = GroupBy::Phase;
    // Only the 30-cycle exchange sample is listed. The durations are 10 and 30, so both
    // percentiles take index 0, which holds 10.
    q.sample_limit = 1;
    EXPECT_EQ(report_document(query(report, q)), R"({
  "clockHz": 0,
  "tileCount": 1,
  "sampleCount": 2,
  "matchedSampleCount": 2,
  "profileSpanCycles": 40,
  "profileSpanMs": 0.0,
  "atOffset": null,
  "groups": [
    {
      "name": "phase 3/0",
      "dimensions": {
        "epoch": "0",
        "phase": "3"
      },
      "sampleCount": 2,
      "tileCount": 1,
      "phaseCount": 1,
      "phaseCycles": 40,
      "phaseMs": 0.0,
      "workCycles": 40,
      "averageActiveTiles": 1.0,
      "meanCycles": 20.0,
      "p50Cycles": 10,
      "p95Cycles": 10,
      "maximumCycles": 30,
      "firstOffset": 0,
      "lastOffset": 40
    }
  ],
  "samples": [
    {
      "physicalTile": 4,
      "offset": 0,
      "duration": 30,
      "phase": 3,
      "epoch": 0,
      "kind": "exchange",
      "operation": "op \"x\"",
      "kernel": "",
      "metadata": [
        {
          "name": "k",
          "value": "v"
        }
      ]
    }
  ]
})");
}

TEST(ReportDocument, FiguresEmptyListsAndOffsets) {
    const ProfileReport report = profile({{1, {c(0, 3, 0, 0, "op", "k"),
                                               c(3, 4, 0, 1, "op", "k")}}},
                                         3'000'000'000);
    Query q;
    // Only [0,3) contains offset 0. By default no sample records are listed.
    q.at_offset = 0;
    Json document = query(report, q);
    EXPECT_EQ(json_text(document["atOffset"]), "0");
    EXPECT_EQ(json_text(document["samples"]), "[]");
    // Four cycles at 3 GHz is 4/3e6 ms, which prints in exponent form.
    EXPECT_EQ(json_text(document["profileSpanMs"]), "1.3333333333333334e-06");
    EXPECT_EQ(json_text(document["groups"][0]["dimensions"]), "{}");
    EXPECT_EQ(json_text(document["groups"][0]["meanCycles"]), "3.0");

    q.kind = StepKind::Idle;
    // No sample is idle, so the groups list is empty.
    EXPECT_EQ(json_text(Json(query(report, q))["groups"]), "[]");

    const std::vector<MetadataEntry> metadata{{"k", "v"}, {"t\tab", "\x01"}};
    EXPECT_EQ(metadata_document(metadata), R"([{"name":"k","value":"v"},{"name":"t\tab","value":"\u0001"}])");
    EXPECT_EQ(metadata_document({}), "[]");

    q = Query();
    q.group_by = GroupBy::Metadata;
    q.metadata_key = "key";
    EXPECT_EQ(json_text(Json(query(report, q))["groups"][0]["dimensions"]),
              R"x({"metadataKey":"key","metadataValue":"(missing)"})x");
    q = Query();
    q.group_by = GroupBy::Tile;
    EXPECT_EQ(json_text(Json(query(report, q))["groups"][0]["dimensions"]), R"({"physicalTile":"1"})");
}

// The line of a pretty document that holds a key, without indentation.
std::string line_of(const std::string& document, std::string_view key) {
    // The key is searched with its quotes and ": ", so it cannot match inside a longer key. The
    // first occurrence wins.
    const std::string quoted = fmt::format("\"{}\": ", key);
    const std::size_t at = document.find(quoted);
    if (at == std::string::npos) return "(missing)";
    // The result runs to the end of the line and keeps any trailing comma.
    return document.substr(at, document.find('\n', at) - at);
}

TEST(ReportDocument, FiguresAreTheShortestTextThatReadsBack) {
    // 23,997 cycles at 1.33 GHz and 372 cycles over 85 samples are values
    // where a general-purpose printer gives one digit too many.
    const std::string span =
        report_document(query(profile({{0, {c(0, 23'997, 0, 0, "op", "k")}}}, 1'330'000'000), Query()));
    EXPECT_EQ(line_of(span, "profileSpanMs"), "\"profileSpanMs\": 0.01804285714285714,");
    EXPECT_EQ(line_of(span, "phaseMs"), "\"phaseMs\": 0.01804285714285714,");

    std::vector<S> samples;
    std::uint32_t at = 0;
    for (int i = 0; i < 85; ++i) {
        // Thirty-two samples of 5 and fifty-three of 4 make 372 cycles.
        const std::uint32_t duration = i < 32 ? 5 : 4;
        samples.push_back(c(at, at + duration, 0, 0, "op", "k"));
        at += duration;
    }
    const std::string mean = report_document(query(profile({{0, samples}}, 0), Query()));
    EXPECT_EQ(line_of(mean, "meanCycles"), "\"meanCycles\": 4.376470588235295,");
    // One tile works without gaps, so work equals phase cycles.
    EXPECT_EQ(line_of(mean, "averageActiveTiles"), "\"averageActiveTiles\": 1.0,");
    EXPECT_EQ(line_of(mean, "profileSpanMs"), "\"profileSpanMs\": 0.0,");
    EXPECT_EQ(line_of(mean, "phaseMs"), "\"phaseMs\": 0.0,");

    EXPECT_EQ(json_text(Json(0.0)), "0.0");
    // Negative zero keeps its sign and gains ".0".
    EXPECT_EQ(json_text(Json(-0.0)), "-0.0");
    // The exponent marks the text as a float, so no ".0" is added.
    EXPECT_EQ(json_text(Json(1e16)), "1e+16");
    EXPECT_EQ(json_text(Json::array({2.5, 3.0}), 2), "[\n  2.5,\n  3.0\n]");

    // Without doubles the text is nlohmann's own, pretty and compact.
    const Json other = Json::parse(R"({"a":[{},[],null,true,-7,18446744073709551615],"b\"\u0001ü":{"c":"\t"}})");
    // The tree holds no doubles, so every indent, including -1 and 0, must equal dump().
    for (const int indent : {-1, 0, 2, 4}) EXPECT_EQ(json_text(other, indent), other.dump(indent));
}

TEST(ReportDocument, RandomDoublesReadBackExactly) {
    std::mt19937_64 random(20240917);
    for (int i = 0; i < 200'000; ++i) {
        double value = 0;
        if (i % 2 == 0) {
            // Any finite bit pattern.
            const std::uint64_t bits = random();
            std::memcpy(&value, &bits, sizeof value);
            // Infinities and NaN are written as null, so they are skipped.
            if (!std::isfinite(value)) continue;
        } else {
            // Quotients of counts, the shape of every figure of the report.
            value = static_cast<double>(random() % 100'000'000) / static_cast<double>(1 + random() % 2'000'000'000);
        }
        const std::string text = json_text(Json(value));
        std::string expected = fmt::format("{}", value);
        // Only the lowercase exponent is checked, since fmt's shortest form writes 'e'.
        if (expected.find_first_of(".e") == std::string::npos) expected += ".0";
        ASSERT_EQ(text, expected);
        // Both strtod and nlohmann's parser must recover the exact double.
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
        ASSERT_EQ(Json::parse(text).get<double>(), value) << text;
    }
}

}  // namespace
