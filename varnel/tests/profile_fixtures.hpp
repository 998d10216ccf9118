/*
 * Builds small cycle profiles in memory for tests. A test lists each sample's fields as a
 * SampleFields with designated initializers. Each add_tile call then appends one tile, turning
 * every entry into a CycleSample whose texts and metadata set are registered through the report.
 * Tiles keep the order of the calls.
 */
#pragma once
// Small cycle profiles for the profile page's tests, built in memory.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ipu/package/profile.hpp"

namespace varnel::test {

using ipu::package::CycleSample;
using ipu::package::ProfileMetadata;
using ipu::package::ProfileReport;
using ipu::package::ProfileStepKind;

// Designated initializers must name these fields in declaration order. Any field left out stays
// zero, empty or compute.
struct SampleFields {
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    std::string_view operation = {};
    ProfileStepKind kind = ProfileStepKind::Compute;
    std::string_view kernel = {};
    std::vector<std::pair<std::string_view, std::string_view>> metadata = {};
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t local_index = 0;
};

// Appends a tile with the given samples; every text is copied into the
// report.
inline void add_tile(ProfileReport& report, std::uint32_t physical_tile, std::span<const SampleFields> samples) {
    auto& tile = report.tiles.emplace_back();
    tile.physical_tile = physical_tile;
    for (const auto& fields : samples) {
        std::vector<ProfileMetadata> entries;
        for (const auto& [name, value] : fields.metadata) entries.push_back({name, value});
        CycleSample sample;
        sample.step.local_index = fields.local_index;
        sample.step.phase = fields.phase;
        sample.step.epoch = fields.epoch;
        sample.step.operation = report.text(fields.operation);
        sample.step.kind = fields.kind;
        sample.step.kernel = report.text(fields.kernel);
        // Every sample gets its own metadata set from the report, even when it has no entries.
        sample.step.metadata = report.metadata(entries);
        sample.start_cycle = fields.start;
        sample.end_cycle = fields.end;
        tile.samples.push_back(sample);
    }
}

// Lets callers pass a braced list. The list lives only for the call, which is enough because
// add_tile copies every text into the report.
inline void add_tile(ProfileReport& report, std::uint32_t physical_tile, std::initializer_list<SampleFields> samples) {
    add_tile(report, physical_tile, std::span<const SampleFields>(samples.begin(), samples.size()));
}

}  // namespace varnel::test
