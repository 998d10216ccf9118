// "host-run" end to end through varnel-sim: the choice of road, the calls
// with their input and output files, the output-file rule, the report line,
// and what a failed call or run says.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "device_command_fixtures.hpp"
#include "ipu/driver/device.hpp"
#include "ipu/driver/host_session.hpp"
#include "varnel/host_run.hpp"
#include "varnel/testing/sim_device.hpp"

namespace varnel::test {
namespace {

namespace fs = std::filesystem;
using ipu::package::Bytes;
using ipu::package::HostCall;
using varnel::testing::read_file;

// Written before the load on the direct road, after it on the runtime's.
constexpr const char* kConfigWrite = "write 0x4000 0x77";
// Where this unmap falls relative to kConfigWrite in the trace tells `road` which road a run took.
constexpr const char* kTransportUnmapped = "unmap anonymous length=42213376";
// The wait failure shared by the timeout cases below.
const std::string kGs2Timeout = "device timeout: HSP register 0x3030: expected 0, observed 1";

// Adds the 0x4000 = 0x77 configuration write, which appears in the trace as kConfigWrite.
Application graph_application(std::size_t tiles = 64) {
    Application application = varnel::testing::host_graph_application(tiles);
    application.device_config_writes = {{.offset = 0x4000, .value = 0x77}};
    return application;
}

// Every caller here passes a name the package has, such as "graph" or "initialize".
const HostCall& call_named(const Application& application, std::string_view name) {
    return *ipu::driver::find_host_call(application.host_exchange, name);
}

std::string text_of(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Byte i is start + 7i, truncated to a byte. For example, counting(16, 5) begins 5, 12, 19.
Bytes counting(std::size_t length, int start) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::byte>(start + 7 * i);
    return bytes;
}

enum class Road { None, Direct, Runtime };

class HostRunCommand : public DeviceCommandTest {
protected:
    HostRunCommand() {
        // The runtime road reads all 40 bytes of graph.in: two 16-byte graph inputs plus 8 bytes
        // of weights. Each direct-road call reads its own file.
        varnel::testing::write_file(dir_ / "graph.in", counting(40, 3));  // both invocations and the weights
        varnel::testing::write_file(dir_ / "tokens.in", counting(16, 5));
        varnel::testing::write_file(dir_ / "weights.in", counting(8, 9));
    }

    DeviceRun host_run(const std::string& scenario, const std::string& package, const std::vector<std::string>& rest) {
        return run(scenario, command_line("host-run", package, rest));
    }

    std::string in(const std::string& name) const { return (dir_ / name).string(); }

    // Direct when the config write precedes the transport unmap, Runtime when it follows. None
    // when either line is missing.
    static Road road(const DeviceRun& run) {
        const auto write = std::find(run.trace.begin(), run.trace.end(), kConfigWrite);
        const auto unmapped = std::find(run.trace.begin(), run.trace.end(), kTransportUnmapped);
        if (write == run.trace.end() || unmapped == run.trace.end()) return Road::None;
        return write < unmapped ? Road::Direct : Road::Runtime;
    }

    // Counts writes of 1 to 0x3030, the HSP register named in kGs2Timeout.
    static std::size_t acknowledgements(const DeviceRun& run) {
        return static_cast<std::size_t>(std::count(run.trace.begin(), run.trace.end(), "write 0x3030 0x1"));
    }

    // The 12 bytes "graph" returns for 16 input bytes.
    static std::string graph_output(const Bytes& input) {
        return text_of(varnel::testing::expected_call_output(call_named(graph_application(), "graph"), input));
    }
};

// Copies the bytes in [offset, offset + length). The caller keeps the range inside `bytes`.
Bytes part(const Bytes& bytes, std::size_t offset, std::size_t length) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                 bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

TEST_F(HostRunCommand, WholeGraphThroughTheHostRuntime) {
    const auto out = dir_ / "graph.out";
    const auto run = host_run("idle", write_package(graph_application()),
                              {"graph", "--input", "graph=" + in("graph.in"), "--output", "graph=" + out.string()});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(road(run), Road::Runtime);
    const Bytes input = counting(40, 3);
    // The output file holds the two graph results, for input bytes 0..16 and 16..32, one after the
    // other. The last 8 bytes were the weights.
    EXPECT_EQ(read_file(out), graph_output(part(input, 0, 16)) + graph_output(part(input, 16, 16)));
    EXPECT_EQ(acknowledgements(run), 10u);  // rendezvous, initialize, two graphs; no final acknowledgement
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), "hostCalls=2 directHostRun=PASS"), 1);
    EXPECT_EQ(run.out.back(), "INFO command completed");
    EXPECT_EQ(run.faults, "");
}

TEST_F(HostRunCommand, CallsOneByOneOnTheDirectRoad) {
    const auto out = dir_ / "graph.out";
    const auto run = host_run("idle", write_package(graph_application()),
                              {"initialize", "graph", "--input", "initialize=" + in("weights.in"), "--input",
                               "graph=" + in("tokens.in"), "--output", "graph=" + out.string()});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(road(run), Road::Direct);
    EXPECT_EQ(read_file(out), graph_output(counting(16, 5)));
    EXPECT_EQ(acknowledgements(run), 6u);  // rendezvous, initialize, one graph
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), "hostCalls=2 directHostRun=PASS"), 1);
    // The session ends before the device closes: its pages detached newest
    // first, its storage unmapped.
    const Lines end(run.trace.end() - 5, run.trace.end());
    EXPECT_EQ(end, (Lines{"ioctl 0xc008ed0c value=2", "ioctl 0xc008ed0c value=1", "unmap anonymous length=8192",
                          "unmap node length=0x80000", "close"}));
    EXPECT_EQ(run.faults, "");
}

TEST_F(HostRunCommand, ChoiceOfRoad) {
    struct Case {
        const char* name;
        std::vector<std::string> calls;  // of the package
        std::vector<std::string> requested;
        Road road;
    };
    // Only a single "graph" request takes the runtime road, and only when the package's calls are
    // "graph" alone or "initialize" and "graph".
    const std::vector<Case> cases{
        {"graph alone, of initialize and graph", {"initialize", "graph"}, {"graph"}, Road::Runtime},
        {"graph alone, of graph alone", {"graph"}, {"graph"}, Road::Runtime},
        {"graph twice", {"initialize", "graph"}, {"graph", "graph"}, Road::Direct},
        {"initialize and graph", {"initialize", "graph"}, {"initialize", "graph"}, Road::Direct},
        {"graph beside another call", {"graph", "other"}, {"graph"}, Road::Direct},
        {"another call alone", {"other"}, {"other"}, Road::Direct},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Application application = graph_application();
        std::vector<HostCall> calls;
        for (const auto& name : c.calls) {
            // "other" is a copy of the graph call, renamed and given command 9.
            HostCall call = call_named(application, name == "other" ? "graph" : name);
            call.name = name;
            if (name == "other") call.command = 9;
            calls.push_back(call);
        }
        application.host_exchange.calls = calls;
        std::vector<std::string> args = c.requested;
        // The runtime road needs the 40-byte graph.in. The direct road's graph call takes the
        // 16-byte tokens.in.
        const bool whole = c.road == Road::Runtime;
        args.insert(args.end(), {"--input", "graph=" + in(whole ? "graph.in" : "tokens.in"), "--input",
                                 "initialize=" + in("weights.in"), "--input", "other=" + in("tokens.in"), "--output",
                                 "graph=" + in("graph.out"), "--output", "other=" + in("other.out")});
        const auto run = host_run("idle", write_package(application), args);
        EXPECT_EQ(run.result.status, 0) << run.result.err;
        EXPECT_EQ(road(run), c.road);
    }
}

// A call named twice runs twice, its file written each time; the device saw
// both.
TEST_F(HostRunCommand, CallNamedTwiceRunsTwice) {
    const auto out = dir_ / "graph.out";
    const auto run = host_run("idle", write_package(graph_application()),
                              {"graph", "graph", "--input", "graph=" + in("tokens.in"), "--output",
                               "graph=" + out.string()});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    // Two graph calls without an initialize call give 9 acknowledgements.
    EXPECT_EQ(acknowledgements(run), 9u);
    EXPECT_EQ(read_file(out), graph_output(counting(16, 5)));
}

TEST_F(HostRunCommand, FilesNamedForCalls) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string err;
        std::vector<std::pair<std::string, std::string>> files;  // written: name, content
        std::vector<std::string> absent;
    };
    const std::string tokens_output = graph_output(counting(16, 5));
    const std::vector<Case> cases{
        {"no bytes and no file: nothing written", {"initialize", "--input", "initialize=" + in("weights.in")}, 0, "",
         {}, {"initialize.out"}},
        {"no bytes and a file: an empty file",
         {"initialize", "--input", "initialize=" + in("weights.in"), "--output", "initialize=" + in("init.out")}, 0,
         "", {{"init.out", ""}}, {}},
        {"the last pair for a name wins; unrequested names never looked up",
         {"graph", "graph", "--input", "graph=" + in("missing.in"), "--input", "graph=" + in("tokens.in"),
          "--input", "other=" + in("missing.in"), "--output", "graph=" + in("first.out"), "--output",
          "graph=" + in("graph.out"), "--output", "other=/nonexistent/dir/x"},
         0, "", {{"graph.out", tokens_output}}, {"first.out"}},
        {"bytes without a file fail after the call ran; earlier files stay",
         {"initialize", "graph", "--input", "initialize=" + in("weights.in"), "--input", "graph=" + in("tokens.in"),
          "--output", "initialize=" + in("init.out")},
         1, failure("call graph produced 12 bytes without --output"), {{"init.out", ""}}, {}},
        {"an earlier output stays when a later call fails",
         {"graph", "nope", "--input", "graph=" + in("tokens.in"), "--output", "graph=" + in("graph.out")}, 1,
         failure("invalid device data: unknown host call nope; device state: context0=[64, 0, 0, 0], "
                 "read_errors=0, supervisor_exceptions=[]"),
         {{"graph.out", tokens_output}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Outputs are cleared before each case so that its `absent` checks see only what that case
        // wrote.
        for (const char* name : {"init.out", "graph.out", "first.out", "initialize.out"}) fs::remove(dir_ / name);
        const auto run = host_run("idle", write_package(graph_application()), c.args);
        EXPECT_EQ(run.result.status, c.status) << run.result.err;
        if (!c.err.empty()) {
            EXPECT_EQ(run.result.err, c.err);
        }
        for (const auto& [name, content] : c.files) EXPECT_EQ(read_file(dir_ / name), content) << name;
        for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    }
}

TEST_F(HostRunCommand, MissingFilesAndWhenTheyAreFound) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool bootloader_missing;
        bool opened_device;
    };
    const std::vector<Case> cases{
        {"bootloader, runtime road", {"graph"}, true, false},
        {"bootloader, direct road", {"initialize", "graph"}, true, false},
        {"input, runtime road: before any device access", {"graph", "--input", "graph=" + in("missing.in")}, false,
         false},
        {"input, direct road: when its call comes up",
         {"initialize", "graph", "--input", "initialize=" + in("weights.in"), "--input", "graph=" + in("missing.in")},
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The arguments are built by hand here so that a missing bootloader can replace the real
        // one.
        std::vector<std::string> args{"host-run", write_package(graph_application()),
                                      c.bootloader_missing ? in("missing.elf") : bootloader_.string(),
                                      configuration_.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = this->run("idle", args);
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.err, failure("No such file or directory (os error 2)"));
        // The runtime road checks its files before it opens the device. The direct road opens the
        // graph input only when that call comes up, after initialize has run, hence the 2
        // acknowledgements.
        EXPECT_EQ(run.opened_device(), c.opened_device);
        if (c.opened_device) {
            EXPECT_EQ(acknowledgements(run), 2u);  // rendezvous, initialize
        }
    }
}

TEST_F(HostRunCommand, ReportCountsEntryPoints) {
    Application application = graph_application();
    // An entry point without a host call still raises the reported count to 3.
    application.entry_points.push_back({.name = "third", .command = 3});
    const auto run =
        host_run("idle", write_package(application), {"initialize", "--input", "initialize=" + in("weights.in")});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), "hostCalls=3 directHostRun=PASS"), 1);
}

// A failed call on the direct road: the session's error and a line on the
// supervisors, one message without causes.
TEST_F(HostRunCommand, FailedCallReportsTheDeviceState) {
    struct Case {
        const char* name;
        std::string scenario;
        std::vector<std::string> args;
        std::string err;
    };
    // Tiles 10 to 18 are nine trapped tiles (context0 ends in 9), but the list stops after tile
    // 17.
    const std::string nine_trapped =
        R"x(context0=[55, 0, 0, 9], read_errors=0, supervisor_exceptions=["10:Ok(BreakOnSync)@Ok(311552)", )x"
        R"x("11:Ok(BreakOnSync)@Ok(311552)", "12:Ok(BreakOnSync)@Ok(311552)", "13:Ok(BreakOnSync)@Ok(311552)", )x"
        R"x("14:Ok(BreakOnSync)@Ok(311552)", "15:Ok(BreakOnSync)@Ok(311552)", "16:Ok(BreakOnSync)@Ok(311552)", )x"
        R"x("17:Ok(BreakOnSync)@Ok(311552)"])x";
    const std::vector<Case> cases{
        {"a call the package lacks", "idle", {"nope"},
         "invalid device data: unknown host call nope; device state: context0=[64, 0, 0, 0], read_errors=0, "
         "supervisor_exceptions=[]"},
        {"nine trapped supervisors, eight named", "trap tiles=10-18 status=0x40 pc=0x4c100", {"nope"},
         "invalid device data: unknown host call nope; device state: " + nine_trapped},
        {"the example's two", "tile-context tile=5 context=0 state=3 status=0x40 pc=81952; "
                              "tile-context tile=9 context=0 state=3 pc=81960", {"nope"},
         "invalid device data: unknown host call nope; device state: context0=[62, 0, 0, 2], read_errors=0, "
         R"x(supervisor_exceptions=["5:Ok(BreakOnSync)@Ok(81952)", "9:Ok(None)@Ok(81960)"])x"},
        {"a read that fails in an entry", "trap tiles=3 pc=4; tdi-fault tile=3 occurrence=1 status=1", {"nope"},
         "invalid device data: unknown host call nope; device state: context0=[63, 0, 0, 1], read_errors=0, "
         R"x(supervisor_exceptions=["3:Err(Invalid(\"TDI instruction failed with status 0x1\"))@Ok(4)"])x"},
        {"a phase the device never answers", "hold-phase call=2 phase=1",
         {"initialize", "graph", "--input", "initialize=" + in("weights.in"), "--input", "graph=" + in("tokens.in")},
         "device timeout: host call graph phase 1/4: " + kGs2Timeout +
             "; device state: context0=[64, 0, 0, 0], read_errors=0, supervisor_exceptions=[]"},
        {"a command the application traps on", "unknown-command command=1",
         {"initialize", "--input", "initialize=" + in("weights.in")},
         "device timeout: host call initialize phase 0/1: " + kGs2Timeout +
             R"x(; device state: context0=[63, 0, 0, 1], read_errors=0, )x"
             R"x(supervisor_exceptions=["0:Ok(InvalidInstruction)@Ok(311312)"])x"},
        {"a wrong input length", "idle", {"graph", "graph"},
         "invalid device data: graph expects 16 bytes; device state: context0=[64, 0, 0, 0], read_errors=0, "
         "supervisor_exceptions=[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = host_run(c.scenario, write_package(graph_application()), c.args);
        EXPECT_EQ(run.result.status, 1);
        EXPECT_EQ(run.result.err, failure(c.err));
        // The session and the device are still released.
        EXPECT_EQ(Lines(run.trace.end() - 2, run.trace.end()), (Lines{"unmap node length=0x80000", "close"}));
    }
}

TEST_F(HostRunCommand, PackageWithoutHostCallsTakesTheDirectRoad) {
    // This application has no host calls. The run still takes the direct road, and "graph" fails
    // as an unknown call.
    Application application = device_application();
    application.device_config_writes = {{.offset = 0x4000, .value = 0x77}};
    const auto run = host_run("idle", write_package(application), {"graph"});
    EXPECT_EQ(road(run), Road::Direct);
    EXPECT_EQ(run.result.err, failure("invalid device data: unknown host call graph; device state: context0=[64, 0, "
                                      "0, 0], read_errors=0, supervisor_exceptions=[]"));
}

// The runtime's failures are its message alone, without causes.
TEST_F(HostRunCommand, FailedWholeRunIsOneMessage) {
    struct Case {
        const char* name;
        std::string scenario;
        std::string err_start;
        // The default empty `contains` always matches, since find returns 0.
        std::string contains = "";
    };
    const std::vector<Case> cases{
        {"trapped tiles in the summary", "host-graph completion=never; trap tiles=10-11 status=0x40 pc=0x4c100",
         "Error: host graph did not complete; HSP GS1=Ok(0) GS2=Ok(0); supervisor states: 0=62 [0, 1, 2, 3, 4, 5, 6, "
         "7], 1=0 [], 2=0 [], 3=2 [10, 11], errors=0, "
         R"x(supervisor_exceptions=["10:TEXCPT_BOS@0x4c100", "11:TEXCPT_BOS@0x4c100"], active_contexts=[], )x",
         "; device outputs: tokens@1:0x4c100=0x"},
        {"never completes", "host-graph completion=never",
         "Error: host graph did not complete; HSP GS1=Ok(0) GS2=Ok(0); supervisor states: 0=64 [0, 1, 2, 3, 4, 5, 6, "
         "7], 1=0 [], 2=0 [], 3=0 [], errors=0, supervisor_exceptions=[], active_contexts=[], milestones=[\"0:0x"},
        {"a driver error", "request-fails request=0xc008ed0a errno=1",
         "Error: attach IPU: Operation not permitted (os error 1)\n"},
        {"a graph call", "hold-phase call=3 phase=0",
         "Error: generated host call graph: device timeout: host call graph phase 0/4: " + kGs2Timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = host_run(c.scenario, write_package(graph_application()),
                                  {"graph", "--input", "graph=" + in("graph.in"), "--output", "graph=" + in("o")});
        EXPECT_EQ(run.result.status, 1);
        EXPECT_TRUE(run.result.err.starts_with(c.err_start)) << run.result.err;
        EXPECT_NE(run.result.err.find(c.contains), std::string::npos) << run.result.err;
        EXPECT_EQ(run.result.err.find("Caused by"), std::string::npos);
        // A failed whole-graph run leaves no output file.
        EXPECT_FALSE(fs::exists(dir_ / "o"));
    }
}

// A malformed call of the package fails only when it is asked for: the
// well-formed calls of the same package run.
TEST_F(HostRunCommand, MalformedCallFailsOnlyWhenAskedFor) {
    Application application = graph_application();
    application.host_exchange.calls.push_back(
        {.name = "other",
         .command = 3,
         .phases = 2,
         .outputs = {{.page = 2, .page_offset = 512, .file_offset = std::numeric_limits<std::uint64_t>::max() - 3,
                      .size = 8}}});
    const auto package = write_package(application);

    const auto well_formed = host_run("idle", package, {"initialize", "--input", "initialize=" + in("weights.in")});
    ASSERT_EQ(well_formed.result.status, 0) << well_formed.result.err;
    EXPECT_EQ(std::count(well_formed.out.begin(), well_formed.out.end(), "hostCalls=2 directHostRun=PASS"), 1);
    EXPECT_EQ(acknowledgements(well_formed), 2u);  // rendezvous, initialize
    EXPECT_EQ(well_formed.faults, "");

    const auto malformed = host_run("idle", package, {"initialize", "other", "--input", "initialize=" + in("weights.in")});
    EXPECT_EQ(malformed.result.status, 1);
    EXPECT_EQ(malformed.result.err,
              failure("invalid device data: host call other slice file range overflows; device state: "
                      "context0=[64, 0, 0, 0], read_errors=0, supervisor_exceptions=[]"));
    // "initialize" ran; "other" never reached the device.
    EXPECT_EQ(acknowledgements(malformed), 2u);
    EXPECT_EQ(malformed.faults, "");
}

// The direct road and the host runtime both load with the package's
// startup mark, passed as it stands: the device takes no other closing
// mark. 0 leaves the loader's default, the tile count / 64.
TEST_F(HostRunCommand, BothRoadsLoadWithTheStartupMark) {
    struct Case {
        std::size_t tiles;
        std::uint32_t startup_mark;
        std::string closing_mark;
    };
    const std::vector<Case> cases{
        {128, 1, "write 0x302c 0x1"},
        {64, 3, "write 0x302c 0x3"},
        {128, 0, "write 0x302c 0x2"},
    };
    for (const auto& c : cases) {
        Application application = graph_application(c.tiles);
        application.host_exchange.startup_mark = c.startup_mark;
        const auto package = write_package(application);
        for (const Road expected : {Road::Direct, Road::Runtime}) {
            SCOPED_TRACE(fmt::format("{} tiles, startup mark {}, {} road", c.tiles, c.startup_mark,
                                     expected == Road::Direct ? "direct" : "runtime"));
            const auto run =
                expected == Road::Direct
                    ? host_run("idle", package, {"initialize", "--input", "initialize=" + in("weights.in")})
                    : host_run("idle", package,
                               {"graph", "--input", "graph=" + in("graph.in"), "--output", "graph=" + in("g.out")});
            ASSERT_EQ(run.result.status, 0) << run.result.err;
            EXPECT_EQ(road(run), expected);
            EXPECT_EQ(run.faults, "");
            // The marks set after the reset: one per batch of 64 tiles, the
            // sentinel's, the load's closing mark, then the session's
            // startup rendezvous.
            Lines marks;
            for (const auto& line : run.trace) {
                // Writes of 0 are left out, leaving only the marks that follow the reset.
                if (line.starts_with("write 0x302c ") && line != "write 0x302c 0x0") marks.push_back(line);
            }
            // With 128 tiles, two batches plus the sentinel give three writes of 1. A closing mark
            // of 0 then becomes 128 / 64 = 2.
            Lines expected_marks(c.tiles / 64 + 1, "write 0x302c 0x1");
            expected_marks.push_back(c.closing_mark);
            expected_marks.push_back("write 0x302c 0x1");
            EXPECT_EQ(marks, expected_marks);
        }
    }
}

// A call name from the package reaches the error as visible escapes.
TEST_F(HostRunCommand, HostileCallNameIsShownVisibly) {
    Application application = graph_application();
    application.host_exchange.calls[0].name = "op\x1b]0;pwned\x07\x1b[2J";
    const auto run = host_run("hold-phase call=1 phase=0", write_package(application),
                              {application.host_exchange.calls[0].name, "--input",
                               application.host_exchange.calls[0].name + "=" + in("weights.in")});
    EXPECT_EQ(run.result.err,
              failure(R"x(device timeout: host call op\u{1b}]0;pwned\u{7}\u{1b}[2J phase 0/1: )x" + kGs2Timeout +
                      "; device state: context0=[64, 0, 0, 0], read_errors=0, supervisor_exceptions=[]"));
}

// Unreadable states are counted; entries name the package's full tile
// number while the device is read at its low 16 bits.
TEST(HostRunDeviceSummary, ReadErrorsAndFullTileNumbers) {
    varnel::testing::SimDevice sim;
    auto device = ipu::driver::Device::open(sim, "/dev/ipu0").take();
    Application application;
    // Tile 70000 is read on the device at 70000 & 0xffff, while its entry in the summary keeps the
    // name 70000.
    for (const std::uint32_t tile : {6000u, 70000u, 2u}) application.tiles.push_back({.physical_tile = tile});
    sim.tile(70000 & 0xffff).state[0] = 3;
    sim.tile(70000 & 0xffff).status[0] = 0xf0;
    sim.tile(70000 & 0xffff).program_counter[0] = 16;
    sim.tile(2).state[0] = 3;
    // Tile 2's program counter read never finishes. Its entry shows Err(Timeout) in place of a
    // program counter.
    sim.fail_tile_instruction(2, 3, {.busy_forever = true});  // its program counter read
    EXPECT_EQ(host_run_device_summary(device, application),
              R"x(context0=[0, 0, 0, 2], read_errors=1, supervisor_exceptions=["70000:Ok(InstructionBreak)@Ok(16)", )x"
              R"x("2:Ok(None)@Err(Timeout(\"TDI instruction\"))"])x");
}

}  // namespace
}  // namespace varnel::test
