/*
 * Commands around the default encoder configuration. encoder-plan compiles its graph for a chosen
 * tile count and writes the plan document. encoder-reference runs the reference computation on a
 * fixed input and prints a summary. encoder_input and encoder_reference_line make that summary
 * reproducible: the first gives a deterministic input, and the second formats element count, sum,
 * minimum and maximum at fixed precision.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "ipu/base/io.hpp"
#include "ipu/base/text.hpp"
#include "ipu/compiler/compile.hpp"
#include "ipu/compiler/encoder.hpp"
#include "ipu/compiler/json.hpp"
#include "ipu/exchange/topology.hpp"
#include "varnel/arms.hpp"
#include "varnel/encoder_report.hpp"
#include "varnel/report.hpp"

namespace varnel {

namespace compiler = ipu::compiler;

// Multiples of 1/128 in [-1, 1], all exact in single precision.
std::vector<float> encoder_input(const compiler::EncoderConfig& config) {
    std::vector<float> input(config.sequence * config.hidden);
    for (std::uint64_t i = 0; i < input.size(); ++i) {
        // Because 13 is coprime to 257, i from 0 to 256 visits each residue once. For example, i =
        // 1 gives r = 13 and a value of (13 - 128) / 128 = -0.8984375; r = 0 gives -1 and r = 256
        // gives 1.
        const std::uint64_t r = (13 * i) % 257;
        input[i] = (static_cast<float>(r) - 128.0f) / 128.0f;
    }
    return input;
}

std::string encoder_reference_line(std::span<const float> output) {
    // Starting at -0.0 is the exact additive identity. An empty output prints checksum -0.0 with
    // min +infinity and max -infinity.
    float checksum = -0.0f;
    float minimum = std::numeric_limits<float>::infinity();
    float maximum = -std::numeric_limits<float>::infinity();
    for (float value : output) {
        checksum = checksum + value;
        // fmin and fmax ignore a NaN when the other argument is a number, so a NaN value leaves
        // the running minimum and maximum as they are, while the checksum becomes NaN.
        minimum = std::fmin(minimum, value);
        maximum = std::fmax(maximum, value);
    }
    return fmt::format("elements={} checksum={} min={} max={}", output.size(), ipu::text::fixed(checksum, 9),
                       ipu::text::fixed(minimum, 9), ipu::text::fixed(maximum, 9));
}

Outcome run_encoder_plan(EncoderPlan command, Context&) {
    const compiler::EncoderConfig config = compiler::EncoderConfig::defaults();
    const compiler::Graph graph = IPU_TRY(compiler::encoder_graph(config));
    compiler::CompilerOptions options = compiler::CompilerOptions::defaults();
    options.tile_count = command.tiles;
    // Only the tile count is taken from the command; every other option keeps its default. The
    // reported tiles value comes from the schedule.
    const compiler::Schedule schedule = IPU_TRY(compiler::compile(graph, options));
    const auto lowered = IPU_TRY(schedule.lower_exchanges(ipu::exchange::Topology::d600()));

    IPU_TRY(ipu::io::write_file(command.output, compiler::encoder_plan_document(schedule, lowered)));

    std::uint32_t launches = 0;
    std::uint64_t cycles = 0;
    // Launches are summed in 32 bits and estimated cycles in 64 bits, over every lowered exchange
    // phase.
    for (const compiler::LoweredExchangePhase& phase : lowered) {
        launches += phase.cost.launches;
        cycles += phase.cost.estimated_cycles;
    }
    report::line("ops={} tensors={} phases={} allocations={} tiles={} exchangeLaunches={} exchangeCycles={} output={}",
                 graph.ops.size(), graph.tensors.size(), schedule.phases.size(), schedule.allocations.size(),
                 schedule.tile_count, launches, cycles, report::path(command.output));
    return {};
}

Outcome run_encoder_reference(EncoderReference, Context&) {
    const compiler::EncoderConfig config = compiler::EncoderConfig::defaults();
    const compiler::EncoderWeights weights = compiler::EncoderWeights::deterministic(config);
    const std::vector<float> output = IPU_TRY(compiler::encoder_reference(config, encoder_input(config), weights));

    report::line(encoder_reference_line(output));
    return {};
}

}  // namespace varnel
