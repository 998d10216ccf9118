// "run-diagnostic" end to end through varnel-sim: the release, the
// completion poll, the binding values read from tile memory, the ERROR
// record of a completion that never comes, and the failures.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "device_command_fixtures.hpp"
#include "ipu/base/bytes.hpp"

namespace varnel::test {
namespace {

// The diagnostic application: completion on tile 9, and "values", one
// 32-bit word of the loaded image on each of the tiles 1 to 3.
Application diagnostic_application(std::uint32_t external_syncs = 8, std::size_t tiles = 64) {
    Application application = device_application(external_syncs, tiles);
    ipu::package::Binding values{.name = "values", .dtype = "u32", .shape = {3}};
    for (std::uint32_t tile = 1; tile <= 3; ++tile) {
        values.slices.push_back({.tile = tile, .tile_address = 0x4c010 + 8 * tile, .file_offset = 4 * (tile - 1), .size = 4});
    }
    application.outputs.push_back(std::move(values));
    return application;
}

// The word the loaded image holds at `address` of `tile`.
std::uint32_t image_word(const Application& application, std::uint32_t tile, std::uint32_t address) {
    return ipu::bytes::load_u32(application.tile_image(tile).value(), address - 0x4c010);
}

std::string value_line(const Application& application, std::size_t slice) {
    const auto& s = application.outputs[1].slices[slice];
    return fmt::format("binding=values slice={} physicalTile={} value={}", slice, s.tile,
                       image_word(application, s.tile, s.tile_address));
}

class RunDiagnostic : public DeviceCommandTest {
protected:
    DeviceRun diagnose(const std::string& scenario, const std::string& package, const std::string& binding,
                       const std::vector<std::string>& options = {}) {
        auto args = command_line("run-diagnostic", package, {binding});
        args.insert(args.end(), options.begin(), options.end());
        return run(scenario, args);
    }
};

// Break-on-sync bits first, then the notice, the credits and the release;
// the completion tile's context 0 (tile 9: 0x30240) is polled until it
// reads state 3, and the values are the loaded image's words.
TEST_F(RunDiagnostic, PrintsEveryValueOnceCompleted) {
    const Application application = diagnostic_application();
    const auto run = diagnose("idle", write_package(application), "values", {"--break-on-sync-tile", "4"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.out, (Lines{"INFO starting command", value_line(application, 0), value_line(application, 1),
                              value_line(application, 2), "INFO command completed"}));
    const Lines steps = run.after_load();
    ASSERT_GE(steps.size(), 8u);
    EXPECT_EQ(Lines(steps.begin(), steps.begin() + 8), (Lines{
                                                          "read 0x30114 = 0x0",
                                                          "write 0x30114 0x20",
                                                          "write 0x3044 0x800",
                                                          "write 0x3030 0x8",
                                                          "write 0x302c 0x1",
                                                          "read 0x302c = 0x1",
                                                          "read 0x30240 = 0x0",
                                                          "read 0x30240 = 0x3",
                                                      }));
    EXPECT_EQ(run.faults, "");
}

// The slices printed: every one in order, the chosen ones in the order
// given (a repeat read twice), none; "completion" itself; a completion
// slice that is not 4 bytes long; credits of 0 still written.
TEST_F(RunDiagnostic, ChosenSlicesAndBindings) {
    Application application = diagnostic_application();
    application.outputs.push_back({.name = "empty", .dtype = "u32"});
    const auto package = write_package(application);
    Application long_completion = diagnostic_application(0);
    long_completion.outputs[0].slices[0].size = 64;
    const auto long_package = write_package(long_completion, "long.pkg");

    const std::vector<std::tuple<std::string, std::string, std::vector<std::string>, Lines>> cases{
        {package, "values", {"--slice", "2", "--slice", "0", "--slice", "2"},
         {value_line(application, 2), value_line(application, 0), value_line(application, 2)}},
        {package, "empty", {}, {}},
        {package, "completion", {}, {"binding=completion slice=0 physicalTile=9 value=1"}},
        {long_package, "values", {"--slice", "1"}, {value_line(long_completion, 1)}},
    };
    for (const auto& [path, binding, options, values] : cases) {
        SCOPED_TRACE(binding);
        const auto run = diagnose("idle", path, binding, options);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        Lines expected{"INFO starting command"};
        expected.insert(expected.end(), values.begin(), values.end());
        expected.push_back("INFO command completed");
        EXPECT_EQ(run.out, expected);
    }
    const auto zero = diagnose("idle", long_package, "values", {"--slice", "0"});
    const Lines steps = zero.after_load();
    EXPECT_EQ(Lines(steps.begin(), steps.begin() + 3), (Lines{"write 0x3044 0x800", "write 0x3030 0x0", "write 0x302c 0x1"}));
}

// A binding name from the package is shown with its control characters
// escaped.
TEST_F(RunDiagnostic, BindingNamesAreShownVisibly) {
    Application application = diagnostic_application();
    application.outputs[1].name = "val\tues\x1b";
    const auto run = diagnose("idle", write_package(application), "val\tues\x1b", {"--slice", "0"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const std::string line = value_line(application, 0);
    EXPECT_EQ(run.out[1], "binding=val\\tues\\u{1b}" + line.substr(line.find(' ')));
}

// A completion that does not come: the ERROR record's snapshot over the
// package's 64 tiles (every row sums to 64) and the stopped contexts 0 and
// 1 of the tiles 0, 2, 32, 53 and 63, with the debug instructions run on
// tile 53 (its instruction register is 0x30d4c): a stopped context 1 is
// read for its status, program counter, $m1 and $m15, in that order.
TEST_F(RunDiagnostic, CompletionTimeoutLogsTheSnapshot) {
    const auto package = write_package(diagnostic_application());
    const std::string all_zero = "[[64, 0, 0, 0], [64, 0, 0, 0], [64, 0, 0, 0], [64, 0, 0, 0], [64, 0, 0, 0], "
                                 "[64, 0, 0, 0], [64, 0, 0, 0]]";
    const std::vector<std::tuple<std::string, std::string, Lines>> cases{
        {"never-complete", "states=" + all_zero + " context_diagnostics=[]", {}},
        {"never-complete; tile-context tile=53 context=1 state=2 status=0x31 pc=0x4c700 m1=0x44 m15=0x4c3f0",
         "states=[[64, 0, 0, 0], [63, 0, 1, 0], [64, 0, 0, 0], [64, 0, 0, 0], [64, 0, 0, 0], [64, 0, 0, 0], "
         "[64, 0, 0, 0]] context_diagnostics=[(53, 1, 3, 313088, 68, 312304)]",
         {
             "write 0x30d4c 0x41000001",  // status into $m0
             "write 0x30d4c 0x43008070",  // $m0 out
             "write 0x30d4c 0x41000000",  // program counter into $m0
             "write 0x30d4c 0x43008070",
             "write 0x30d4c 0x43108070",  // $m1 out
             "write 0x30d4c 0x43f08070",  // $m15 out
         }},
        // Tile 0: context 0 stopped (2), context 1 trapped (3, BreakOnSync);
        // tile 2: context 1 stopped with InstructionBreak; tile 32: context 0
        // in state 3 and context 1 in state 2, two records; tile 53: nothing
        // stopped; tile 63: context 0 stopped, context 6 not looked at.
        {"diagnostic-snapshot",
         "states=[[60, 1, 2, 1], [60, 1, 2, 1], [63, 1, 0, 0], [63, 1, 0, 0], [63, 1, 0, 0], [63, 1, 0, 0], "
         "[62, 1, 0, 1]] context_diagnostics=[(0, 0, 0, 311552, 0, 0), (0, 1, 4, 311808, 17, 311536), "
         "(2, 1, 15, 312064, 34, 311792), (32, 0, 0, 312320, 0, 0), (32, 1, 8, 312576, 51, 312048), "
         "(63, 0, 0, 312832, 0, 0)]",
         {}},
    };
    for (const auto& [scenario, snapshot, tile_53] : cases) {
        SCOPED_TRACE(scenario);
        const auto run = diagnose(scenario, package, "values");
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.err, failure("diagnostic completion timed out"));
        EXPECT_EQ(run.out, (Lines{"INFO starting command", "ERROR diagnostic application did not complete " + snapshot +
                                                               " error=diagnostic completion timed out"}));
        // 10 s of polls, 100 µs of sleep and one 1 µs state read each.
        const auto sleeps = std::count(run.trace.begin(), run.trace.end(), "sleep 100us");
        EXPECT_GT(sleeps, 98000);
        EXPECT_LE(sleeps, 100000);
        Lines instructions;
        std::copy_if(run.trace.begin(), run.trace.end(), std::back_inserter(instructions),
                     [](const std::string& line) { return line.starts_with("write 0x30d4c "); });
        EXPECT_EQ(instructions, tile_53);
    }
}

// The completion poll's last read. With register reads taking no time,
// the 100 001st read falls exactly on the 10 s deadline: a state 3 seen
// there counts as completion, and the one after it is never made.
TEST_F(RunDiagnostic, CompletionSeenAtTheDeadline) {
    const auto package = write_package(diagnostic_application());
    const auto in_time = diagnose("timing access=0; completion polls=100001", package, "completion");
    EXPECT_EQ(in_time.result.status, 0) << in_time.result.err;
    EXPECT_EQ(in_time.out[1], "binding=completion slice=0 physicalTile=9 value=1");

    const auto late = diagnose("timing access=0; completion polls=100002", package, "completion");
    EXPECT_EQ(late.result.status, 1);
    EXPECT_EQ(late.result.err, failure("diagnostic completion timed out"));
    // Tile 9's context states: polled 100 001 times, 100 µs apart.
    const auto polls = std::find(late.trace.begin(), late.trace.end(), "read 0x30240 = 0x0");
    EXPECT_EQ(std::count(polls, late.trace.end(), "sleep 100us"), 100000);
}

// A package of 128 tiles: the loader is given the final mark 0, so the
// initial synchronization ends at mark 2, the tile count / 64.
TEST_F(RunDiagnostic, DefaultFinalMarkFollowsTheTileCount) {
    const Application application = diagnostic_application(8, 128);
    const auto run = diagnose("idle", write_package(application), "values", {"--slice", "0"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.out[1], value_line(application, 0));
    EXPECT_NE(std::find(run.trace.begin(), run.trace.end(), "write 0x302c 0x2"), run.trace.end());
}

// The failures, in the command's order: the package's own checks before
// the device is touched; after the release the completion binding, the
// poll, the completion word and the chosen slices.
TEST_F(RunDiagnostic, Failures) {
    const auto package = write_package(diagnostic_application());
    Application no_entry = diagnostic_application();
    no_entry.entry_points.clear();
    Application no_completion = diagnostic_application();
    no_completion.outputs.erase(no_completion.outputs.begin());
    Application empty_completion = diagnostic_application();
    empty_completion.outputs[0].slices.clear();
    Application odd = diagnostic_application();
    odd.outputs[1].slices[1].size = 8;
    odd.outputs[1].slices[2].tile_address = 0x4c012;
    // Shorter than one u32 is refused as well as longer.
    auto sized = [](std::uint64_t size) {
        Application application = diagnostic_application();
        application.outputs[1].slices[1].size = size;
        return application;
    };
    const Application values = diagnostic_application();

    struct Case {
        std::string scenario;
        std::string package;
        std::string binding;
        std::vector<std::string> options;
        std::string error;
        Lines printed = {};
        bool released = true;
        bool opens_device = true;
    };
    const auto no_entry_package = write_package(no_entry, "no-entry.pkg");
    const std::vector<Case> cases{
        // The package's own checks leave the device untouched, the entry
        // point first.
        {"idle", no_entry_package, "values", {}, failure("package has no entry point"), {}, false, false},
        {"idle", package, "value", {}, failure("unknown output binding value"), {}, false, false},
        {"idle", no_entry_package, "value", {}, failure("package has no entry point"), {}, false, false},
        {"idle", write_package(no_completion, "no-completion.pkg"), "values", {}, failure("package has no completion binding")},
        {"idle", write_package(empty_completion, "empty-completion.pkg"), "values", {},
         failure("package has no completion binding")},
        {"completion word=0", package, "values", {}, failure("coordinator trapped before storing completion")},
        {"completion word=2", package, "values", {}, failure("coordinator trapped before storing completion")},
        {"idle", package, "values", {"--slice", "1", "--slice", "5", "--slice", "0"}, failure("binding slice 5 is out of range"),
         {value_line(values, 1)}},
        {"idle", write_package(odd, "odd.pkg"), "values", {}, failure("diagnostic binding slices must contain one u32"),
         {value_line(values, 0)}},
        {"idle", write_package(sized(0), "empty-slice.pkg"), "values", {},
         failure("diagnostic binding slices must contain one u32"), {value_line(values, 0)}},
        {"idle", write_package(sized(2), "short-slice.pkg"), "values", {},
         failure("diagnostic binding slices must contain one u32"), {value_line(values, 0)}},
        {"idle", write_package(odd, "odd.pkg"), "values", {"--slice", "2"},
         failure("invalid device data: invalid tile memory address 0x4c012")},
        // The tile's debug instruction fails while the snapshot is taken:
        // that error, and no record.
        {"diagnostic-snapshot; tdi-fault tile=0", package, "values", {},
         failure("invalid device data: TDI instruction failed with status 0x1")},
        {"stall-initial-sync", package, "values", {},
         failure("device timeout: application initial sync: device timeout: HSP register 0x302c: expected 0, observed 1"),
         {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario + " " + c.error);
        const auto run = diagnose(c.scenario, c.package, c.binding, c.options);
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.err, c.error);
        Lines expected{"INFO starting command"};
        expected.insert(expected.end(), c.printed.begin(), c.printed.end());
        EXPECT_EQ(run.out, expected);
        const Lines steps = run.after_load();
        const bool released = std::find(steps.begin(), steps.end(), "write 0x302c 0x1") != steps.end();
        EXPECT_EQ(released, c.released);
        EXPECT_EQ(run.opened_device(), c.opens_device);
        if (run.opened_device()) {
            EXPECT_EQ(run.trace.back(), "close");
        }
    }

    // Those checks come before the bootloader file is even read.
    const auto unread = run("idle", {"run-diagnostic", package, (dir_ / "missing").string(), configuration_.string(),
                                     "value"});
    EXPECT_EQ(unread.result.err, failure("unknown output binding value"));
    EXPECT_FALSE(unread.opened_device());
}

}  // namespace
}  // namespace varnel::test
