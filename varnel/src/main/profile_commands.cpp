// "profile-inspect", "profile-query" and "memory-inspect": read a profile,
// compute in memory, then print. Nothing is printed before the profile has
// been read in full.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string_view>
#include <tuple>
#include <vector>

#include "ipu/base/text.hpp"
#include "ipu/package/compact_profile.hpp"
#include "ipu/package/memory_profile.hpp"
#include "ipu/profile/query.hpp"
#include "ipu/profile/report_document.hpp"
#include "varnel/arms.hpp"
#include "varnel/package_files.hpp"
#include "varnel/report.hpp"

namespace varnel {

namespace {

using ipu::package::CompactProfile;
using ipu::package::MemoryProfile;

struct OperationTotals {
    std::size_t phases = 0;
    std::uint64_t cycles = 0;
    std::uint32_t max_phase_cycles = 0;
};

ipu::profile::StepKind step_kind(ProfileKindArgument kind) {
    // By name: the option lists compute first, the kind numbers exchange first.
    switch (kind) {
        case ProfileKindArgument::Compute:
            return ipu::profile::StepKind::Compute;
        case ProfileKindArgument::Exchange:
            return ipu::profile::StepKind::Exchange;
        case ProfileKindArgument::Synchronization:
            return ipu::profile::StepKind::Synchronization;
        case ProfileKindArgument::Idle:
            return ipu::profile::StepKind::Idle;
    }
    return ipu::profile::StepKind::Compute;
}

ipu::profile::Query make_query(const ProfileQuery& command) {
    ipu::profile::Query query;
    // Both argument enumerations declare their values in the engine's order.
    query.group_by = static_cast<ipu::profile::GroupBy>(command.group_by);
    query.sort_by = static_cast<ipu::profile::SortBy>(command.sort_by);
    if (command.kind) query.kind = step_kind(*command.kind);
    query.kernel = command.kernel;
    query.operation_contains = command.operation_contains;
    query.tiles.insert(command.tile.begin(), command.tile.end());
    query.phases.insert(command.phase.begin(), command.phase.end());
    query.metadata = command.metadata;
    query.metadata_key = command.metadata_key;
    query.at_offset = command.at;
    if (command.limit != 0) query.limit = command.limit;
    query.sample_limit = command.samples;
    return query;
}

void print_query_table(const ipu::profile::QueryReport& result) {
    using ipu::text::fixed;
    report::line("tiles={} samples={}/{} spanCycles={} spanMs={} clockHz={} at={}", result.tile_count,
                 result.matched_sample_count, result.sample_count, result.profile_span_cycles,
                 fixed(result.profile_span_ms, 6), result.clock_hz,
                 result.at_offset ? std::to_string(*result.at_offset) : std::string("-"));
    report::line("name\tphases\ttiles\tsamples\tphaseCycles\tphaseMs\tworkCycles\tavgActiveTiles\tmean\tp50\tp95\tmax");
    for (const auto& group : result.groups) {
        // A tab or line feed in a name read from the profile must not add a
        // column or a row.
        report::line("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", ipu::text::visible(group.name),
                     group.phase_count, group.tile_count, group.sample_count, group.phase_cycles,
                     fixed(group.phase_ms, 6), group.work_cycles, fixed(group.average_active_tiles, 2),
                     fixed(group.mean_cycles, 2), group.p50_cycles, group.p95_cycles, group.maximum_cycles);
    }
    for (const auto& sample : result.samples) {
        report::line("sample tile={} offset={} duration={} phase={}/{} kind={} kernel={} operation={} metadata={}",
                     sample.physical_tile, sample.offset, sample.duration, sample.phase, sample.epoch, sample.kind,
                     ipu::text::quoted(sample.kernel), ipu::text::quoted(sample.operation),
                     ipu::profile::metadata_document(sample.metadata));
    }
}

}  // namespace

Outcome run_profile_inspect(ProfileInspect command, Context&) {
    const CompactProfile profile = IPU_TRY(read_package_file<CompactProfile>(command.profile));

    // The longest sample of each (phase, epoch, operation): the key is the
    // step's, so it is looked up once per distinct step.
    std::map<std::tuple<std::uint32_t, std::uint32_t, ipu::package::TextId>, std::uint32_t> key_of;
    std::vector<std::uint32_t> step_key;
    step_key.reserve(profile.steps().size());
    for (const auto& step : profile.steps()) {
        const auto key = std::tuple(step.phase, step.epoch, step.operation);
        step_key.push_back(key_of.try_emplace(key, static_cast<std::uint32_t>(key_of.size())).first->second);
    }
    // A profile read from a file holds only steps that some sample ran, so
    // every key has a maximum.
    std::vector<std::uint32_t> maxima(key_of.size());
    for (const auto& tile : profile.tiles) {
        for (const auto& sample : tile.samples) {
            const std::uint32_t duration = sample.end_cycle - sample.start_cycle;  // wraps
            auto& maximum = maxima[step_key[sample.step]];
            maximum = std::max(maximum, duration);
        }
    }
    // Sums and maxima do not depend on the order the keys are visited in;
    // only the operations are printed in order (byte-wise).
    std::map<std::string_view, OperationTotals> totals;
    for (const auto& [key, index] : key_of) {
        const std::uint32_t maximum = maxima[index];
        auto& operation = totals[profile.text(std::get<2>(key))];
        operation.phases += 1;
        operation.cycles += maximum;
        operation.max_phase_cycles = std::max(operation.max_phase_cycles, maximum);
    }
    for (const auto& [operation, total] : totals) {
        report::line("operation={} phases={} cycles={} maxPhaseCycles={}", ipu::text::visible(operation), total.phases,
                     total.cycles, total.max_phase_cycles);
    }
    return {};
}

Outcome run_profile_query(ProfileQuery command, Context&) {
    if (command.group_by == ProfileGroupArgument::Metadata && !command.metadata_key) {
        return ipu::fail(ipu::Error("--group-by metadata requires --metadata-key NAME"));
    }
    const CompactProfile profile = IPU_TRY(read_package_file<CompactProfile>(command.profile));
    const ipu::profile::QueryReport result = ipu::profile::query(profile, make_query(command));
    // The JSON writer throws on a text it cannot encode; the readers let none
    // through, and the entry turns an escaping exception into a failure.
    if (command.json) {
        report::line(ipu::profile::report_document(result));
    } else {
        print_query_table(result);
    }
    return {};
}

Outcome run_memory_inspect(MemoryInspect command, Context&) {
    const MemoryProfile profile = IPU_TRY(read_package_file<MemoryProfile>(command.profile));
    const auto selected = [&](const ipu::package::TileMemory& tile) {
        return command.tile.empty() || std::ranges::find(command.tile, tile.logical_tile) != command.tile.end() ||
               std::ranges::find(command.tile, tile.physical_tile) != command.tile.end();
    };
    for (const auto& tile : profile.tiles) {
        if (!selected(tile)) continue;
        report::line("logicalTile={} physicalTile={} regions={}", tile.logical_tile, tile.physical_tile,
                     tile.regions.size());
        for (const auto& region : tile.regions) {
            // The end is computed wide: a region reaching past 2^32 shows
            // its true end rather than a wrapped one.
            const std::uint64_t end = std::uint64_t{region.address} + region.size;
            report::line("  address={} size={} end={} category={} tensor={} live={}..{} name={}",
                         ipu::text::hex(region.address), region.size, ipu::text::hex(end),
                         ipu::text::visible(region.category),
                         region.tensor ? std::to_string(*region.tensor) : std::string("-"), region.live_from,
                         region.live_until == std::numeric_limits<std::uint64_t>::max()
                             ? std::string("end")
                             : std::to_string(region.live_until),
                         ipu::text::quoted(region.name));
        }
    }
    return {};
}

}  // namespace varnel
