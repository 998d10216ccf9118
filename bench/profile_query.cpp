// "profile-query" on large cycle profiles against a bare traversal of the
// same file with the Cap'n Proto reader. The goals: on 10M samples the query
// within 1.5 times the bare traversal, and the query on 10M samples within
// 2.1 times the query on 5M.
//
// The profiles (5M and 10M samples over 1472 tiles, about 1 GB per 5M) are
// generated once per run in a temporary folder. The Google Benchmark runs
// give the figures of each part (reading, the engine alone); the goal ratios
// are then measured in rounds of paired runs, each round timing the bare
// traversal and the query on 5M and then on 10M samples back to back, and
// printed as the medians over the rounds, so that a change of machine load
// during the run moves both sides of a ratio alike.

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "ipu/base/io.hpp"
#include "ipu/package/compact_profile.hpp"
#include "ipu/package/message.hpp"
#include "ipu/package/schema/profile.capnp.h"
#include "ipu/profile/query.hpp"
#include "ipu/profile/report_document.hpp"
#include "measure.hpp"
#include "varnel/testing/profiles.hpp"
#include "varnel/testing/support.hpp"

namespace {

using bench::median;

constexpr std::uint32_t tile_count = 1472;
constexpr std::int64_t small = 5'000'000;
constexpr std::int64_t large = 10'000'000;
constexpr int rounds = 7;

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

ipu::package::CompactProfile read_profile(const std::filesystem::path& path) {
    auto profile = ipu::package::CompactProfile::read(open(path));
    if (!profile.ok()) throw std::runtime_error(profile.error().display());
    return std::move(profile.value());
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
std::uint64_t bare_traversal(const std::filesystem::path& path) {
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
    return checksum;
}

// What "profile-query" does: read the profile, query it and write the
// report.
std::string profile_query(const std::filesystem::path& path) {
    const auto profile = read_profile(path);
    return ipu::profile::report_document(ipu::profile::query(profile, default_query()));
}

void BM_BareTraversal(benchmark::State& state) {
    const auto& path = profile_file(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(bare_traversal(path));
}

// The reader alone: the profile converted into its compact form.
void BM_ProfileRead(benchmark::State& state) {
    const auto& path = profile_file(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(read_profile(path).tiles.data());
}

void BM_ProfileQuery(benchmark::State& state) {
    const auto& path = profile_file(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(profile_query(path));
}

// The same query over a profile already in memory: the engine alone.
void BM_QueryEngine(benchmark::State& state) {
    const auto profile = read_profile(profile_file(state.range(0)));
    const ipu::profile::Query query = default_query();
    for (auto _ : state) benchmark::DoNotOptimize(ipu::profile::query(profile, query));
}

void sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(small)->Arg(large)->Unit(benchmark::kMillisecond)->Iterations(3);
}

BENCHMARK(BM_BareTraversal)->Apply(sizes);
BENCHMARK(BM_ProfileRead)->Apply(sizes);
BENCHMARK(BM_ProfileQuery)->Apply(sizes);
BENCHMARK(BM_QueryEngine)->Apply(sizes);

// Milliseconds of wall-clock time and of the process's CPU time.
struct Elapsed {
    double wall = 0;
    double cpu = 0;
};

double cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

template <class Body>
Elapsed timed(Body body) {
    const auto wall = std::chrono::steady_clock::now();
    const double cpu = cpu_ms();
    benchmark::DoNotOptimize(body());
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count(),
            cpu_ms() - cpu};
}

struct Ratio {
    const char* label;
    double goal;  // at most this; 0 when there is none
    std::vector<double> wall;
    std::vector<double> cpu;

    void add(const Elapsed& top, const Elapsed& bottom) {
        wall.push_back(top.wall / bottom.wall);
        cpu.push_back(top.cpu / bottom.cpu);
    }

    void print() const {
        std::printf("%-38s %6.2f %6.2f", label, median(wall), median(cpu));
        if (goal > 0) std::printf("   goal <= %.2f: %s", goal, median(wall) <= goal ? "met" : "missed");
        std::printf("\n");
    }
};

void print_goal_ratios() {
    const auto& small_file = profile_file(small);
    const auto& large_file = profile_file(large);
    Ratio small_ratio{"query / bare traversal, 5M samples", 0, {}, {}};
    Ratio large_ratio{"query / bare traversal, 10M samples", 1.5, {}, {}};
    Ratio scale{"query 10M / query 5M", 2.1, {}, {}};
    Ratio bare_scale{"bare traversal 10M / bare traversal 5M", 0, {}, {}};
    for (int round = 0; round < rounds; ++round) {
        const Elapsed bare_small = timed([&] { return bare_traversal(small_file); });
        const Elapsed query_small = timed([&] { return profile_query(small_file); });
        const Elapsed bare_large = timed([&] { return bare_traversal(large_file); });
        const Elapsed query_large = timed([&] { return profile_query(large_file); });
        small_ratio.add(query_small, bare_small);
        large_ratio.add(query_large, bare_large);
        scale.add(query_large, query_small);
        bare_scale.add(bare_large, bare_small);
    }
    std::printf("\nGoal ratios, medians of %d rounds of paired runs:\n%-38s %6s %6s\n", rounds, "", "wall", "cpu");
    small_ratio.print();
    large_ratio.print();
    scale.print();
    bare_scale.print();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_goal_ratios();
    return 0;
}
