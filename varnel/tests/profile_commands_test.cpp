// "profile-inspect", "profile-query" and "memory-inspect" run end to end
// through the built binary on profile files made with the schema builders.

#include <gtest/gtest.h>

#include <limits>

#include "varnel/testing/profiles.hpp"
#include "varnel/testing/support.hpp"

namespace {

using ipu::package::CycleSample;
using ipu::package::MemoryProfile;
using ipu::package::MemoryRegion;
using ipu::package::ProfileMetadata;
using ipu::package::ProfileReport;
using ipu::package::ProfileStep;
using ipu::package::ProfileStepKind;
using ipu::package::TileMemory;
using varnel::testing::run_varnel;
using varnel::testing::RunResult;
using varnel::testing::TempDir;

// Each test gets its own TempDir, and write() places files in it and returns their paths for
// run_varnel. The two expect helpers check status, stdout and stderr together, so stray output on
// either stream fails the test.
class ProfileCommands : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::vector<std::byte>& bytes) {
        const auto path = dir_ / name;
        varnel::testing::write_file(path, bytes);
        return path.string();
    }

    // Encodes the report under the given schema version word, 3 unless a test asks otherwise, so
    // files the commands reject can be made: version 9, or version 3 passed to memory-inspect.
    std::string write(const std::string& name, const ProfileReport& report, std::uint32_t version = 3) {
        return write(name, varnel::testing::encode_profile(report, version));
    }

    // Success means empty stderr, status 0 and stdout equal to out byte for byte, trailing newline
    // included.
    static void expect_output(const RunResult& run, const std::string& out) {
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, out);
    }

    // Failure means status 1, nothing on stdout and the whole error text on stderr.
    static void expect_failure(const RunResult& run, const std::string& err) {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, err);
    }

    TempDir dir_;
};

// Takes start before end but builds the CycleSample with the step first, the order its brace
// initialization takes.
CycleSample sample(std::uint32_t start, std::uint32_t end, ProfileStep step) { return {step, start, end}; }

// For each operation, samples are grouped by phase and epoch, with the local index left out, and
// each group counts only its longest sample. The two empty-named idle samples, 7 and 3 cycles in
// phase 9 epoch 9 on different tiles, therefore give cycles=7.
TEST_F(ProfileCommands, InspectSumsTheLongestSampleOfEachPhase) {
    ProfileReport report;
    auto& a = report.tiles.emplace_back();
    a.physical_tile = 1;
    // One operation in phase 3: epoch 0 on two tiles (100 and 150), epoch 1
    // on one (40).
    a.samples = {sample(0, 100, {0, 3, 0, "matmul", ProfileStepKind::Compute, "", {}}),
                 sample(100, 140, {1, 3, 1, "matmul", ProfileStepKind::Compute, "", {}}),
                 sample(10, 5, {2, 0, 0, "Wrapped", ProfileStepKind::Compute, "", {}}),
                 sample(0, 7, {3, 9, 9, "", ProfileStepKind::Idle, "", {}})};
    auto& b = report.tiles.emplace_back();
    b.physical_tile = 2;
    b.samples = {sample(1000, 1150, {0, 3, 0, "matmul", ProfileStepKind::Compute, "", {}}),
                 sample(0, 3, {5, 9, 9, "", ProfileStepKind::Idle, "", {}}),
                 sample(0, 1, {5, 9, 8, "a\tb", ProfileStepKind::Idle, "", {}})};
    report.tiles.emplace_back().physical_tile = 3;
    // Lines come in byte order of the operation names, so the empty name leads and Wrapped
    // precedes lowercase names; the tab prints escaped. Wrapped starts at 10 and ends at 5, and 5
    // - 10 wraps in 32 bits to 4294967291.
    expect_output(run_varnel({"profile-inspect", write("cycles.pb", report)}),
                  "operation= phases=1 cycles=7 maxPhaseCycles=7\n"
                  "operation=Wrapped phases=1 cycles=4294967291 maxPhaseCycles=4294967291\n"
                  "operation=a\\tb phases=1 cycles=1 maxPhaseCycles=1\n"
                  "operation=matmul phases=2 cycles=190 maxPhaseCycles=150\n");

    // A report whose only tile is empty and a report with no tiles both succeed with no output.
    ProfileReport empty;
    empty.tiles.emplace_back();
    expect_output(run_varnel({"profile-inspect", write("empty.pb", empty)}), "");
    expect_output(run_varnel({"profile-inspect", write("none.pb", ProfileReport())}), "");
}

TEST_F(ProfileCommands, ReadFailures) {
    // A missing file fails with the OS error text and its number, for both profile commands.
    expect_failure(run_varnel({"profile-inspect", (dir_ / "missing.pb").string()}),
                   "Error: No such file or directory (os error 2)\n");
    expect_failure(run_varnel({"profile-query", (dir_ / "missing.pb").string()}),
                   "Error: No such file or directory (os error 2)\n");
    // A folder opens; reading it fails in the message layer.
    expect_failure(run_varnel({"memory-inspect", dir_.path().string()}),
                   "Error: Cap'n Proto error: Is a directory (os error 21)\n\nCaused by:\n"
                   "    Is a directory (os error 21)\n");

    // The version word is checked once the file is read: 9 is rejected for cycle profiles.
    expect_failure(run_varnel({"profile-query", write("v9.pb", ProfileReport(), 9)}),
                   "Error: invalid package: unsupported profile schema version 9\n");
    // A cycle profile is no memory profile: its version word says 3.
    expect_failure(run_varnel({"memory-inspect", write("v3.pb", ProfileReport(), 3)}),
                   "Error: invalid package: unsupported memory profile schema version 3\n");

    ProfileReport bad;
    // The kernel text is the lone byte 0xff, which is not valid UTF-8, so decoding fails and the
    // cause is repeated under Caused by.
    bad.tiles.emplace_back().samples.push_back(sample(0, 1, {0, 0, 0, "op", ProfileStepKind::Compute, "\xff", {}}));
    expect_failure(run_varnel({"profile-inspect", write("bad.pb", bad)}),
                   "Error: invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 0\n\nCaused by:\n"
                   "    invalid utf-8 sequence of 1 bytes from index 0\n");
    // An empty file fails in the message layer. Only the prefix and the presence of a cause
    // section are pinned, not the library's wording.
    const auto empty = run_varnel({"profile-query", write("empty-file.pb", std::vector<std::byte>{})});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err.rfind("Error: Cap'n Proto error: ", 0), 0u) << empty.err;
    EXPECT_NE(empty.err.find("\n\nCaused by:\n    "), std::string::npos) << empty.err;
}

// Tile 4 (base 1000): [0,100) compute "mm", [100,150) exchange without kernel.
// Tile 6 (base 50): [0,150) compute "mm". Clock 1 MHz.
ProfileReport query_profile() {
    ProfileReport report;
    report.clock_hz = 1'000'000;
    // Both first samples carry layer=1. Tile 6 adds an entry whose name holds a quote and whose
    // value a tab, to exercise escaping in sample lines.
    const ProfileMetadata layer[] = {{"layer", "1"}};
    const ProfileMetadata layer_and_more[] = {{"layer", "1"}, {"q\"", "t\tab"}};
    auto& a = report.tiles.emplace_back();
    a.physical_tile = 4;
    a.samples = {sample(1000, 1100, {0, 3, 0, "attn", ProfileStepKind::Compute, "mm", report.metadata(layer)}),
                 sample(1100, 1150, {1, 3, 0, "attn\tx\"", ProfileStepKind::Exchange, "", {}})};
    auto& b = report.tiles.emplace_back();
    b.physical_tile = 6;
    b.samples = {sample(50, 200, {0, 3, 0, "attn", ProfileStepKind::Compute, "mm", report.metadata(layer_and_more)})};
    return report;
}

// Column header shared by every table below. phaseMs is phaseCycles over the clock: 150 cycles at
// 1 MHz gives 0.150000.
const std::string table_header =
    "name\tphases\ttiles\tsamples\tphaseCycles\tphaseMs\tworkCycles\tavgActiveTiles\tmean\tp50\tp95\tmax\n";

TEST_F(ProfileCommands, QueryTable) {
    const std::string path = write("query.pb", query_profile());
    // For mm, tile 4's 100 cycles and tile 6's 150 fall in one phase, giving phaseCycles 150,
    // workCycles 250, avgActiveTiles 250 / 150 = 1.67 and mean 125; p50 and p95 are both 100 over
    // the two samples. --samples 3 lists matched samples longest first, with offsets from each
    // tile's base.
    expect_output(run_varnel({"profile-query", path, "--samples", "3"}),
                  "tiles=2 samples=3/3 spanCycles=150 spanMs=0.150000 clockHz=1000000 at=-\n" + table_header +
                      "mm\t1\t2\t2\t150\t0.150000\t250\t1.67\t125.00\t100\t100\t150\n"
                      "(no kernel)\t1\t1\t1\t50\t0.050000\t50\t1.00\t50.00\t50\t50\t50\n"
                      "sample tile=6 offset=0 duration=150 phase=3/0 kind=compute kernel=\"mm\" operation=\"attn\" "
                      "metadata=[{\"name\":\"layer\",\"value\":\"1\"},{\"name\":\"q\\\"\",\"value\":\"t\\tab\"}]\n"
                      "sample tile=4 offset=0 duration=100 phase=3/0 kind=compute kernel=\"mm\" operation=\"attn\" "
                      "metadata=[{\"name\":\"layer\",\"value\":\"1\"}]\n"
                      "sample tile=4 offset=100 duration=50 phase=3/0 kind=exchange kernel=\"\" "
                      "operation=\"attn\\tx\\\"\" metadata=[]\n");

    // "--kind compute" is kind number 1; "--at 0" prints its 0; "--limit 0"
    // keeps every group.
    expect_output(run_varnel({"profile-query", path, "--kind", "compute", "--at", "0", "--group-by", "tile", "--limit",
                              "0", "--sort-by", "name"}),
                  "tiles=2 samples=2/3 spanCycles=150 spanMs=0.150000 clockHz=1000000 at=0\n" + table_header +
                      "tile 4\t1\t1\t1\t100\t0.100000\t100\t1.00\t100.00\t100\t100\t100\n"
                      "tile 6\t1\t1\t1\t150\t0.150000\t150\t1.00\t150.00\t150\t150\t150\n");
    // Tiles 4 and 6 tie at 150 work cycles, and --limit 1 keeps tile 4. Its samples of 50 and 100
    // give mean 75 and p50 50.
    expect_output(run_varnel({"profile-query", path, "--group-by", "tile", "--limit", "1"}),
                  "tiles=2 samples=3/3 spanCycles=150 spanMs=0.150000 clockHz=1000000 at=-\n" + table_header +
                      "tile 4\t1\t1\t2\t150\t0.150000\t150\t1.00\t75.00\t50\t50\t100\n");
    // The header stands even without groups.
    expect_output(run_varnel({"profile-query", path, "--metadata", "layer=2", "--tile", "4", "--tile", "4"}),
                  "tiles=2 samples=0/3 spanCycles=150 spanMs=0.150000 clockHz=1000000 at=-\n" + table_header);
    // Grouping by the layer entry puts both compute samples under 1. The exchange sample passes
    // the operation filter, since attn contains tt, but fails --kernel mm.
    expect_output(run_varnel({"profile-query", path, "--group-by", "metadata", "--metadata-key", "layer",
                              "--operation-contains", "tt", "--kernel", "mm", "--phase", "3"}),
                  "tiles=2 samples=2/3 spanCycles=150 spanMs=0.150000 clockHz=1000000 at=-\n" + table_header +
                      "1\t1\t2\t2\t150\t0.150000\t250\t1.67\t125.00\t100\t100\t150\n");
}

TEST_F(ProfileCommands, QueryTableShowsEachPercentileInItsColumn) {
    // Ten back-to-back samples of 1 to 10 cycles, out of order: p50 is the
    // fifth smallest (5), p95 the ninth (9), the maximum 10.
    ProfileReport report;
    report.clock_hz = 1'000'000;
    auto& tile = report.tiles.emplace_back();
    // Each sample starts where the previous one ended, so the span is 1 + ... + 10 = 55 cycles and
    // the mean 5.50.
    std::uint32_t at = 0;
    for (std::uint32_t duration : {7u, 3u, 10u, 1u, 9u, 2u, 8u, 4u, 6u, 5u}) {
        tile.samples.push_back(sample(at, at + duration, {0, 0, 0, "op", ProfileStepKind::Compute, "k", {}}));
        at += duration;
    }
    expect_output(run_varnel({"profile-query", write("percentiles.pb", report)}),
                  "tiles=1 samples=10/10 spanCycles=55 spanMs=0.055000 clockHz=1000000 at=-\n" + table_header +
                      "k\t1\t1\t10\t55\t0.055000\t55\t1.00\t5.50\t5\t9\t10\n");
}

TEST_F(ProfileCommands, QueryJsonStandsAlone) {
    const std::string path = write("query.pb", query_profile());
    // Only the exchange sample, at offsets 100 to 150, passes the kind filter, and --at comes back
    // as atOffset. JSON writes milliseconds as short decimals (0.15) where the table uses six
    // places. --samples 0 leaves the samples array empty.
    expect_output(run_varnel({"profile-query", path, "--json", "--kind", "exchange", "--at", "120", "--samples", "0"}),
                  R"json({
  "clockHz": 1000000,
  "tileCount": 2,
  "sampleCount": 3,
  "matchedSampleCount": 1,
  "profileSpanCycles": 150,
  "profileSpanMs": 0.15,
  "atOffset": 120,
  "groups": [
    {
      "name": "(no kernel)",
      "dimensions": {},
      "sampleCount": 1,
      "tileCount": 1,
      "phaseCount": 1,
      "phaseCycles": 50,
      "phaseMs": 0.05,
      "workCycles": 50,
      "averageActiveTiles": 1.0,
      "meanCycles": 50.0,
      "p50Cycles": 50,
      "p95Cycles": 50,
      "maximumCycles": 50,
      "firstOffset": 100,
      "lastOffset": 150
    }
  ],
  "samples": []
}
)json");
}

// No sample has an entry with the empty name, so all three fall into (missing). Their 300 work
// cycles over a 150-cycle span give 2.00 active tiles.
TEST_F(ProfileCommands, GroupingByMetadataNeedsAKey) {
    // Checked before the file is touched.
    expect_failure(run_varnel({"profile-query", (dir_ / "missing.pb").string(), "--group-by", "metadata"}),
                   "Error: --group-by metadata requires --metadata-key NAME\n");
    // An empty key passes and finds only entries with empty names.
    expect_output(run_varnel({"profile-query", write("query.pb", query_profile()), "--group-by", "metadata",
                              "--metadata-key", ""}),
                  "tiles=2 samples=3/3 spanCycles=150 spanMs=0.150000 clockHz=1000000 at=-\n" + table_header +
                      "(missing)\t1\t2\t3\t150\t0.150000\t300\t2.00\t100.00\t100\t100\t150\n");
}

// Tiles print in file order, not by number. --tile matches the logical or the physical number: 5
// selects logical tile 5 and physical tile 5 (logical 7). A tile matched by two picks prints once.
TEST_F(ProfileCommands, MemoryInspectListsSelectedTiles) {
    MemoryProfile profile;
    profile.memory_base = 0x4c000;
    profile.memory_size = 0x9c000;
    // A region's end is address plus size without 32-bit wrap: 0xfffffff0 + 0x20 prints as
    // 0x100000010. A missing tensor prints as -, a live end of the largest 64-bit value prints as
    // end, and live=1..0 prints as stored.
    profile.tiles = {
        TileMemory{5, 9,
                   {MemoryRegion{0x4c010, 0x100, "code", "main", std::nullopt, 0, std::numeric_limits<std::uint64_t>::max()},
                    MemoryRegion{0x4c200, 16, "tensor", "x \"y\"", 3, 2, 7},
                    MemoryRegion{0xfffffff0, 0x20, "stack", "", 0, 1, 0}}},
        TileMemory{7, 5, {}},
        TileMemory{1, 2, {MemoryRegion{0x50000, 0, "spill area", "é\u0301\x7f", std::nullopt, 4, 4}}},
    };
    const std::string path = write("memory.pb", varnel::testing::encode_memory_profile(profile));
    const std::string first =
        "logicalTile=5 physicalTile=9 regions=3\n"
        "  address=0x4c010 size=256 end=0x4c110 category=code tensor=- live=0..end name=\"main\"\n"
        "  address=0x4c200 size=16 end=0x4c210 category=tensor tensor=3 live=2..7 name=\"x \\\"y\\\"\"\n"
        "  address=0xfffffff0 size=32 end=0x100000010 category=stack tensor=0 live=1..0 name=\"\"\n";
    const std::string second = "logicalTile=7 physicalTile=5 regions=0\n";
    const std::string third =
        "logicalTile=1 physicalTile=2 regions=1\n"
        "  address=0x50000 size=0 end=0x50000 category=spill area tensor=- live=4..4 name=\"é\\u{301}\\u{7f}\"\n";
    expect_output(run_varnel({"memory-inspect", path}), first + second + third);
    expect_output(run_varnel({"memory-inspect", path, "--tile", "5"}), first + second);
    expect_output(run_varnel({"memory-inspect", path, "--tile", "2", "--tile", "1"}), third);
    // A number that matches no tile prints nothing and still succeeds.
    expect_output(run_varnel({"memory-inspect", path, "--tile", "99"}), "");
}

}  // namespace
