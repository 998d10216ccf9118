// "profile-query" on large cycle profiles against a bare traversal of the
// same file with the Cap'n Proto reader. The goals, printed as ratios after
// the runs: on 10M samples the query within 1.5 times the bare traversal,
// and 10M samples within 2.1 times 5M.
//
// The profiles (5M and 10M samples over 1472 tiles, about 1 GB per 5M) are
// generated once per run in a temporary folder. The bare traversal and the
// query run side by side for each size, so that the ratios compare runs made
// under the same machine load.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>

#include "ipu/base/io.hpp"
#include "ipu/package/compact_profile.hpp"
#include "ipu/package/message.hpp"
#include "ipu/package/profile.hpp"
#include "ipu/package/schema/profile.capnp.h"
#include "ipu/profile/query.hpp"
#include "ipu/profile/report_document.hpp"
#include "varnel/testing/profiles.hpp"
#include "ratios.hpp"
#include "varnel/testing/support.hpp"

namespace {

constexpr std::uint32_t tile_count = 1472;

const std::filesystem::path& profile_file(std::int64_t samples) {
    static varnel::testing::TempDir dir;
    static std::map<std::int64_t, std::filesystem::path> files;
    auto [entry, fresh] = files.try_emplace(samples, dir / ("profile-" + std::to_string(samples) + ".bin"));
    if (fresh) varnel::testing::write_synthetic_profile(entry->second, tile_count, static_cast<std::uint64_t>(samples));
    return entry->second;
}

ipu::io::InputFile open(const std::filesystem::path& path) {
    auto file = ipu::io::InputFile::open(path);
    if (!file.ok()) throw std::runtime_error("cannot open " + path.string());
    return file.take();
}

// What "profile-query" asks by default (group by kernel, sort by covered
// time, twenty rows), plus ten samples.
ipu::profile::Query default_query() {
    ipu::profile::Query query;
    query.limit = 20;
    query.sample_limit = 10;
    return query;
}

// Every field of every sample visited once through the generated readers,
// texts included, and nothing kept.
void BM_BareTraversal(benchmark::State& state) {
    const auto& path = profile_file(state.range(0));
    for (auto _ : state) {
        auto message = ipu::package::MessageInput::read(open(path));
        if (!message.ok()) throw std::runtime_error(message.error().display());
        auto root = message.value().root<ipu::package::schema::Profile>();
        std::uint64_t checksum = root.getSchemaVersion() + root.getClockHz();
        for (auto tile : root.getTiles()) {
            checksum += tile.getPhysicalTile();
            for (auto sample : tile.getSamples()) {
                auto step = sample.getStep();
                checksum += step.getLocalIndex() + step.getPhase() + step.getEpoch();
                checksum += step.getOperation().size() + static_cast<std::uint16_t>(step.getKind());
                checksum += step.getKernel().size();
                for (auto entry : step.getMetadata()) checksum += entry.getName().size() + entry.getValue().size();
                checksum += sample.getEndCycle() - sample.getStartCycle();
            }
        }
        benchmark::DoNotOptimize(checksum);
    }
    state.counters["samples"] = static_cast<double>(state.range(0));
}

// The reader alone: the profile converted into its compact form.
void BM_ProfileRead(benchmark::State& state) {
    const auto& path = profile_file(state.range(0));
    for (auto _ : state) {
        auto profile = ipu::package::CompactProfile::read(open(path));
        if (!profile.ok()) throw std::runtime_error(profile.error().display());
        benchmark::DoNotOptimize(profile.value().tiles.data());
    }
}

// What "profile-query" does: read the profile, query it and write the
// report.
void BM_ProfileQuery(benchmark::State& state) {
    const auto& path = profile_file(state.range(0));
    for (auto _ : state) {
        auto profile = ipu::package::CompactProfile::read(open(path));
        if (!profile.ok()) throw std::runtime_error(profile.error().display());
        const auto result = ipu::profile::query(profile.value(), default_query());
        benchmark::DoNotOptimize(ipu::profile::report_document(result));
    }
    state.counters["samples"] = static_cast<double>(state.range(0));
}

// The same query over a profile already in memory: the engine alone.
void BM_QueryEngine(benchmark::State& state) {
    auto profile = ipu::package::CompactProfile::read(open(profile_file(state.range(0))));
    if (!profile.ok()) throw std::runtime_error(profile.error().display());
    const ipu::profile::Query query = default_query();
    for (auto _ : state) benchmark::DoNotOptimize(ipu::profile::query(profile.value(), query));
}

constexpr std::int64_t small = 5'000'000;
constexpr std::int64_t large = 10'000'000;

void at(benchmark::internal::Benchmark* benchmark, std::int64_t samples) {
    benchmark->Arg(samples)->Unit(benchmark::kMillisecond)->Iterations(3);
}

// Registered in the order they run: each size's traversal beside its query.
void register_all() {
    for (const std::int64_t samples : {small, large}) {
        at(benchmark::RegisterBenchmark("BM_BareTraversal", BM_BareTraversal), samples);
        at(benchmark::RegisterBenchmark("BM_ProfileQuery", BM_ProfileQuery), samples);
    }
    for (const std::int64_t samples : {small, large}) {
        at(benchmark::RegisterBenchmark("BM_ProfileRead", BM_ProfileRead), samples);
        at(benchmark::RegisterBenchmark("BM_QueryEngine", BM_QueryEngine), samples);
    }
}

std::string run_name(const char* name, std::int64_t samples) {
    return std::string(name) + "/" + std::to_string(samples) + "/iterations:3";
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    return bench::run_with_ratios(
        argc, argv,
        {{"query / bare traversal, 5M samples", run_name("BM_ProfileQuery", small), run_name("BM_BareTraversal", small)},
         {"query / bare traversal, 10M samples", run_name("BM_ProfileQuery", large),
          run_name("BM_BareTraversal", large), 1.5},
         {"query 10M / query 5M", run_name("BM_ProfileQuery", large), run_name("BM_ProfileQuery", small), 2.1}});
}
