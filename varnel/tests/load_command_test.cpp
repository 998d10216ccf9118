// "load" end to end through varnel-sim, and the device prologue that every
// command loading a package shares: report line, log records, the device's
// register traffic, and every way the bring-up can fail.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "device_command_fixtures.hpp"

namespace varnel::test {
namespace {

using varnel::testing::read_file;

class LoadCommand : public DeviceCommandTest {};

// The last load step (the initial mark), then what "load" does itself: the
// notice, the break-on-sync bits of tile 3 (its debug register 5 at
// 0x300d4, read and written back with bit 0x20, twice), the release with
// its read-back, then the credits.
TEST_F(LoadCommand, ReleasesTheLoadedPackageAndPreloadsItsCredits) {
    Application application = device_application(5, 128);
    application.device_config_writes = {{0x3044, 0x800}, {0x1000, 0x12}};
    const auto package = write_package(application);
    const auto run =
        this->run("idle", command_line("load", package, {"--break-on-sync-tile", "3", "--break-on-sync-tile", "3"}));

    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.out, (Lines{
                           "INFO starting command",
                           "DEBUG applied application device configuration offset=0x3044 value=0x00000800",
                           "DEBUG applied application device configuration offset=0x1000 value=0x00000012",
                           "INFO application startup released entry=main",
                           "INFO application device sync credits preloaded syncs=5 entry=main",
                           "tiles=128 entry=main releases=6 directLoad=PASS",
                           "INFO command completed",
                       }));
    // Without --final-mark a 128-tile package ends its initial
    // synchronization at mark 2.
    EXPECT_NE(std::find(run.trace.begin(), run.trace.end(), "write 0x302c 0x2"), run.trace.end());
    EXPECT_EQ(run.after_load(), (Lines{
                                    "write 0x3044 0x800",
                                    "read 0x300d4 = 0x0",
                                    "write 0x300d4 0x20",
                                    "read 0x300d4 = 0x20",
                                    "write 0x300d4 0x20",
                                    "write 0x302c 0x1",
                                    "read 0x302c = 0x1",
                                    "write 0x3030 0x5",
                                    "unmap node length=0x80000",
                                    "close",
                                }));
    // The configuration writes went to the device before the first tile.
    const auto applied = std::find(run.trace.begin(), run.trace.end(), "write 0x1000 0x12");
    const auto installed = std::find(run.trace.begin(), run.trace.end(), "write 0x2068 0x0");
    EXPECT_LT(applied, installed);
    EXPECT_EQ(run.faults, "");
}

// The records' field kinds: the count is an integer, names and register
// values are formatted values.
TEST_F(LoadCommand, RecordFieldsAreIntegersOrFormattedValues) {
    Application application = device_application(5);
    application.device_config_writes = {{0x3044, 0x800}};
    varnel::testing::RunOptions options;
    options.environment["IPU_LOG_FORMAT"] = "json";
    options.environment["VARNEL_LOG"] = "varnel=debug";
    const auto run = this->run("idle", command_line("load", write_package(application)), options);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    const auto& out = run.result.out;
    EXPECT_NE(out.find(R"("fields":{"message":"applied application device configuration","offset":"0x3044","value":"0x00000800"})"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(R"("fields":{"message":"application startup released","entry":"main"})"), std::string::npos);
    EXPECT_NE(out.find(R"("fields":{"message":"application device sync credits preloaded","syncs":5,"entry":"main"})"),
              std::string::npos);

    // A JSON line holds the entry point's name itself, whatever it holds;
    // only the report line shows it visibly.
    application.entry_points.front().name = "ma\x01in\"q";
    const auto hostile = this->run("idle", command_line("load", write_package(application, "hostile.pkg")), options);
    ASSERT_EQ(hostile.result.status, 0) << hostile.result.err;
    const auto& hostile_out = hostile.result.out;
    EXPECT_NE(hostile_out.find(R"("fields":{"message":"application startup released","entry":"ma\u0001in\"q"})"),
              std::string::npos)
        << hostile_out;
    EXPECT_NE(hostile_out.find(
                  R"("fields":{"message":"application device sync credits preloaded","syncs":5,"entry":"ma\u0001in\"q"})"),
              std::string::npos);
    EXPECT_NE(hostile_out.find("tiles=64 entry=ma\\u{1}in\"q releases=6 directLoad=PASS\n"), std::string::npos);
}

// The entry point and the release count: no credits at all, the first of
// two entry points of one name, the largest count (its sum does not wrap),
// and a name holding control characters.
TEST_F(LoadCommand, EntryPointsAndReleases) {
    struct Case {
        std::vector<ipu::package::EntryPoint> entries;
        std::vector<std::string> options;
        std::string report;
        Lines records;
        Lines credits;  // what follows the release
    };
    const std::vector<Case> cases{
        {{{.name = "main", .external_syncs = 0}},
         {},
         "tiles=64 entry=main releases=1 directLoad=PASS",
         {"INFO application startup released entry=main"},
         {}},
        {{{.name = "first", .external_syncs = 1}, {.name = "twice", .external_syncs = 2},
          {.name = "twice", .external_syncs = 9}},
         {"--entry", "twice"},
         "tiles=64 entry=twice releases=3 directLoad=PASS",
         {"INFO application startup released entry=twice",
          "INFO application device sync credits preloaded syncs=2 entry=twice"},
         {"write 0x3030 0x2"}},
        {{{.name = "all", .external_syncs = 0xffffffff}},
         {},
         "tiles=64 entry=all releases=4294967296 directLoad=PASS",
         {"INFO application startup released entry=all",
          "INFO application device sync credits preloaded syncs=4294967295 entry=all"},
         {"write 0x3030 0xffffffff"}},
        {{{.name = "ma\x1b[2Jin\n", .external_syncs = 0}},
         {},
         "tiles=64 entry=ma\\u{1b}[2Jin\\n releases=1 directLoad=PASS",
         {"INFO application startup released entry=ma\\u{1b}[2Jin\\n"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        Application application = varnel::testing::loadable_application();
        application.entry_points = c.entries;
        const auto run = this->run("idle", command_line("load", write_package(application), c.options));
        ASSERT_EQ(run.result.status, 0) << run.result.err;
        Lines expected{"INFO starting command"};
        expected.insert(expected.end(), c.records.begin(), c.records.end());
        expected.push_back(c.report);
        expected.push_back("INFO command completed");
        EXPECT_EQ(run.out, expected);
        Lines steps{"write 0x3044 0x800", "write 0x302c 0x1", "read 0x302c = 0x1"};
        steps.insert(steps.end(), c.credits.begin(), c.credits.end());
        steps.insert(steps.end(), {"unmap node length=0x80000", "close"});
        EXPECT_EQ(run.after_load(), steps);
    }
}

// The final mark reaches the loader, and the healthy device takes the mark
// "load" sends: its --final-mark, else the tile count / 64, never the
// package's startup mark. A device that takes another mark times out the
// initial synchronization.
TEST_F(LoadCommand, FinalMarkReachesTheInitialSynchronization) {
    Application application = device_application();
    application.host_exchange.startup_mark = 3;
    const auto package = write_package(application);
    const std::string timeout = "device timeout: application initial sync: device timeout: HSP register 0x302c: "
                                "expected 0, observed ";
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::uint32_t, std::string>> cases{
        {"idle", {"--final-mark", "5"}, 5, ""},
        {"idle", {"--final-mark", "3"}, 3, ""},
        {"idle", {}, 1, ""},
        {"sync-mark mark=5", {"--final-mark", "7"}, 7, timeout + "7"},
        {"sync-mark mark=5", {}, 1, timeout + "1"},
    };
    for (const auto& [scenario, options, mark, error] : cases) {
        SCOPED_TRACE(scenario + " " + std::to_string(mark));
        const auto run = this->run(scenario, command_line("load", package, options));
        // The loader's last mark before it releases the transport.
        const auto released = std::find(run.trace.begin(), run.trace.end(), "unmap anonymous length=42213376");
        std::string initial_mark;
        for (auto line = run.trace.begin(); line != released; ++line) {
            if (line->starts_with("write 0x302c ")) initial_mark = *line;
        }
        EXPECT_EQ(initial_mark, fmt::format("write 0x302c 0x{:x}", mark));
        if (error.empty()) {
            EXPECT_EQ(run.result.status, 0) << run.result.err;
            EXPECT_EQ(run.faults, "");
        } else {
            EXPECT_EQ(run.result.status, 1);
            EXPECT_EQ(run.result.err, failure(error));
        }
    }
}

// Every tile's memory holds its image after the load, from the first
// segment address on, as package-extract-tile writes it.
TEST_F(LoadCommand, TileMemoryHoldsEveryImage) {
    Application application = device_application();
    const std::size_t blob = application.add_blob(varnel::testing::noise(3000, 77));
    application.tiles[5].segments.push_back({.address = 0x60000, .memory_size = 4000, .blob = blob, .file_size = 3000});
    const auto package = write_package(application);
    const auto memory = dir_ / "memory";
    std::filesystem::create_directories(memory);
    varnel::testing::RunOptions options;
    options.environment[varnel::testing::kSimTileMemoryVariable] = memory.string();
    const auto run = this->run("idle", command_line("load", package), options);
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    for (const auto& tile : application.tiles) {
        const auto image = application.tile_image(tile.physical_tile).value();
        const auto written = read_file(memory / (std::to_string(tile.physical_tile) + ".bin"));
        ASSERT_EQ(written.size(), image.size()) << tile.physical_tile;
        EXPECT_EQ(std::memcmp(written.data(), image.data(), image.size()), 0) << tile.physical_tile;
    }
}

// Failures after the load: the entry point is chosen only once the package
// is loaded, and a break-on-sync tile outside the configuration space stops
// the command before the release; neither releases the application.
TEST_F(LoadCommand, FailuresAfterTheLoadLeaveTheApplicationUnreleased) {
    Application without_entry = varnel::testing::loadable_application();
    const auto bare = write_package(without_entry, "bare.pkg");
    const auto package = write_package(device_application(5));
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string, Lines>> cases{
        {bare, {}, "package has no entry point", {}},
        {package, {"--entry", "nope\x1b"}, "unknown entry point nope\x1b", {}},
        // Tile 3 keeps its bit; tile 5120's window lies past the space.
        {package,
         {"--break-on-sync-tile", "3", "--break-on-sync-tile", "5120"},
         "invalid device data: configuration offset 0x80014",
         {"write 0x3044 0x800", "read 0x300d4 = 0x0", "write 0x300d4 0x20"}},
    };
    for (const auto& [path, options, error, steps] : cases) {
        SCOPED_TRACE(error);
        const auto run = this->run("idle", command_line("load", path, options));
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.err, failure(error));
        EXPECT_EQ(run.out, (Lines{"INFO starting command"}));
        Lines expected = steps;
        expected.insert(expected.end(), {"unmap node length=0x80000", "close"});
        EXPECT_EQ(run.after_load(), expected);
    }
}

// The prologue's device steps in their order: open, initialise, the
// configuration image (its records, then the host sync marks cleared), the
// package's own writes, then the loader. A register written by both the
// image and the package ends with the package's value.
TEST_F(LoadCommand, PrologueStepsInOrder) {
    Application application = device_application();
    application.device_config_writes = {{0x2004, 2}};
    const auto run = this->run("idle", command_line("load", write_package(application)));
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.out[1], "DEBUG applied application device configuration offset=0x2004 value=0x00000002");
    ASSERT_GE(run.trace.size(), 17u);
    EXPECT_EQ(Lines(run.trace.begin(), run.trace.begin() + 17),
              (Lines{
                  "open /dev/ipu0 flags=0x80002 signals=blocked",
                  "map node length=0x80000 prot=0x3 flags=0x1",
                  "ioctl 0xc008ed0a value=0",
                  "ioctl 0xc008ed0e value=0",
                  "ioctl 0xed22 value=0",
                  "ioctl 0xc008ed1f mailbox sent=[0x4078020e, 0x0, 0x0, 0x0, 0x0]",
                  "ioctl 0xed23 value=0",
                  "ioctl 0xed24 value=0",
                  "ioctl 0x4004ed2d value=0",
                  "ioctl 0x4008ed2f pointee=0",
                  "write 0x2004 0x1",
                  "write 0x302c 0x0",
                  "read 0x302c = 0x0",
                  "write 0x3030 0x0",
                  "read 0x3030 = 0x0",
                  "write 0x2004 0x2",
                  "write 0x2068 0x0",
              }));
}

// The device prologue's failures, in its order: the files, then each device
// step. Each ends the command with the subsystem's error unchanged, and the
// device closed.
TEST_F(LoadCommand, PrologueFailures) {
    const auto package = write_package(device_application());
    const auto missing = (dir_ / "missing").string();
    const auto not_elf = dir_ / "not.elf";
    varnel::testing::write_file(not_elf, std::string("not an ELF file"));
    const auto short_image = dir_ / "short.ipucfg";
    varnel::testing::write_file(short_image, std::string("IPUCFG1"));
    const auto garbage = dir_ / "garbage.pkg";
    varnel::testing::write_file(garbage, std::string("garbage\n"));
    Application far_write = device_application();
    far_write.device_config_writes = {{0x1000, 1}, {0x80000, 2}};
    const auto far = write_package(far_write, "far.pkg");
    const std::string batch_timeout = "HSP register 0x302c: expected 0, observed 1";
    const std::string not_a_package = failure("Cap'n Proto error: Message has too many segments.",
                                              "Message has too many segments.");

    struct Case {
        std::string scenario;
        std::vector<std::string> files;
        std::string error;
        bool opens_device = true;
        std::string fault = "";
        Lines records = {};
        std::vector<std::string> options = {};
    };
    const std::vector<Case> cases{
        {"idle", {missing, bootloader_.string(), configuration_.string()}, failure("No such file or directory (os error 2)"), false},
        {"idle", {package, missing, configuration_.string()}, failure("No such file or directory (os error 2)"), false},
        {"idle", {package, bootloader_.string(), missing}, failure("No such file or directory (os error 2)"), false},
        {"idle", {garbage.string(), bootloader_.string(), configuration_.string()}, not_a_package, false},
        // Two bad files: the first one read is the one reported.
        {"idle", {garbage.string(), missing, configuration_.string()}, not_a_package, false},
        {"idle", {package, dir_.path().string(), missing}, failure("Is a directory (os error 21)"), false},
        {"idle", files(package), io_failure("open IPU device: No such file or directory (os error 2)"), true, "", {},
         {"--device", "/dev/ipu7"}},
        {"map-refused", files(package), io_failure("map configuration BAR: No such device (os error 19)")},
        {"attach-refused", files(package), io_failure("attach IPU: Operation not permitted (os error 1)")},
        {"id-returns-positive", files(package), io_failure("set IPU ID: ioctl returned 3")},
        {"request-fails request=0xed22", files(package), io_failure("stop monitoring: Input/output error (os error 5)")},
        {"idle", {package, bootloader_.string(), short_image.string()}, failure("invalid device data: bad configuration image")},
        // The write before it stays applied.
        {"idle", files(far), failure("invalid device data: configuration offset 0x80000"), true, "",
         {"DEBUG applied application device configuration offset=0x1000 value=0x00000001"}},
        {"idle", {package, not_elf.string(), configuration_.string()},
         failure("ELF error: unsupported object file format", "unsupported object file format")},
        {"autoloader-busy transfer=1", files(package), failure("device timeout: hardware autoloader")},
        {"autoloader-busy transfer=2", files(package), failure("device timeout: hardware autoloader")},
        {"corrupt-frame", files(package), failure("device timeout: bootloader batch 0: device timeout: " + batch_timeout),
         true, "batch 0: slot 0 frame 0: trailer is not 0xFF\n"},
        {"stall-batch batch=0", files(package), failure("device timeout: bootloader batch 0: device timeout: " + batch_timeout)},
        {"raise-after-last-batch", files(package),
         failure("device timeout: before execute sentinel: device timeout: " + batch_timeout)},
        {"stall-sentinel", files(package), failure("device timeout: execute sentinel: device timeout: " + batch_timeout)},
        {"stall-initial-sync", files(package),
         failure("device timeout: application initial sync: device timeout: " + batch_timeout)},
        {"map-fails occurrence=1", files(package), io_failure("allocate pinned host buffer: Cannot allocate memory (os error 12)")},
        {"attach-fails occurrence=1", files(package), io_failure("attach host buffer: Input/output error (os error 5)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario + " " + c.error);
        std::vector<std::string> args{"load"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto run = this->run(c.scenario, args);
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.err, c.error);
        Lines records{"INFO starting command"};
        records.insert(records.end(), c.records.begin(), c.records.end());
        EXPECT_EQ(run.out, records);
        EXPECT_EQ(run.faults, c.fault);
        EXPECT_EQ(run.opened_device(), c.opens_device);
        if (c.opens_device) {
            EXPECT_NE(run.trace.front().find(" signals=blocked"), std::string::npos) << run.trace.front();
            // A node that never opened has nothing to close.
            const bool opened = run.trace.front().find(" -> ") == std::string::npos;
            EXPECT_EQ(run.trace.back(), opened ? "close" : run.trace.front());
        }
    }
}

// A transport buffer whose detach the driver refuses stays mapped; the load
// goes on and succeeds, with a warning.
TEST_F(LoadCommand, RefusedTransportDetachIsAWarning) {
    const auto run = this->run("detach-fails occurrence=1", command_line("load", write_package(device_application(0))));
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(run.out, (Lines{
                           "INFO starting command",
                           "WARN host buffer detach failed; its memory stays mapped index=0 error=detach host "
                           "buffer: Input/output error (os error 5)",
                           "INFO application startup released entry=main",
                           "tiles=64 entry=main releases=1 directLoad=PASS",
                           "INFO command completed",
                       }));
    for (const auto& line : run.trace) EXPECT_FALSE(line.starts_with("unmap anonymous")) << line;
}

}  // namespace
}  // namespace varnel::test
