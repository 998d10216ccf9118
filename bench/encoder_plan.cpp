// "encoder-plan" as a whole command through the built binary (process start,
// compile, lowering, document write and report line), and the
// compile-lower-serialise pipeline in process beside it for the share of
// each.
//
// Both run at the command's default of 64 tiles. The built-in encoder's
// largest tensor spans 64 tiles (one per started KiB), so a larger tile
// count leaves the plan as it is: this is a figure for the command, not a
// comparison of tile counts.

#include <benchmark/benchmark.h>

#include "ipu/compiler/compile.hpp"
#include "ipu/compiler/encoder.hpp"
#include "ipu/compiler/json.hpp"
#include "varnel/testing/support.hpp"

namespace {

namespace compiler = ipu::compiler;

constexpr std::uint16_t default_tiles = 64;

void BM_EncoderPlanCommand(benchmark::State& state) {
    varnel::testing::TempDir dir;
    const std::string output = (dir / "plan.json").string();
    for (auto _ : state) {
        const auto run = varnel::testing::run_varnel({"encoder-plan", "-o", output});
        if (run.status != 0) state.SkipWithError(run.err.c_str());
    }
}
BENCHMARK(BM_EncoderPlanCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncoderPlanPipeline(benchmark::State& state) {
    const auto topology = ipu::exchange::Topology::d600();
    for (auto _ : state) {
        const compiler::Graph graph = compiler::encoder_graph(compiler::EncoderConfig::defaults()).value();
        compiler::CompilerOptions options;
        options.tile_count = default_tiles;
        const compiler::Schedule schedule = compiler::compile(graph, options).value();
        const auto lowered = schedule.lower_exchanges(topology).value();
        std::string document = compiler::encoder_plan_document(schedule, lowered);
        benchmark::DoNotOptimize(document);
    }
}
BENCHMARK(BM_EncoderPlanPipeline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
