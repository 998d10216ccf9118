#pragma once
// The profile query engine: which samples of a cycle profile match a set of
// filters, how they fall into groups along one dimension, how much time each
// group takes, and which matching samples are the longest. One pure function
// over a borrowed profile; it cannot fail.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/package/compact_profile.hpp"
#include "ipu/package/profile.hpp"
#include "ipu/profile/metadata_filter.hpp"

namespace ipu::profile {

enum class GroupBy : std::uint8_t { Kind = 0, Kernel = 1, Operation = 2, Phase = 3, Tile = 4, Metadata = 5 };

enum class SortBy : std::uint8_t { PhaseCycles = 0, WorkCycles = 1, MaximumCycles = 2, Samples = 3, Name = 4 };

// The engine's own kind, value for value the profile's step kind.
enum class StepKind : std::uint8_t { Exchange = 0, Compute = 1, Synchronization = 2, Idle = 3 };

struct Query {
    GroupBy group_by = GroupBy::Kernel;
    SortBy sort_by = SortBy::PhaseCycles;
    std::optional<StepKind> kind;
    std::optional<std::string> kernel;              // exact; "" keeps the steps without kernel
    std::optional<std::string> operation_contains;  // byte-wise substring
    std::set<std::uint32_t> tiles;                  // physical tiles; empty keeps all
    std::set<std::uint32_t> phases;                 // empty keeps all
    std::vector<MetadataFilter> metadata;           // every filter must be met
    std::optional<std::string> metadata_key;        // for GroupBy::Metadata; absent means ""
    std::optional<std::uint64_t> at_offset;         // keep samples running at this offset
    std::optional<std::size_t> limit;               // most groups reported
    std::size_t sample_limit = 0;                   // most samples reported; 0 reports none
};

struct MetadataEntry {
    std::string name;
    std::string value;

    bool operator==(const MetadataEntry&) const = default;
};

struct GroupSummary {
    std::string name;
    std::map<std::string, std::string> dimensions;
    std::size_t sample_count = 0;
    std::size_t tile_count = 0;
    std::size_t phase_count = 0;     // distinct (phase, epoch) pairs
    std::uint64_t phase_cycles = 0;  // per (phase, epoch), the union of the sample intervals
    double phase_ms = 0.0;
    std::uint64_t work_cycles = 0;   // sum of the durations
    double average_active_tiles = 0.0;
    double mean_cycles = 0.0;
    std::uint32_t p50_cycles = 0;
    std::uint32_t p95_cycles = 0;
    std::uint32_t maximum_cycles = 0;
    std::uint64_t first_offset = 0;  // smallest start offset
    std::uint64_t last_offset = 0;   // largest end offset

    bool operator==(const GroupSummary&) const = default;
};

struct SampleRecord {
    std::uint32_t physical_tile = 0;
    std::uint64_t offset = 0;  // start offset
    std::uint32_t duration = 0;
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    std::string kind;
    std::string operation;
    std::string kernel;
    std::vector<MetadataEntry> metadata;

    bool operator==(const SampleRecord&) const = default;
};

struct QueryReport {
    std::uint64_t clock_hz = 0;
    std::size_t tile_count = 0;
    std::size_t sample_count = 0;
    std::size_t matched_sample_count = 0;
    std::uint64_t profile_span_cycles = 0;  // all samples, filters ignored
    double profile_span_ms = 0.0;
    std::optional<std::uint64_t> at_offset;
    std::vector<GroupSummary> groups;
    std::vector<SampleRecord> samples;

    bool operator==(const QueryReport&) const = default;
};

QueryReport query(const package::CompactProfile& profile, const Query& query);
// The same over a plain report, which is made compact first.
QueryReport query(const package::ProfileReport& report, const Query& query);

// The operations `query` is made of.

// A half-open interval of cycle offsets.
struct Interval {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    auto operator<=>(const Interval&) const = default;
};

struct GroupKey {
    std::string name;
    std::map<std::string, std::string> dimensions;
};

// A matching sample kept for the sample list.
struct Candidate {
    std::uint32_t tile = 0;
    std::uint64_t offset = 0;
    std::uint32_t duration = 0;
    const package::CycleSample* sample = nullptr;
};

// End minus start, modulo 2^32.
std::uint32_t duration(const package::CycleSample& sample);
StepKind kind_of(const package::CycleSample& sample);
std::string_view kind_name(const package::CycleSample& sample);
std::string_view kind_name(StepKind kind);
bool matches_query(const Query& query, std::uint32_t physical_tile, const package::CycleSample& sample,
                   std::uint64_t start_offset, std::uint32_t duration);
GroupKey group_key(const Query& query, std::uint32_t physical_tile, const package::CycleSample& sample);
// Length of the union of half-open intervals; touching intervals merge.
std::uint64_t union_length(std::span<const Interval> intervals);
// The element at index ((n - 1) * percentage) / 100 of the durations in
// ascending order (0 when empty). The durations need not be sorted: they are
// reordered, and the result is what the sorted list holds at that index.
std::uint32_t percentile(std::span<std::uint32_t> durations, unsigned percentage);
double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz);
// Total order of groups: the sort order's key, then first offset, then name.
std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& left, const GroupSummary& right);
SampleRecord sample_record(const Candidate& candidate);

}  // namespace ipu::profile
