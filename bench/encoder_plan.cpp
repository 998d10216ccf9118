// "encoder-plan" at 64 and 1472 tiles: the compile-lower-serialise pipeline
// in process, and the whole command through the built binary (process start,
// document write and report line included).

#include <benchmark/benchmark.h>

#include "ipu/compiler/compile.hpp"
#include "ipu/compiler/encoder.hpp"
#include "ipu/compiler/json.hpp"
#include "varnel/testing/support.hpp"

namespace {

namespace compiler = ipu::compiler;

void BM_EncoderPlanPipeline(benchmark::State& state) {
    const auto topology = ipu::exchange::Topology::d600();
    for (auto _ : state) {
        const compiler::Graph graph = compiler::encoder_graph(compiler::EncoderConfig::defaults()).value();
        compiler::CompilerOptions options;
        options.tile_count = static_cast<std::uint16_t>(state.range(0));
        const compiler::Schedule schedule = compiler::compile(graph, options).value();
        const auto lowered = schedule.lower_exchanges(topology).value();
        std::string document = compiler::encoder_plan_document(schedule, lowered);
        benchmark::DoNotOptimize(document);
    }
}
BENCHMARK(BM_EncoderPlanPipeline)->Arg(64)->Arg(1472)->Unit(benchmark::kMillisecond);

void BM_EncoderPlanCommand(benchmark::State& state) {
    varnel::testing::TempDir dir;
    const std::string output = (dir / "plan.json").string();
    const std::string tiles = std::to_string(state.range(0));
    for (auto _ : state) {
        const auto run = varnel::testing::run_varnel({"encoder-plan", "-o", output, "--tiles", tiles});
        if (run.status != 0) state.SkipWithError(run.err.c_str());
    }
}
BENCHMARK(BM_EncoderPlanCommand)->Arg(64)->Arg(1472)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
