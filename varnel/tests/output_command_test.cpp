// "run-output" end to end through varnel-sim: the two host buffers, the
// credit grants, the output slice written to its file, and every way out
// detaching what was attached before any memory is unmapped.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "device_command_fixtures.hpp"

namespace varnel::test {
namespace {

using varnel::testing::read_file;

// What the simulated application writes at offset i of the page buffer.
std::string page_bytes(std::size_t offset, std::size_t size) {
    std::string bytes;
    for (std::size_t i = offset; i < offset + size; ++i) bytes.push_back(static_cast<char>(i % 251));
    return bytes;
}

// One credit grant taken by the device.
Lines granted(std::uint32_t credits) {
    if (credits == 0) return {"write 0x3030 0x0", "read 0x3030 = 0x0"};
    return {fmt::format("write 0x3030 0x{:x}", credits), fmt::format("read 0x3030 = 0x{:x}", credits),
            "read 0x3030 = 0x0"};
}

// Buffer 0 then buffer 1 detached, then the command buffer, the page
// buffer (of `page_size` bytes) and the device released.
Lines detached_and_released(std::size_t page_size) {
    return {"ioctl 0xc008ed0c value=0", "ioctl 0xc008ed0c value=1", "unmap anonymous length=4096",
            fmt::format("unmap anonymous length={}", page_size), "unmap node length=0x80000", "close"};
}

// From the page buffer's creation to both attachments.
Lines attached(std::size_t page_size) {
    return {fmt::format("map anonymous length={} prot=0x3 flags=0x8022", page_size),
            "map anonymous length=4096 prot=0x3 flags=0x8022",
            "write 0x302c 0x1",
            "read 0x302c = 0x1",
            "read 0x3030 = 0x0",
            "write 0x3044 0x800",
            "ioctl 0xc008ed0b attach index=1 size=4096",
            "write 0x3044 0x800",
            fmt::format("ioctl 0xc008ed0b attach index=0 size={}", page_size)};
}

Lines joined(std::initializer_list<Lines> parts) {
    Lines all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class RunOutput : public DeviceCommandTest {
protected:
    DeviceRun output_run(const std::string& scenario, const std::string& package,
                         const std::vector<std::string>& options = {}) {
        auto args = command_line("run-output", package, {"-o", output_.string()});
        args.insert(args.end(), options.begin(), options.end());
        return run(scenario, args);
    }

    std::filesystem::path output_ = dir_ / "out.bin";
};

// All defaults: a 4096-byte page buffer, bytes 64 to 67 saved. Ten external
// syncs: one credit, a bulk grant of three, one per output phase. Then an
// 8192-byte page, so that the command buffer is seen made after it and
// released before it, on a 128-tile package whose load ends at mark 2.
TEST_F(RunOutput, SavesTheSliceAfterEveryCredit) {
    const std::vector<std::tuple<std::size_t, std::vector<std::string>, std::size_t>> cases{
        {64, {}, 4096},
        {128, {"--page-size", "8192"}, 8192},
    };
    for (const auto& [tiles, options, page_size] : cases) {
        SCOPED_TRACE(page_size);
        std::filesystem::remove(output_);
        const auto run = output_run("idle", write_package(device_application(10, tiles)), options);
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(run.out, (Lines{"INFO starting command",
                                  "entry=main outputBytes=4 output=" + output_.string() + " directOutput=EXPERIMENTAL",
                                  "INFO command completed"}));
        EXPECT_EQ(read_file(output_), page_bytes(64, 4));
        const Lines phase = granted(1);
        EXPECT_EQ(run.after_load(), joined({attached(page_size), granted(1), granted(3), phase, phase, phase, phase,
                                            phase, phase, {"fence"}, detached_and_released(page_size)}));
        EXPECT_NE(std::find(run.trace.begin(), run.trace.end(), fmt::format("write 0x302c 0x{:x}", tiles / 64)),
                  run.trace.end());
        EXPECT_EQ(run.faults, "");
    }
}

// Where the slice lies: checked before the bootloader is even read, and
// the bytes saved when it fits.
TEST_F(RunOutput, SliceOfThePageBuffer) {
    const auto package = write_package(device_application());
    const std::string outside = failure("output slice is outside the attached host page");
    const std::vector<std::tuple<std::vector<std::string>, std::string, std::string>> cases{
        {{"--size", "0"}, outside, ""},
        {{"--page-offset", "4096", "--size", "1"}, outside, ""},
        {{"--page-offset", "4093", "--size", "4"}, outside, ""},
        {{"--page-size", "100", "--page-offset", "0x40", "--size", "37"}, outside, ""},
        // A page that could never be attached is looked at after the slice.
        {{"--page-size", "4294967296", "--size", "0"}, outside, ""},
        {{"--page-offset", "4092", "--size", "4"}, "", page_bytes(4092, 4)},
        {{"--page-offset", "0x80", "--size", "3"}, "", page_bytes(128, 3)},
        {{"--page-offset", "128", "--size", "3"}, "", page_bytes(128, 3)},
        {{"--page-size", "300", "--page-offset", "0", "--size", "300"}, "", page_bytes(0, 300)},
    };
    for (const auto& [options, error, bytes] : cases) {
        SCOPED_TRACE(::testing::PrintToString(options));
        std::filesystem::remove(output_);
        if (error.empty()) {
            const auto run = output_run("idle", package, options);
            EXPECT_EQ(run.result.status, 0) << run.result.err;
            EXPECT_EQ(read_file(output_), bytes);
            continue;
        }
        // A missing bootloader file is not reported: the slice comes first.
        std::vector<std::string> args{"run-output", package, (dir_ / "missing").string(), configuration_.string(),
                                      "-o", output_.string()};
        args.insert(args.end(), options.begin(), options.end());
        const auto run = this->run("idle", args);
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.err, error);
        EXPECT_FALSE(run.opened_device());
        EXPECT_FALSE(std::filesystem::exists(output_));
    }
}

// A page buffer that could never be attached is refused before anything
// is read, opened or allocated, instead of after the release.
TEST_F(RunOutput, PageBufferBeyondThirtyTwoBitsIsRefusedFirst) {
    std::vector<std::string> args{"run-output", write_package(device_application()), (dir_ / "missing").string(),
                                  configuration_.string(), "-o", output_.string(), "--page-size", "4294967296"};
    const auto run = this->run("idle", args);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, failure("invalid device data: host buffer too large"));
    EXPECT_FALSE(run.opened_device());
}

// The entry point and its external syncs: the bulk grant from 0 to the
// largest that GS2's 16 bits can show; fewer than 7 or a bulk grant past
// 16 bits fail after the first credit, with both buffers detached.
TEST_F(RunOutput, ExternalSyncsOfTheEntryPoint) {
    struct Case {
        std::vector<ipu::package::EntryPoint> entries;
        std::vector<std::string> options;
        std::string error;
        Lines bulk;  // the steps after the first credit
    };
    const std::vector<Case> cases{
        {{{.name = "main", .external_syncs = 7}}, {}, "", granted(0)},
        {{{.name = "main", .external_syncs = 7 + 0xffff}}, {}, "", granted(0xffff)},
        {{{.name = "main", .external_syncs = 6}}, {}, "entry point has too few output phases", {}},
        // 0x10000 would read as taken the moment it is written.
        {{{.name = "main", .external_syncs = 7 + 0x10000}}, {}, "entry point has too many external syncs", {}},
        {{{.name = "main", .external_syncs = 0xffffffff}}, {}, "entry point has too many external syncs", {}},
        {{{.name = "few", .external_syncs = 3}, {.name = "out", .external_syncs = 9}, {.name = "out", .external_syncs = 2}},
         {"--entry", "out"},
         "",
         granted(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries.front().external_syncs);
        std::filesystem::remove(output_);
        Application application = varnel::testing::loadable_application();
        application.entry_points = c.entries;
        const auto run = output_run("idle", write_package(application), c.options);
        Lines expected = joined({attached(4096), granted(1), c.bulk});
        if (c.error.empty()) {
            ASSERT_EQ(run.result.status, 0) << run.result.err;
            const Lines phase = granted(1);
            expected = joined({expected, phase, phase, phase, phase, phase, phase, {"fence"}});
            EXPECT_EQ(read_file(output_), page_bytes(64, 4));
        } else {
            EXPECT_EQ(run.result.status, 1);
            EXPECT_EQ(run.result.err, failure(c.error));
            EXPECT_FALSE(std::filesystem::exists(output_));
        }
        EXPECT_EQ(run.after_load(), joined({expected, detached_and_released(4096)}));
    }
}

// The choice of the entry point and a name from the package in the report.
TEST_F(RunOutput, EntryPointChoice) {
    Application unnamed = varnel::testing::loadable_application();
    const auto bare = write_package(unnamed, "bare.pkg");
    const auto package = write_package(device_application());
    for (const auto& [path, options, error] : std::vector<std::tuple<std::string, std::vector<std::string>, std::string>>{
             {bare, {}, "package has no entry point"},
             {package, {"--entry", "other"}, "unknown entry point other"},
             // The entry point is chosen before the slice is looked at.
             {bare, {"--size", "0"}, "package has no entry point"},
             {package, {"--entry", "other", "--page-offset", "4096"}, "unknown entry point other"},
         }) {
        SCOPED_TRACE(error);
        const auto run = output_run("idle", path, options);
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.err, failure(error));
        EXPECT_FALSE(run.opened_device());
    }

    Application odd = device_application();
    odd.entry_points[0].name = "out\x1b[31m";
    const auto run = output_run("idle", write_package(odd, "odd.pkg"));
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.out[1], "entry=out\\u{1b}[31m outputBytes=4 output=" + output_.string() + " directOutput=EXPERIMENTAL");
}

// A device that never writes the page: zero bytes are saved.
TEST_F(RunOutput, UnwrittenPageSavesZeros) {
    const auto run = output_run("no-output", write_package(device_application()), {"--size", "16"});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(read_file(output_), std::string(16, '\0'));
}

// Failures once the device is up: each leaves no output file, detaches the
// buffers that were attached (index 0 first) and releases the rest, the
// command buffer before the page buffer. The page buffer is 8192 bytes, so
// that the two can be told apart.
TEST_F(RunOutput, FailuresDetachWhatWasAttached) {
    const auto package = write_package(device_application(10));
    // A package configuration write leaves 5 in GS2 and the device does not
    // clear it: the wait after the release times out, nothing attached yet.
    Application preloaded = device_application(10);
    preloaded.device_config_writes = {{0x3030, 5}};
    const auto stale = write_package(preloaded, "stale.pkg");
    const std::string stuck = "device timeout: HSP register 0x3030: expected 0, observed ";
    const Lines phase = granted(1);
    const Lines untaken = {"write 0x3030 0x1", "read 0x3030 = 0x1"};
    const Lines both = attached(8192);
    const Lines page_map = {"map anonymous length=8192 prot=0x3 flags=0x8022"};
    const Lines command_map = {"map anonymous length=4096 prot=0x3 flags=0x8022"};
    const Lines released = {"unmap anonymous length=4096", "unmap anonymous length=8192", "unmap node length=0x80000",
                            "close"};
    struct Case {
        std::string scenario;
        std::string error;
        Lines steps;
        std::string package;
        Lines records = {};
    };
    const std::vector<Case> cases{
        // GS2 is not cleared after the release: nothing attached yet.
        {"idle", failure(stuck + "5"),
         joined({page_map, command_map, {"write 0x302c 0x1", "read 0x302c = 0x1", "read 0x3030 = 0x5"}, released}),
         stale, {"DEBUG applied application device configuration offset=0x3030 value=0x00000005"}},
        // The first credit and the bulk grant.
        {"stop-credits grant=1", failure(stuck + "1"), joined({both, untaken, detached_and_released(8192)}), package},
        {"stop-credits grant=2", failure(stuck + "3"),
         joined({both, granted(1), {"write 0x3030 0x3", "read 0x3030 = 0x3"}, detached_and_released(8192)}), package},
        // Grant 5 is phase 2's.
        {"stop-credits grant=5", failure("host output phase 2", stuck + "1"),
         joined({both, granted(1), granted(3), phase, phase, untaken, detached_and_released(8192)}), package},
        // The page buffer, then the command buffer, cannot be allocated.
        {"map-fails occurrence=2", io_failure("allocate pinned host buffer: Cannot allocate memory (os error 12)"),
         {"map anonymous length=8192 prot=0x3 flags=0x8022 -> -1 (errno 12)", "unmap node length=0x80000", "close"},
         package},
        {"map-fails occurrence=3", io_failure("allocate pinned host buffer: Cannot allocate memory (os error 12)"),
         joined({page_map,
                 {"map anonymous length=4096 prot=0x3 flags=0x8022 -> -1 (errno 12)", "unmap anonymous length=8192",
                  "unmap node length=0x80000", "close"}}),
         package},
        // The command buffer's attach fails: nothing to detach; the page
        // buffer's: only buffer 1.
        {"attach-fails occurrence=2", io_failure("attach host buffer: Input/output error (os error 5)"),
         joined({Lines(both.begin(), both.end() - 3), {"ioctl 0xc008ed0b attach index=1 size=4096 -> -1 (errno 5)"},
                 released}),
         package},
        {"attach-fails occurrence=3", io_failure("attach host buffer: Input/output error (os error 5)"),
         joined({Lines(both.begin(), both.end() - 1),
                 {"ioctl 0xc008ed0b attach index=0 size=8192 -> -1 (errno 5)", "ioctl 0xc008ed0c value=1"}, released}),
         package},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario + " " + c.error);
        std::filesystem::remove(output_);
        const auto run = output_run(c.scenario, c.package, {"--page-size", "8192"});
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.err, c.error);
        EXPECT_EQ(run.out, joined({{"INFO starting command"}, c.records}));
        EXPECT_EQ(run.after_load(), c.steps);
        EXPECT_FALSE(std::filesystem::exists(output_));
    }

    // The output file cannot be written: after the fence, and still
    // detached and released.
    const auto unwritable = dir_ / "missing" / "out.bin";
    const auto run = this->run("idle", command_line("run-output", package, {"-o", unwritable.string()}));
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.err, failure("No such file or directory (os error 2)"));
    const Lines steps = run.after_load();
    EXPECT_EQ(Lines(steps.end() - 7, steps.end()), joined({{"fence"}, detached_and_released(4096)}));
}

// A detach the driver refuses leaves that buffer mapped for the rest of the
// process (the device may still write into it), with a warning; the
// command's outcome is unchanged, and no host-memory rule is broken.
TEST_F(RunOutput, RefusedDetachKeepsTheBufferMapped) {
    const auto package = write_package(device_application());
    const auto few = write_package(device_application(6), "few.pkg");
    const std::string refused = "error=detach host buffer: Input/output error (os error 5)";
    // Detach 1 is the loader's transport; 2 is buffer 0, 3 buffer 1.
    const std::vector<std::tuple<std::string, std::string, int, std::string, Lines>> cases{
        {"detach-fails occurrence=2", package, 0, "WARN host buffer detach failed; its memory stays mapped index=0 " + refused,
         {"ioctl 0xc008ed0c value=0 -> -1 (errno 5)", "ioctl 0xc008ed0c value=1", "unmap anonymous length=4096",
          "unmap node length=0x80000", "close"}},
        {"detach-fails occurrence=3", package, 0, "WARN host buffer detach failed; its memory stays mapped index=1 " + refused,
         {"ioctl 0xc008ed0c value=0", "ioctl 0xc008ed0c value=1 -> -1 (errno 5)", "unmap anonymous length=8192",
          "unmap node length=0x80000", "close"}},
        {"detach-fails occurrence=2", few, 1, "WARN host buffer detach failed; its memory stays mapped index=0 " + refused,
         {"ioctl 0xc008ed0c value=0 -> -1 (errno 5)", "ioctl 0xc008ed0c value=1", "unmap anonymous length=4096",
          "unmap node length=0x80000", "close"}},
    };
    for (const auto& [scenario, path, status, warning, release] : cases) {
        SCOPED_TRACE(scenario + " " + path);
        const auto run = output_run(scenario, path, {"--page-size", "8192"});
        EXPECT_EQ(run.result.status, status) << run.result.err;
        ASSERT_GE(run.out.size(), 2u);
        EXPECT_EQ(run.out[1], warning);
        const Lines steps = run.after_load();
        ASSERT_GE(steps.size(), release.size());
        EXPECT_EQ(Lines(steps.end() - static_cast<long>(release.size()), steps.end()), release);
    }
}

}  // namespace
}  // namespace varnel::test
