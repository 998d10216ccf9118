/*
 * Runs the encoder-plan and encoder-reference commands through the binary and checks their output
 * against the same results computed in process with the compiler library. `expected_plan` compiles
 * the default encoder graph for a tile count, lowers its exchanges onto the d600 topology, sums
 * their cycle estimates into the summary line and renders the plan document. The tests then
 * compare stdout and the written file byte for byte. Failing runs must write nothing and must
 * leave an earlier file as it was. `encoder_reference_line` is checked on empty, NaN, infinite,
 * signed-zero and tiny inputs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "ipu/compiler/compile.hpp"
#include "ipu/compiler/encoder.hpp"
#include "ipu/compiler/json.hpp"
#include "varnel/encoder_report.hpp"
#include "varnel/testing/support.hpp"

namespace varnel {
namespace {

using testing::run_varnel;
using testing::TempDir;
namespace compiler = ipu::compiler;

// The summary line and document that the command must produce, computed in
// process.
struct ExpectedPlan {
    std::string line;
    std::string document;
};

ExpectedPlan expected_plan(std::uint16_t tiles, const std::string& path) {
    const compiler::Graph graph = compiler::encoder_graph(compiler::EncoderConfig::defaults()).value();
    compiler::CompilerOptions options;
    options.tile_count = tiles;
    const compiler::Schedule schedule = compiler::compile(graph, options).value();
    const auto lowered = schedule.lower_exchanges(ipu::exchange::Topology::d600()).value();
    std::uint64_t cycles = 0;
    // exchangeCycles is the sum of each lowered phase's estimated cycles.
    for (const auto& phase : lowered) cycles += phase.cost.estimated_cycles;
    // The op, tensor, phase, allocation and launch counts are fixed for the default config. Only
    // the tile count, the cycles and the path vary between runs.
    return {"ops=15 tensors=22 phases=17 allocations=388 tiles=" + std::to_string(tiles) +
                " exchangeLaunches=2 exchangeCycles=" + std::to_string(cycles) + " output=" + path + "\n",
            compiler::encoder_plan_document(schedule, lowered)};
}

TEST(EncoderPlanCommand, WritesTheDocumentAndPrintsTheSummary) {
    TempDir dir;
    const std::string path = (dir / "plan.json").string();
    const auto first = run_varnel({"encoder-plan", "-o", path});
    ASSERT_EQ(first.status, 0) << first.err;
    // The first run passed no --tiles, and its output matches a plan for 64 tiles, so 64 is the
    // default.
    const ExpectedPlan expected = expected_plan(64, path);
    EXPECT_EQ(first.out, expected.line);
    const std::string bytes = testing::read_file(path);
    EXPECT_EQ(bytes, expected.document);
    // `rfind(prefix, 0)` only matches at position 0, so this is a starts-with test: the document
    // opens with the "exchange" array.
    EXPECT_EQ(bytes.rfind("{\n  \"exchange\": [", 0), 0u);
    EXPECT_EQ(bytes.back(), '}');

    // A second run replaces the file with identical bytes.
    testing::write_file(path, "old contents");
    const auto second = run_varnel({"encoder-plan", "--output", path, "--tiles", "64"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(testing::read_file(path), bytes);
}

TEST(EncoderPlanCommand, AllTileCountsUpToTheTopologyGiveTheSamePlan) {
    TempDir dir;
    // The lambda runs immediately and returns the path of the default 64-tile plan, which is read
    // as the baseline.
    const std::string base = testing::read_file([&] {
        const auto path = dir / "64.json";
        EXPECT_EQ(run_varnel({"encoder-plan", "-o", path.string()}).status, 0);
        return path;
    }());
    // 1472 is the largest accepted count; 1473 fails in FailuresWriteNothing.
    for (const char* tiles : {"128", "1472"}) {
        const std::string path = (dir / (std::string(tiles) + ".json")).string();
        const auto run = run_varnel({"encoder-plan", "-o", path, "--tiles", tiles});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, expected_plan(static_cast<std::uint16_t>(std::stoi(tiles)), path).line);
        std::string document = testing::read_file(path);
        const std::string count = std::string("\"tile_count\": ") + tiles;
        const auto at = document.rfind(count);
        ASSERT_NE(at, std::string::npos);
        // Only the last "tile_count" occurrence is rewritten to 64. If the rest then matches the
        // baseline, the tile count appears nowhere else in the document.
        document.replace(at, count.size(), "\"tile_count\": 64");
        EXPECT_EQ(document, base) << tiles;
    }
}

TEST(EncoderPlanCommand, FailuresWriteNothing) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::string path = (dir / "plan.json").string();
    const std::vector<Case> cases{
        {{"--tiles", "0"}, "Error: invalid graph: invalid compiler options\n"},
        {{"--tiles", "1473"}, "Error: invalid graph: exchange topology has too few tiles\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"encoder-plan", "-o", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = run_varnel(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.error);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(std::filesystem::exists(path));

        // An earlier plan at the output path is left as it was.
        testing::write_file(path, "earlier plan");
        const auto over_existing = run_varnel(args);
        EXPECT_EQ(over_existing.status, 1);
        EXPECT_EQ(over_existing.err, c.error);
        EXPECT_EQ(testing::read_file(path), "earlier plan");
        std::filesystem::remove(path);
    }
    // The parent directory does not exist, so opening the file fails with os error 2 and nothing
    // is printed on stdout.
    const auto unwritable = run_varnel({"encoder-plan", "-o", (dir / "missing" / "plan.json").string()});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.err, "Error: No such file or directory (os error 2)\n");
    EXPECT_EQ(unwritable.out, "");
}

TEST(EncoderReferenceCommand, PrintsTheSummaryOfTheReferencePass) {
    const compiler::EncoderConfig config = compiler::EncoderConfig::defaults();
    // The reference pass is computed in process from the deterministic weights. The command must
    // print the same line, and a second run must print it identically.
    const std::vector<float> output =
        compiler::encoder_reference(config, encoder_input(config), compiler::EncoderWeights::deterministic(config))
            .value();
    const auto run = run_varnel({"encoder-reference"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, encoder_reference_line(output) + "\n");
    EXPECT_EQ(run.out.rfind("elements=2048 checksum=", 0), 0u);
    EXPECT_EQ(run_varnel({"encoder-reference"}).out, run.out);
}

TEST(EncoderReferenceCommand, InputAndLineForms) {
    const std::vector<float> input = encoder_input(compiler::EncoderConfig::defaults());
    ASSERT_EQ(input.size(), 2048u);
    EXPECT_EQ(input[0], -1.0f);
    // The input rises in steps of 0.1015625 from -1, and index 257 repeats index 0.
    EXPECT_EQ(input[1], -0.8984375f);
    EXPECT_EQ(input[2], -0.796875f);
    EXPECT_EQ(input[3], -0.6953125f);
    EXPECT_EQ(input[257], input[0]);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> values;
        std::string line;
    };
    const std::vector<Case> cases{
        {{}, "elements=0 checksum=-0.000000000 min=inf max=-inf"},
        {{0.1f, -2.5f}, "elements=2 checksum=-2.400000095 min=-2.500000000 max=0.100000001"},
        {{1.0f, nan, 3.0f}, "elements=3 checksum=NaN min=1.000000000 max=3.000000000"},
        {{nan}, "elements=1 checksum=NaN min=inf max=-inf"},
        {{inf, -1.0f}, "elements=2 checksum=inf min=-1.000000000 max=inf"},
        {{-0.0f}, "elements=1 checksum=-0.000000000 min=-0.000000000 max=-0.000000000"},
        {{1e-10f}, "elements=1 checksum=0.000000000 min=0.000000000 max=0.000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(encoder_reference_line(c.values), c.line);
}

}  // namespace
}  // namespace varnel
