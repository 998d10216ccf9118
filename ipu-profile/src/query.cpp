#include "ipu/profile/query.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace ipu::profile {

using package::CompactProfile;
using package::CompactSample;
using package::CycleSample;
using package::ProfileMetadata;
using package::ProfileReport;
using package::ProfileStep;
using package::StepId;

namespace {

constexpr std::string_view no_kernel_name = "(no kernel)";
constexpr std::string_view missing_metadata_name = "(missing)";

// The metadata name grouped on: no key finds only entries with empty names.
std::string_view grouping_key(const Query& query) {
    return query.metadata_key ? std::string_view(*query.metadata_key) : std::string_view();
}

const ProfileMetadata* first_entry_named(std::span<const ProfileMetadata> metadata, std::string_view name) {
    for (const auto& entry : metadata) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

std::uint64_t phase_epoch(std::uint32_t phase, std::uint32_t epoch) { return (std::uint64_t{phase} << 32) | epoch; }

// The filters that depend on the step alone.
bool step_matches(const Query& query, const ProfileStep& step) {
    if (query.kind && *query.kind != static_cast<StepKind>(step.kind)) return false;
    if (query.kernel && *query.kernel != step.kernel) return false;
    if (query.operation_contains && step.operation.find(*query.operation_contains) == std::string_view::npos) {
        return false;
    }
    if (!query.phases.empty() && !query.phases.contains(step.phase)) return false;
    for (const auto& filter : query.metadata) {
        const bool met = std::ranges::any_of(step.metadata, [&](const ProfileMetadata& entry) {
            return entry.name == filter.name && (!filter.value || entry.value == *filter.value);
        });
        if (!met) return false;
    }
    return true;
}

bool tile_matches(const Query& query, std::uint32_t physical_tile) {
    return query.tiles.empty() || query.tiles.contains(physical_tile);
}

// A sample of duration 0 runs at no offset.
bool runs_at(const Query& query, std::uint64_t start_offset, std::uint32_t duration) {
    return !query.at_offset || (start_offset <= *query.at_offset && *query.at_offset < start_offset + duration);
}

// Length of the union of intervals sorted by start: touching ones merge.
template <class Sorted, class ToInterval>
std::uint64_t covered_length(const Sorted& sorted, ToInterval to_interval) {
    if (sorted.empty()) return 0;
    std::uint64_t total = 0;
    Interval run = to_interval(sorted.front());
    for (const auto& item : sorted) {
        const Interval next = to_interval(item);
        if (next.start <= run.end) {
            run.end = std::max(run.end, next.end);
        } else {
            total += run.end - run.start;
            run = next;
        }
    }
    return total + (run.end - run.start);
}

// The intervals of one group in one (phase, epoch). A start offset is below
// 2^32, so an interval fits one word: the start in the high half, the length
// in the low half. Ordering the words orders the intervals by start and then
// end, and sorting words is much cheaper than sorting pairs.
class IntervalList {
public:
    // Runs once per matching sample: what most samples need is inline.
    [[gnu::always_inline]] void append(std::uint64_t start, std::uint64_t length) {
        // A zero-length interval adds nothing to a union of half-open
        // intervals, and neither does one inside a run already folded (there
        // is one only once something was appended).
        if (run_start_ <= start && start + length <= run_end_) return;
        touched_ = true;
        if (length != 0) add(start, length);
    }

private:
    [[gnu::noinline]] void add(std::uint64_t start, std::uint64_t length) {
        const std::uint64_t end = start + length;
        if (folded_ != 0 && inside_run(start, end)) return;
        // An interval that overlaps or touches the last one is folded into
        // it: the union is unchanged and the list stays short when samples
        // line up.
        if (words_.size() > folded_) {
            const Interval last = unpack(words_.back());
            if (start <= last.end && last.start <= end) {
                const std::uint64_t merged_start = std::min(last.start, start);
                const std::uint64_t merged_length = std::max(last.end, end) - merged_start;
                if (merged_length <= length_mask) {
                    words_.back() = (merged_start << 32) | merged_length;
                    return;
                }
            }
        }
        words_.push_back((start << 32) | length);
        if (words_.size() - folded_ >= std::max(first_fold, folded_)) fold();
    }

public:
    void absorb(const IntervalList& other) {
        words_.insert(words_.end(), other.words_.begin(), other.words_.end());
        folded_ = 0;
        run_start_ = 1;
        run_end_ = 0;
        touched_ = touched_ || other.touched_;
    }

    // Whether any interval was appended, even one that added nothing.
    bool touched() const { return touched_; }

    std::uint64_t union_length() && {
        sort_by_start(words_);
        return covered_length(words_, unpack);
    }

private:
    static constexpr std::uint64_t length_mask = 0xffffffffu;
    // Small, because only folded runs drop samples: until the first fold
    // every interval of the group's phase is kept (about a hundred tiles'
    // worth at 1024, kilobytes per list that every tile then walks past),
    // and an interval that widens a run only in the unfolded tail is kept
    // again for every later tile that widens it alike.
    static constexpr std::size_t first_fold = 64;

    // Whether [start, end) lies inside one folded run. The samples of a tile
    // come in order of time, so the run that holds an interval is usually
    // the one that held the previous interval (checked by the caller, from
    // the copy of its bounds) or one a few runs later: the search walks
    // forward from there, and starts afresh by bisection when the interval
    // lies before it (a new tile) or far beyond.
    bool inside_run(std::uint64_t start, std::uint64_t end) {
        const auto runs = std::span(words_).first(folded_);
        const auto start_of = [&](std::size_t index) { return runs[index] >> 32; };
        std::size_t steps = 0;
        if (cursor_ < runs.size() && start_of(cursor_) <= start) {
            while (cursor_ + 1 < runs.size() && start_of(cursor_ + 1) <= start && steps < 8) {
                ++cursor_;
                ++steps;
            }
        }
        if (cursor_ >= runs.size() || start_of(cursor_) > start || steps == 8) {
            const auto after = std::ranges::upper_bound(runs, (start << 32) | length_mask);
            if (after == runs.begin()) return false;
            cursor_ = static_cast<std::size_t>(after - runs.begin()) - 1;
        }
        const Interval run = unpack(runs[cursor_]);
        run_start_ = run.start;
        run_end_ = run.end;
        return end <= run.end;
    }

    // Once enough intervals have been appended the list is sorted and its
    // overlapping intervals are merged in place into runs, which leaves the
    // union as it was. Tiles run a phase at about the same offsets, so most
    // samples of a group then fall inside a run and are dropped at once: the
    // list stays a few runs long instead of one word per sample. A list whose
    // runs do not shrink waits until it has doubled. A run that would grow
    // past the length field is closed and the next one starts where it
    // overlaps, which the union allows.
    void fold() {
        sort_by_start(words_);
        std::size_t kept = 0;
        Interval run = unpack(words_.front());
        for (std::size_t i = 1; i < words_.size(); ++i) {
            const Interval next = unpack(words_[i]);
            if (next.start <= run.end && std::max(run.end, next.end) - run.start <= length_mask) {
                run.end = std::max(run.end, next.end);
            } else {
                words_[kept++] = (run.start << 32) | (run.end - run.start);
                run = next;
            }
        }
        words_[kept++] = (run.start << 32) | (run.end - run.start);
        words_.resize(kept);
        folded_ = kept;
        cursor_ = 0;
        run_start_ = 1;
        run_end_ = 0;
    }

    // The sweep needs the intervals by start only (among equal starts any
    // order gives the same union), so the words are ordered by their high
    // half with a byte-wise radix sort: linear, where a comparison sort of
    // the millions of intervals of a large profile dominates the query.
    // Bytes in which all starts agree are skipped, so the usual narrow range
    // of offsets within one phase costs two or three passes.
    static void sort_by_start(std::vector<std::uint64_t>& words) {
        if (words.size() < 64) {
            std::ranges::sort(words);
            return;
        }
        std::vector<std::uint64_t> scratch(words.size());
        for (unsigned shift = 32; shift < 64; shift += 8) {
            std::array<std::size_t, 257> offsets{};
            for (const std::uint64_t word : words) ++offsets[((word >> shift) & 0xff) + 1];
            if (std::ranges::find(offsets, words.size()) != offsets.end()) continue;
            for (std::size_t digit = 1; digit < offsets.size(); ++digit) offsets[digit] += offsets[digit - 1];
            for (const std::uint64_t word : words) scratch[offsets[(word >> shift) & 0xff]++] = word;
            words.swap(scratch);
        }
    }

    static Interval unpack(std::uint64_t word) {
        const std::uint64_t start = word >> 32;
        return {start, start + (word & length_mask)};
    }

    std::vector<std::uint64_t> words_;
    std::size_t folded_ = 0;  // the first words, sorted disjoint runs
    std::size_t cursor_ = 0;  // the folded run that held the last interval looked up
    std::uint64_t run_start_ = 1;  // and its bounds (none while start exceeds end)
    std::uint64_t run_end_ = 0;
    bool touched_ = false;
};

std::size_t percentile_index(std::size_t count, unsigned percentage) {
    return (count - 1) * std::size_t{percentage} / 100;
}

// The durations of one group, for its count, percentiles and maximum. A
// large group counts its durations below 2^16 cycles (nearly every step) per
// value, in a fixed table no larger than the list it replaces; the others,
// and all of a smaller group's, are kept in a list.
class Durations {
public:
    [[gnu::always_inline]] void add(std::uint32_t duration) {
        if (duration < counted_values && !counts_.empty()) {
            ++counts_[duration];
            return;
        }
        list(duration);
    }

    void absorb(Durations&& other) {
        if (!other.counts_.empty()) {
            if (counts_.empty()) start_counting();
            for (std::uint32_t value = 0; value < counted_values; ++value) counts_[value] += other.counts_[value];
        }
        for (const std::uint32_t duration : other.listed_) add(duration);
    }

    // Brings the count up to date after adding: what follows reads it.
    void close() {
        counted_ = 0;
        for (const std::size_t count : counts_) counted_ += count;
    }

    std::size_t size() const { return counted_ + listed_.size(); }

    std::uint32_t maximum() const {
        if (!listed_.empty()) {
            // Listed durations exceed every counted one once counting started.
            const std::uint32_t listed = *std::ranges::max_element(listed_);
            if (counts_.empty() || listed >= counted_values) return listed;
        }
        for (std::uint32_t value = counted_values; value > 0; --value) {
            if (counts_[value - 1] != 0) return value - 1;
        }
        return 0;
    }

    // The duration at `rank` in ascending order.
    std::uint32_t at_rank(std::size_t rank) {
        if (rank < counted_) {
            std::uint32_t value = 0;
            for (; rank >= counts_[value]; ++value) rank -= counts_[value];
            return value;
        }
        // Once counting has started, every listed duration exceeds every
        // counted one.
        rank -= counted_;
        std::ranges::nth_element(listed_, listed_.begin() + static_cast<std::ptrdiff_t>(rank));
        return listed_[rank];
    }

private:
    static constexpr std::uint32_t counted_values = std::uint32_t{1} << 16;
    static constexpr std::size_t count_from = std::size_t{1} << 18;

    [[gnu::noinline]] void list(std::uint32_t duration) {
        listed_.push_back(duration);
        if (counts_.empty() && listed_.size() >= count_from) start_counting();
    }

    void start_counting() {
        counts_.assign(counted_values, 0);
        std::erase_if(listed_, [&](std::uint32_t duration) {
            if (duration >= counted_values) return false;
            ++counts_[duration];
            return true;
        });
    }

    std::vector<std::uint32_t> listed_;
    std::vector<std::size_t> counts_;  // per value below counted_values, once counting
    std::size_t counted_ = 0;          // the sum of counts_, once closed
};

// One group while samples are gathered. Groups are found by the natural
// value behind their name (the kind, a text, a number pair), so no name is
// built per sample: names are made once per accumulator at the end, from
// the tile and step that stand for it.
struct Accumulator {
    std::uint32_t first_tile = 0;
    StepId first_step = 0;

    Durations durations;
    // Tiles as met; samples come tile by tile, so a repeat of the last one
    // is dropped at once and the rest deduplicated at the end.
    std::vector<std::uint32_t> tiles;
    // Per (phase, epoch); node-based, so a list stays where it is. Lists are
    // made when a step is planned, so a list no sample reached may exist.
    std::unordered_map<std::uint64_t, IntervalList> phases;
    std::uint64_t work_cycles = 0;
    std::uint64_t first_offset = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t last_offset = 0;

    // The interval list of the (phase, epoch) of the previous sample.
    std::uint64_t recent_phase = 0;
    IntervalList* recent_intervals = nullptr;

    IntervalList& intervals(std::uint64_t phase_key) {
        if (recent_intervals == nullptr || recent_phase != phase_key) {
            recent_phase = phase_key;
            recent_intervals = &phases[phase_key];
        }
        return *recent_intervals;
    }

    // Everything but the interval, which goes to the list of its phase.
    void add(std::uint32_t tile, std::uint64_t start, std::uint32_t length) {
        const std::uint64_t end = start + length;
        durations.add(length);
        if (tiles.empty() || tiles.back() != tile) tiles.push_back(tile);
        work_cycles += length;
        first_offset = std::min(first_offset, start);
        last_offset = std::max(last_offset, end);
    }

    void absorb(Accumulator&& other) {
        durations.absorb(std::move(other.durations));
        tiles.insert(tiles.end(), other.tiles.begin(), other.tiles.end());
        for (const auto& [key, intervals] : other.phases) phases[key].absorb(intervals);
        work_cycles += other.work_cycles;
        first_offset = std::min(first_offset, other.first_offset);
        last_offset = std::max(last_offset, other.last_offset);
        recent_intervals = nullptr;
    }
};

// The step plans point into the accumulators' per-phase tables. Those stay
// where they are while the vector of accumulators grows only because the
// vector then moves an accumulator, which hands over the table's nodes, and
// does not copy it; it copies instead when the move may throw.
static_assert(std::is_nothrow_move_constructible_v<Accumulator>);

// What the query makes of one distinct step, worked out once per step: the
// filters that depend on the step alone, the group its samples fall in and
// the interval list of their phase in that group.
struct StepPlan {
    static constexpr std::uint32_t excluded = static_cast<std::uint32_t>(-1);
    std::uint32_t group = excluded;  // the accumulator; unused when grouping by tile
    std::uint64_t phase_key = 0;
    IntervalList* intervals = nullptr;  // none when grouping by tile
};

// The accumulators, one per natural value, in order of first sight.
class Groups {
public:
    std::uint32_t find(std::uint64_t natural, std::uint32_t tile, StepId step) {
        auto [found, added] = by_value_.try_emplace(natural, static_cast<std::uint32_t>(accumulators_.size()));
        if (added) {
            Accumulator& created = accumulators_.emplace_back();
            created.first_tile = tile;
            created.first_step = step;
        }
        return found->second;
    }

    Accumulator& operator[](std::uint32_t index) { return accumulators_[index]; }

    std::vector<Accumulator> take() && { return std::move(accumulators_); }

private:
    std::vector<Accumulator> accumulators_;
    std::unordered_map<std::uint64_t, std::uint32_t> by_value_;
};

// Above every text identifier: the value of a step without the grouped
// metadata name.
constexpr std::uint64_t missing_value = std::uint64_t{1} << 32;

std::vector<StepPlan> plan_steps(const CompactProfile& profile, const Query& query, Groups& groups) {
    const std::string_view key = grouping_key(query);
    std::vector<StepPlan> plans(profile.steps().size());
    for (StepId id = 0; id < plans.size(); ++id) {
        const auto& step = profile.step(id);
        if (!step_matches(query, profile.resolve(id))) continue;
        StepPlan& plan = plans[id];
        plan.phase_key = phase_epoch(step.phase, step.epoch);
        std::uint64_t natural = 0;
        switch (query.group_by) {
            case GroupBy::Kind:
                natural = static_cast<std::uint64_t>(step.kind);
                break;
            case GroupBy::Kernel:
                natural = step.kernel;
                break;
            case GroupBy::Operation:
                natural = step.operation;
                break;
            case GroupBy::Phase:
                natural = plan.phase_key;
                break;
            case GroupBy::Tile:
                plan.group = 0;  // found per tile
                continue;
            case GroupBy::Metadata: {
                natural = missing_value;
                for (const auto& entry : profile.metadata(step.metadata)) {
                    if (profile.text(entry.name) == key) {
                        natural = entry.value;
                        break;
                    }
                }
                break;
            }
        }
        plan.group = groups.find(natural, 0, id);
        plan.intervals = &groups[plan.group].phases[plan.phase_key];
    }
    return plans;
}

GroupSummary summarise(const GroupKey& key, Accumulator& group, std::uint64_t clock_hz) {
    group.durations.close();
    GroupSummary summary;
    summary.name = key.name;
    summary.dimensions = key.dimensions;
    summary.sample_count = group.durations.size();
    std::ranges::sort(group.tiles);
    summary.tile_count = static_cast<std::size_t>(std::ranges::unique(group.tiles).begin() - group.tiles.begin());
    for (auto& [phase, intervals] : group.phases) {
        if (!intervals.touched()) continue;
        ++summary.phase_count;
        summary.phase_cycles += std::move(intervals).union_length();
    }
    summary.phase_ms = cycles_to_ms(summary.phase_cycles, clock_hz);
    summary.work_cycles = group.work_cycles;
    summary.average_active_tiles = summary.phase_cycles == 0 ? 0.0
                                                             : static_cast<double>(group.work_cycles) /
                                                                   static_cast<double>(summary.phase_cycles);
    summary.mean_cycles =
        static_cast<double>(group.work_cycles) / static_cast<double>(group.durations.size());
    summary.p95_cycles = group.durations.at_rank(percentile_index(group.durations.size(), 95));
    summary.p50_cycles = group.durations.at_rank(percentile_index(group.durations.size(), 50));
    summary.maximum_cycles = group.durations.maximum();
    summary.first_offset = group.first_offset;
    summary.last_offset = group.last_offset;
    return summary;
}

// A stand-in for a sample of `step`, for the operations made on samples.
CycleSample sample_of(const CompactProfile& profile, StepId step) { return CycleSample{profile.resolve(step), 0, 0}; }

std::vector<GroupSummary> summarise_groups(const Query& query, const CompactProfile& profile,
                                           std::vector<Accumulator> accumulators) {
    // The name depends on the natural value alone, and so do the dimensions;
    // the few values that give equal names (a kernel literally named
    // "(no kernel)") are merged here. Accumulators that no sample reached
    // (all filtered by tile or offset) make no group.
    std::vector<GroupKey> keys;
    std::vector<std::size_t> kept;
    std::unordered_map<std::string, std::size_t> by_name;
    for (std::size_t i = 0; i < accumulators.size(); ++i) {
        accumulators[i].durations.close();
        if (accumulators[i].durations.size() == 0) continue;
        GroupKey key = group_key(query, accumulators[i].first_tile, sample_of(profile, accumulators[i].first_step));
        auto [found, inserted] = by_name.try_emplace(key.name, kept.size());
        if (inserted) {
            kept.push_back(i);
            keys.push_back(std::move(key));
        } else {
            accumulators[kept[found->second]].absorb(std::move(accumulators[i]));
        }
    }
    std::vector<GroupSummary> groups;
    groups.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        groups.push_back(summarise(keys[i], accumulators[kept[i]], profile.clock_hz));
    }
    std::ranges::stable_sort(groups, [&](const GroupSummary& left, const GroupSummary& right) {
        return compare_groups(query.sort_by, left, right) < 0;
    });
    if (query.limit && *query.limit < groups.size()) groups.resize(*query.limit);
    return groups;
}

// The longest matching samples, kept in a bounded heap whose top is the
// least of them, so memory stays within the requested count.
class LongestSamples {
public:
    explicit LongestSamples(std::size_t limit) : limit_(limit) {}

    void offer(std::uint32_t tile, std::uint64_t offset, std::uint32_t duration, StepId step, std::size_t sequence) {
        // Most samples are shorter than the shortest kept: turned away first.
        if (heap_.size() == limit_ && (limit_ == 0 || duration < heap_.front().duration)) return;
        const Entry entry{tile, offset, duration, step, sequence};
        if (heap_.size() < limit_) {
            heap_.push_back(entry);
            std::ranges::push_heap(heap_, before);
        } else if (before(entry, heap_.front())) {
            std::ranges::pop_heap(heap_, before);
            heap_.back() = entry;
            std::ranges::push_heap(heap_, before);
        }
    }

    std::vector<SampleRecord> records(const CompactProfile& profile) && {
        std::ranges::sort_heap(heap_, before);
        std::vector<SampleRecord> records;
        records.reserve(heap_.size());
        for (const auto& entry : heap_) {
            const CycleSample sample = sample_of(profile, entry.step);
            records.push_back(sample_record({entry.tile, entry.offset, entry.duration, &sample}));
        }
        return records;
    }

private:
    struct Entry {
        std::uint32_t tile;
        std::uint64_t offset;
        std::uint32_t duration;
        StepId step;
        std::size_t sequence;  // profile order, the last tie-break
    };

    // Longest first, then lower tile, then earlier offset, then profile order.
    static bool before(const Entry& a, const Entry& b) {
        if (a.duration != b.duration) return a.duration > b.duration;
        if (a.tile != b.tile) return a.tile < b.tile;
        if (a.offset != b.offset) return a.offset < b.offset;
        return a.sequence < b.sequence;
    }

    std::size_t limit_;
    std::vector<Entry> heap_;
};

}  // namespace

std::uint32_t duration(const CycleSample& sample) { return sample.end_cycle - sample.start_cycle; }

StepKind kind_of(const CycleSample& sample) { return static_cast<StepKind>(sample.step.kind); }

std::string_view kind_name(StepKind kind) {
    switch (kind) {
        case StepKind::Exchange:
            return "exchange";
        case StepKind::Compute:
            return "compute";
        case StepKind::Synchronization:
            return "synchronization";
        case StepKind::Idle:
            return "idle";
    }
    return "exchange";
}

std::string_view kind_name(const CycleSample& sample) { return kind_name(kind_of(sample)); }

bool matches_query(const Query& query, std::uint32_t physical_tile, const CycleSample& sample,
                   std::uint64_t start_offset, std::uint32_t duration) {
    return step_matches(query, sample.step) && tile_matches(query, physical_tile) &&
           runs_at(query, start_offset, duration);
}

GroupKey group_key(const Query& query, std::uint32_t physical_tile, const CycleSample& sample) {
    const auto& step = sample.step;
    switch (query.group_by) {
        case GroupBy::Kind:
            return {std::string(kind_name(sample)), {}};
        case GroupBy::Kernel:
            return {std::string(step.kernel.empty() ? no_kernel_name : step.kernel), {}};
        case GroupBy::Operation:
            return {std::string(step.operation), {}};
        case GroupBy::Phase:
            return {"phase " + std::to_string(step.phase) + "/" + std::to_string(step.epoch),
                    {{"phase", std::to_string(step.phase)}, {"epoch", std::to_string(step.epoch)}}};
        case GroupBy::Tile:
            return {"tile " + std::to_string(physical_tile), {{"physicalTile", std::to_string(physical_tile)}}};
        case GroupBy::Metadata: {
            const std::string_view key = grouping_key(query);
            const auto* entry = first_entry_named(step.metadata, key);
            std::string name(entry != nullptr ? entry->value : missing_metadata_name);
            return {name, {{"metadataKey", std::string(key)}, {"metadataValue", name}}};
        }
    }
    return {};
}

std::uint64_t union_length(std::span<const Interval> intervals) {
    std::vector<Interval> sorted(intervals.begin(), intervals.end());
    std::ranges::sort(sorted);
    return covered_length(sorted, [](const Interval& interval) { return interval; });
}

std::uint32_t percentile(std::span<std::uint32_t> durations, unsigned percentage) {
    if (durations.empty()) return 0;
    const std::size_t index = percentile_index(durations.size(), percentage);
    std::ranges::nth_element(durations, durations.begin() + static_cast<std::ptrdiff_t>(index));
    return durations[index];
}

double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz) {
    if (clock_hz == 0) return 0.0;
    return (static_cast<double>(cycles) * 1000.0) / static_cast<double>(clock_hz);
}

std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& left, const GroupSummary& right) {
    std::strong_ordering primary = std::strong_ordering::equal;
    switch (sort_by) {
        case SortBy::PhaseCycles:
            primary = right.phase_cycles <=> left.phase_cycles;
            break;
        case SortBy::WorkCycles:
            primary = right.work_cycles <=> left.work_cycles;
            break;
        case SortBy::MaximumCycles:
            primary = right.maximum_cycles <=> left.maximum_cycles;
            break;
        case SortBy::Samples:
            primary = right.sample_count <=> left.sample_count;
            break;
        case SortBy::Name:
            primary = left.name <=> right.name;
            break;
    }
    if (primary != 0) return primary;
    if (auto order = left.first_offset <=> right.first_offset; order != 0) return order;
    return left.name <=> right.name;
}

SampleRecord sample_record(const Candidate& candidate) {
    const auto& step = candidate.sample->step;
    SampleRecord record;
    record.physical_tile = candidate.tile;
    record.offset = candidate.offset;
    record.duration = candidate.duration;
    record.phase = step.phase;
    record.epoch = step.epoch;
    record.kind = std::string(kind_name(*candidate.sample));
    record.operation = std::string(step.operation);
    record.kernel = std::string(step.kernel);
    record.metadata.reserve(step.metadata.size());
    for (const auto& entry : step.metadata) record.metadata.push_back({std::string(entry.name), std::string(entry.value)});
    return record;
}

QueryReport query(const CompactProfile& profile, const Query& query) {
    QueryReport result;
    result.clock_hz = profile.clock_hz;
    result.tile_count = profile.tiles.size();
    result.at_offset = query.at_offset;

    Groups groups;
    const std::vector<StepPlan> plans = plan_steps(profile, query, groups);
    LongestSamples longest(query.sample_limit);
    std::size_t sequence = 0;
    std::size_t matched = 0;
    std::uint64_t span = 0;
    for (const auto& tile : profile.tiles) {
        const std::span<const CompactSample> samples = tile.samples;
        if (samples.empty()) continue;
        // Offsets count from the tile's first sample in profile order, not
        // its earliest: a sample that started before it wraps to near 2^32.
        const std::uint32_t base = samples.front().start_cycle;
        const std::size_t first_sequence = sequence;
        sequence += samples.size();
        const bool tile_matched = tile_matches(query, tile.physical_tile);
        Accumulator* tile_group = nullptr;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const CompactSample& sample = samples[i];
            const std::uint64_t start = static_cast<std::uint32_t>(sample.start_cycle - base);
            const std::uint32_t length = sample.end_cycle - sample.start_cycle;
            span = std::max(span, start + length);
            const StepPlan& plan = plans[sample.step];
            if (!tile_matched || plan.group == StepPlan::excluded || !runs_at(query, start, length)) continue;
            ++matched;
            Accumulator* group = nullptr;
            if (plan.intervals != nullptr) {
                group = &groups[plan.group];
                plan.intervals->append(start, length);
            } else {
                if (tile_group == nullptr) tile_group = &groups[groups.find(tile.physical_tile, tile.physical_tile, sample.step)];
                group = tile_group;
                group->intervals(plan.phase_key).append(start, length);
            }
            group->add(tile.physical_tile, start, length);
            if (query.sample_limit != 0) longest.offer(tile.physical_tile, start, length, sample.step, first_sequence + i);
        }
    }
    result.sample_count = sequence;
    result.matched_sample_count = matched;
    result.profile_span_cycles = span;
    result.profile_span_ms = cycles_to_ms(result.profile_span_cycles, profile.clock_hz);
    result.groups = summarise_groups(query, profile, std::move(groups).take());
    result.samples = std::move(longest).records(profile);
    return result;
}

QueryReport query(const ProfileReport& report, const Query& query) {
    return profile::query(CompactProfile::from(report), query);
}

}  // namespace ipu::profile
