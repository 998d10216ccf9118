// Writing and reading a full-size package: 1472 tiles, each a distinct
// 600 KiB image, against the command-line zstd at level 3 and sha256sum on
// the same bytes (the writer's work is mostly compression, the reader's
// mostly decompression and hashing).

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "ipu/base/io.hpp"
#include "ipu/package/application.hpp"
#include "varnel/testing/support.hpp"

namespace {

using ipu::package::Application;
using ipu::package::Bytes;

constexpr std::uint32_t tile_count = 1472;
constexpr std::uint32_t image_size = 600 * 1024;

// Tile-image-like bytes: mostly words from a small instruction vocabulary,
// a quarter of them random operands, each image stamped with its tile.
Bytes image(std::uint32_t tile, std::mt19937& random, const std::vector<std::uint32_t>& vocabulary) {
    Bytes bytes(image_size);
    for (std::size_t offset = 0; offset < image_size; offset += 4) {
        std::uint32_t word = random() % 4 == 0 ? random() : vocabulary[random() % vocabulary.size()];
        std::memcpy(bytes.data() + offset, &word, 4);
    }
    std::memcpy(bytes.data(), &tile, 4);
    return bytes;
}

struct Workload {
    varnel::testing::TempDir folder;
    Application application;
    std::filesystem::path package = folder / "bench.ipupkg";
    std::filesystem::path raw = folder / "images.bin";

    Workload() {
        std::mt19937 random(1472);
        std::vector<std::uint32_t> vocabulary(256);
        for (auto& word : vocabulary) word = random();
        auto raw_file = ipu::io::OutputFile::create(raw).take();
        for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
            Bytes bytes = image(tile, random, vocabulary);
            (void)raw_file.write(bytes);
            const std::size_t blob = application.add_blob(std::move(bytes));
            application.tiles.push_back(ipu::package::TileImage{
                .physical_tile = tile,
                .entry_point = 0x4c010,
                .segments = {ipu::package::Segment{
                    .address = 0x4c010, .memory_size = image_size, .blob = blob, .file_size = image_size, .flags = 7}}});
        }
        (void)raw_file.commit();
        write();
    }

    void write() const {
        auto written = application.write(ipu::io::OutputFile::create(package).take());
        if (!written.ok()) throw std::runtime_error(written.error().display());
    }
};

Workload& workload() {
    static Workload instance;
    return instance;
}

void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * tile_count * image_size);
}

void BM_PackageWrite(benchmark::State& state) {
    const Workload& load = workload();
    for (auto _ : state) load.write();
    set_bytes(state);
    state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(load.package)) / (1 << 20);
}

void BM_PackageRead(benchmark::State& state) {
    const Workload& load = workload();
    for (auto _ : state) {
        auto read = Application::read(ipu::io::InputFile::open(load.package).take());
        if (!read.ok()) state.SkipWithError(read.error().display().c_str());
        benchmark::DoNotOptimize(read);
    }
    set_bytes(state);
}

void run_tool(benchmark::State& state, const std::vector<std::string>& args) {
    for (auto _ : state) {
        const auto result = varnel::testing::run_program(args.front(), {args.begin() + 1, args.end()});
        if (result.status != 0) state.SkipWithError(result.err.c_str());
    }
    set_bytes(state);
}

void BM_ZstdLevel3Command(benchmark::State& state) {
    const Workload& load = workload();
    run_tool(state, {"/usr/bin/zstd", "-3", "-q", "-f", load.raw.string(), "-o", (load.folder / "images.zst").string()});
}

void BM_Sha256sumCommand(benchmark::State& state) {
    run_tool(state, {"/usr/bin/sha256sum", workload().raw.string()});
}

BENCHMARK(BM_PackageWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PackageRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ZstdLevel3Command)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Sha256sumCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
