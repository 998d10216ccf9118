// The device summaries of a failed host run, over device states set up by
// hand on the device model.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "ipu/runtime/summaries.hpp"
#include "varnel/testing/sim_device.hpp"

namespace {

using ipu::driver::Device;
using ipu::package::Application;
using ipu::package::Binding;
using varnel::testing::InstructionFault;
using varnel::testing::SimDevice;

constexpr std::uint32_t kMilestone = 0x4c014;  // diagnostic address 0x4c010, plus 4

Application tiles(const std::vector<std::uint32_t>& physical) {
    Application app;
    for (const std::uint32_t tile : physical) {
        app.tiles.push_back({.physical_tile = tile, .entry_point = 0x4c010, .diagnostic_address = 0x4c010});
    }
    return app;
}

class SummaryTest : public ::testing::Test {
protected:
    void SetUp() override {
        device.emplace(Device::open(sim, "/dev/ipu0").take());
        sim.clear_events();
    }

    // The context states of a tile, context 0 first.
    void states(std::uint16_t tile, std::vector<std::uint8_t> states) {
        std::copy(states.begin(), states.end(), sim.tile(tile).state.begin());
    }

    // The contexts each instruction of the tile ran on.
    std::vector<std::uint32_t> contexts_used(std::uint16_t tile) {
        std::vector<std::uint32_t> contexts;
        for (const auto& [context, word] : sim.tile(tile).executed) {
            if (contexts.empty() || contexts.back() != context) contexts.push_back(context);
        }
        return contexts;
    }

    std::size_t state_reads(std::uint16_t tile) {
        const std::string prefix = fmt::format("read 0x{:x} =", 0x30000 + 64 * tile);
        const auto trace = sim.trace();
        return static_cast<std::size_t>(std::count_if(trace.begin(), trace.end(), [&](const std::string& line) {
            return line.starts_with(prefix);
        }));
    }

    SimDevice sim;
    std::optional<Device> device;
};

std::string milestones(const std::vector<std::pair<std::uint32_t, std::string>>& entries) {
    std::vector<std::string> quoted;
    for (const auto& [tile, word] : entries) quoted.push_back(fmt::format("\"{}:{}\"", tile, word));
    return fmt::format("[{}]", fmt::join(quoted, ", "));
}

// Every supervisor stopped (state 2): grouped, listed up to 8, and each
// milestone read through the supervisor without stopping it again.
TEST_F(SummaryTest, SixtyFourStoppedSupervisors) {
    std::vector<std::uint32_t> physical;
    for (std::uint32_t tile = 0; tile < 64; ++tile) physical.push_back(tile);
    const Application app = tiles(physical);
    std::vector<std::pair<std::uint32_t, std::string>> words;
    for (std::uint16_t tile = 0; tile < 64; ++tile) {
        states(tile, {2});
        sim.tile(tile).memory.set_word(kMilestone, 0x100u + tile);
        if (tile < 8) words.emplace_back(tile, fmt::format("0x{:x}", 0x100u + tile));
    }
    sim.tile(0).memory.set_word(kMilestone, 18);
    words[0].second = "0x12";
    EXPECT_EQ(ipu::runtime::supervisor_state_summary(*device, app),
              "0=0 [], 1=0 [], 2=64 [0, 1, 2, 3, 4, 5, 6, 7], 3=0 [], errors=0, supervisor_exceptions=[], "
              "active_contexts=[], milestones=" + milestones(words));
    for (std::uint16_t tile = 0; tile < 8; ++tile) EXPECT_EQ(contexts_used(tile), std::vector<std::uint32_t>{0});
    EXPECT_TRUE(sim.tile(8).executed.empty());
    // No stop request and no resume anywhere.
    for (const auto& line : sim.register_traffic()) {
        if (!line.starts_with("write ")) continue;
        const auto reg = std::stoul(line.substr(6), nullptr, 16) % 64 / 4;
        EXPECT_TRUE(reg != 1 && reg != 6) << line;
    }
}

// Ten trapped supervisors and one tile whose state cannot be read.
TEST_F(SummaryTest, TrappedSupervisorsAndAFailedRead) {
    std::vector<std::uint32_t> physical{6000};
    for (std::uint32_t tile = 10; tile < 20; ++tile) physical.push_back(tile);
    const Application app = tiles(physical);
    for (std::uint16_t tile = 10; tile < 20; ++tile) {
        states(tile, {3});
        sim.tile(tile).status[0] = (tile - 10u) << 4;
        sim.tile(tile).program_counter[0] = 0x4c000 + 0x10u * (tile - 10u);
        sim.tile(tile).memory.set_word(kMilestone, 0x1000u + tile);
    }
    sim.fail_tile_instruction(12, 1, {.error_code = 5});         // tile 12's status read
    sim.fail_tile_instruction(13, 3, {.busy_forever = true});    // tile 13's program counter read
    const std::string configuration_offset = "error(invalid device data: configuration offset 0x8dc00)";
    std::vector<std::pair<std::uint32_t, std::string>> words{{6000, configuration_offset}};
    for (std::uint32_t tile = 10; tile < 17; ++tile) words.emplace_back(tile, fmt::format("0x{:x}", 0x1000 + tile));
    EXPECT_EQ(ipu::runtime::supervisor_state_summary(*device, app),
              "0=0 [], 1=0 [], 2=0 [], 3=10 [10, 11, 12, 13, 14, 15, 16, 17], errors=1, supervisor_exceptions=["
              "\"10:TEXCPT_NONE@0x4c000\", \"11:TEXCPT_RBRK@0x4c010\", "
              "\"12:status=error(invalid device data: TDI instruction failed with status 0x5),pc=0x4c020\", "
              "\"13:TEXCPT_PBRK1@error(device timeout: TDI instruction)\", \"14:TEXCPT_BOS@0x4c040\", "
              "\"15:TEXCPT_FP@0x4c050\", \"16:TEXCPT_CONFLICT@0x4c060\", \"17:TEXCPT_EXCONF@0x4c070\"], "
              "active_contexts=[], milestones=" + milestones(words));
    // Past the eighth trapped tile nothing more is read for the exception
    // list: tile 17's state is read by the counts, the exception list, its
    // status and program counter reads (each looks at the context first)
    // and the active list; tile 18's by the counts and the active list only.
    EXPECT_EQ(state_reads(17), 5u);
    EXPECT_EQ(state_reads(18), 2u);
}

TEST_F(SummaryTest, ActiveSupervisorsListTheirContexts) {
    const Application app = tiles({20, 21, 22});
    states(20, {1, 2, 1, 1, 1, 1, 1});
    states(21, {1, 0, 0, 3, 0, 0, 3});
    sim.tile(21).status[3] = 0x50;
    sim.tile(21).program_counter[3] = 0x4c200;
    sim.tile(21).program_counter[6] = 0x4c400;
    // Tile 21's instructions: 3 for its milestone, then c3's status (2) and
    // program counter (2); the 8th is c6's status read.
    sim.fail_tile_instruction(21, 8, {.error_code = 5});
    const std::string summary = ipu::runtime::supervisor_state_summary(*device, app);
    const std::string active = summary.substr(summary.find("active_contexts="));
    EXPECT_EQ(active.substr(0, active.find(", milestones=")),
              R"x(active_contexts=["20:[1, 2, 1, 1, 1, 1, 1]/[]", )x"
              R"x("21:[1, 0, 0, 3, 0, 0, 3]/[\"c3:TEXCPT_FP@0x4c200\", )x"
              R"x(\"c6:status=Err(Invalid(\\\"TDI instruction failed with status 0x5\\\")),pc=Ok(312320)\"]"])x");
    EXPECT_TRUE(summary.starts_with("0=1 [22], 1=2 [20, 21], 2=0 [], 3=0 [], errors=0, supervisor_exceptions=[], "));
    // The supervisors read for their milestones were stopped and set
    // running again.
    EXPECT_EQ(sim.tile(20).state[0], 1);
    EXPECT_EQ(sim.tile(21).state[0], 1);
    EXPECT_EQ(sim.tile(20).executed_while_running, 0u);
}

// A word is read through worker 1 when the supervisor is inactive, and
// through the supervisor otherwise.
TEST_F(SummaryTest, WordsAreReadThroughAQuietContext) {
    Application app = tiles({40, 41, 42});
    app.inputs.push_back({.name = "in",
                          .slices = {{.tile = 40, .tile_address = kMilestone, .size = 4},
                                     {.tile = 41, .tile_address = kMilestone, .size = 4},
                                     {.tile = 42, .tile_address = kMilestone, .size = 4}}});
    states(40, {0});
    states(41, {1});
    states(42, {3});
    for (std::uint16_t tile : {40, 41, 42}) sim.tile(tile).memory.set_word(kMilestone, 18);
    const std::string summary = ipu::runtime::supervisor_state_summary(*device, app);
    EXPECT_TRUE(summary.ends_with(R"(milestones=["40:0x12", "41:0x12", "42:0x12"])")) << summary;
    EXPECT_EQ(ipu::runtime::host_source_summary(*device, app),
              "in@40:0x4c014=0x00000012, in@41:0x4c014=0x00000012, in@42:0x4c014=0x00000012");
    EXPECT_EQ(contexts_used(40), std::vector<std::uint32_t>{1});
    EXPECT_EQ(contexts_used(41), std::vector<std::uint32_t>{0});
    EXPECT_EQ(contexts_used(42), std::vector<std::uint32_t>{0});
    EXPECT_EQ(sim.tile(40).state[0], 0);  // never stopped
    EXPECT_EQ(sim.tile(40).state[1], 0);
    EXPECT_EQ(sim.tile(41).state[0], 1);  // stopped for each read and set running again
    EXPECT_EQ(sim.tile(41).executed_while_running, 0u);
}

TEST_F(SummaryTest, HostSources) {
    struct Case {
        const char* name;
        std::function<void(Application&)> bindings;
        std::string summary;
    };
    auto slices = [](std::uint32_t count) {
        std::vector<ipu::package::RegionSlice> list;
        for (std::uint32_t i = 0; i < count; ++i) {
            list.push_back({.tile = 50, .tile_address = 0x4c100 + 4 * i, .size = 4});
        }
        return list;
    };
    auto entries = [](const std::string& name, std::uint32_t count) {
        std::vector<std::string> list;
        for (std::uint32_t i = 0; i < count; ++i) {
            list.push_back(fmt::format("{}@50:0x{:x}=0x{:08x}", name, 0x4c100 + 4 * i, i));
        }
        return fmt::format("{}", fmt::join(list, ", "));
    };
    const std::vector<Case> cases{
        {"nothing to show", [](Application&) {}, ""},
        {"the completion binding never shows",
         [&](Application& a) {
             a.inputs = {{.name = "runtime-completion", .slices = slices(1)}, {.name = "x", .slices = slices(1)}};
             a.outputs = {{.name = "y", .slices = slices(2)}, {.name = "runtime-completion", .slices = slices(1)}};
         },
         entries("x", 1) + ", " + entries("y", 2)},
        {"the first 16 slices, inputs first",
         [&](Application& a) {
             a.inputs = {{.name = "runtime-completion", .slices = slices(3)}, {.name = "a", .slices = slices(20)}};
             a.outputs = {{.name = "y", .slices = slices(2)}};
         },
         entries("a", 16)},
        // As the package holds them: the debug record carries the summary
        // as a formatted value, which each log format shows in its own way.
        {"names as they stand", [&](Application& a) { a.outputs = {{.name = "e\x1b[2J\"", .slices = slices(1)}}; },
         "e\x1b[2J\"@50:0x4c100=0x00000000"},
        {"a read that fails",
         [](Application& a) {
             a.outputs = {{.name = "z", .slices = {{.tile = 51, .tile_address = 0x4c100, .size = 4},
                                                   {.tile = 50, .tile_address = 0x4c002, .size = 4}}}};
         },
         "z@51:0x4c100=error(device timeout: stopping tile context), "
         "z@50:0x4c002=error(invalid device data: invalid tile memory address 0x4c002)"},
    };
    for (std::uint32_t i = 0; i < 20; ++i) sim.tile(50).memory.set_word(0x4c100 + 4 * i, i);
    states(50, {2});
    states(51, {1});
    sim.tile(51).stop_after_reads.reset();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Application app = tiles({50, 51});
        c.bindings(app);
        EXPECT_EQ(ipu::runtime::host_source_summary(*device, app), c.summary);
    }
}

TEST_F(SummaryTest, FailedCallCarriesBothSummariesWithoutCauses) {
    Application app = tiles({7});
    app.outputs = {{.name = "o\x1but", .slices = {{.tile = 7, .tile_address = 0x4c100, .size = 4}}}};
    states(7, {2});
    sim.tile(7).memory.set_word(0x4c100, 0xabc);
    const ipu::Error error = ipu::runtime::generated_call_error(
        *device, app, {.name = "gr\naph"}, ipu::driver::DriverError::timeout("host call graph phase 0/2: x"));
    // The message reaches a terminal: names from the package show visibly.
    EXPECT_EQ(error.message(),
              "generated host call gr\\naph: device timeout: host call graph phase 0/2: x; supervisor states: "
              "0=0 [], 1=0 [], 2=1 [7], 3=0 [], errors=0, supervisor_exceptions=[], active_contexts=[], "
              "milestones=[\"7:0x0\"]; device outputs: o\\u{1b}ut@7:0x4c100=0x00000abc");
    EXPECT_TRUE(error.causes().empty());
}

}  // namespace
