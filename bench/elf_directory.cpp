// "package-elf-directory" over 1472 tiles of distinct 64 KiB segments: the
// command's time and its peak memory against the content it packs (each
// segment's bytes should be held once, as its blob).

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <elf.h>

#include "varnel/testing/elf_builder.hpp"
#include "varnel/testing/legacy_image.hpp"
#include "varnel/testing/support.hpp"

namespace {

constexpr std::uint32_t kTiles = 1472;
constexpr std::size_t kSegment = 64 * 1024;

void BM_ElfDirectoryDistinctTiles(benchmark::State& state) {
    varnel::testing::TempDir dir;
    const auto tiles = dir / "tiles";
    std::filesystem::create_directory(tiles);
    for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
        varnel::testing::elf::ElfBuilder builder;
        builder.object_type(ET_EXEC).entry(0x4c010);
        builder.segment({.vaddr = 0x4c010, .memsz = kSegment, .data = varnel::testing::noise(kSegment, tile)});
        varnel::testing::write_file(tiles / ("t_" + std::to_string(tile) + ".elf"), builder.build());
    }
    const std::string output = (dir / "out.pkg").string();
    for (auto _ : state) {
        const auto run = varnel::testing::run_varnel({"package-elf-directory", tiles.string(), "-o", output});
        if (run.status != 0) state.SkipWithError(run.err.c_str());
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    state.counters["peak_rss_over_content"] = double(usage.ru_maxrss) * 1024 / (double(kTiles) * kSegment);
}
BENCHMARK(BM_ElfDirectoryDistinctTiles)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
