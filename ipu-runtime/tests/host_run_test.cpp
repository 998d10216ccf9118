// The whole host run against the device model: bring-up order, sizes and
// input layout, "initialize" and "graph", the closing handshake and the
// completion check, and every way a run ends.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "ipu/runtime/host_run.hpp"
#include "varnel/testing/device_fixtures.hpp"
#include "varnel/testing/sim_device.hpp"
#include "varnel/testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using ipu::package::Application;
using ipu::package::Bytes;
using ipu::package::HostCall;
using ipu::runtime::HostRunOptions;
using varnel::testing::LogCapture;
using varnel::testing::SimCallPhase;
using varnel::testing::SimDevice;
using varnel::testing::SimGraphCompletion;

// Largest 64-bit value, used to build the overflow cases.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The driver's timeout text when register 0x3030, whose writes of 1 the tests count as
// acknowledgements, stays at 1.
const std::string kGs2Timeout = "device timeout: HSP register 0x3030: expected 0, observed 1";

// Byte i is start + 5i truncated to a byte, e.g. 1, 6, 11 for start 1, so misplaced or shifted
// input shows up in the outputs.
Bytes counting(std::size_t length, int start = 1) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::byte>(start + 5 * i);
    return bytes;
}

template <class R>
std::string outcome(const R& result) {
    return result.ok() ? std::string("ok") : result.error().message();
}

// Expects a call of that name to exist; the tests only ask for "graph" and "initialize".
HostCall& call_named(Application& app, std::string_view name) {
    auto& calls = app.host_exchange.calls;
    return *std::find_if(calls.begin(), calls.end(), [&](const HostCall& call) { return call.name == name; });
}

// The output of a healthy run: each invocation's 16 bytes through "graph".
Bytes healthy_output(Application app, const Bytes& input) {
    // Takes the application by value because call_named needs a mutable one; each invocation's
    // region is its 16 bytes at the start of the input.
    const HostCall& graph = call_named(app, "graph");
    Bytes output;
    for (std::uint32_t i = 0; i < graph.invocations; ++i) {
        const Bytes region(input.begin() + 16 * i, input.begin() + 16 * (i + 1));
        const Bytes block = varnel::testing::expected_call_output(graph, region);
        output.insert(output.end(), block.begin(), block.end());
    }
    return output;
}

// The run of `app` on `device`, told of the application first.
ipu::runtime::RunResult<Bytes> run_host(SimDevice& device, const Application& app, const Bytes& input,
                                        HostRunOptions options = {},
                                        const Bytes& configuration = varnel::testing::configuration_image()) {
    // The model is told of the application before every run these helpers make.
    device.know_application(app);
    return ipu::runtime::run_host_with_options(device, app, varnel::testing::bootloader_elf(), configuration,
                                               "/dev/ipu0", input, options);
}

class HostRunTest : public ::testing::Test {
protected:
    ipu::runtime::RunResult<Bytes> run(const Application& app, const Bytes& input, HostRunOptions options = {}) {
        // The fixture's runs replay a configuration image built with one entry, unlike the default
        // image run_host uses.
        return run_host(sim, app, input, options, varnel::testing::configuration_image({{0x1000, 5}}));
    }

    std::size_t count(const std::string& line) const {
        // Counts exact matches of a whole trace line.
        const auto trace = sim.trace();
        return static_cast<std::size_t>(std::count(trace.begin(), trace.end(), line));
    }

    // The device was released: session pages detached, node unmapped and closed.
    void expect_released() {
        EXPECT_TRUE(sim.attachments().empty());
        EXPECT_FALSE(sim.node_open());
        EXPECT_FALSE(sim.node_mapped());
        EXPECT_TRUE(sim.violations().empty());
    }

    SimDevice sim;
    // As the cases below work out, 2 graph invocations of 16 input bytes, 8 resident bytes and 12
    // output bytes per invocation.
    Application app = varnel::testing::host_graph_application();
};

TEST_F(HostRunTest, HealthyRunReturnsEveryInvocationsOutput) {
    // Two configuration writes whose order against the load and the session is checked in the
    // trace.
    app.device_config_writes = {{.offset = 0x4000, .value = 0x11}, {.offset = 0x4004, .value = 0x22}};
    // 40 = 2 invocations * 16 bytes + 8 resident bytes.
    const Bytes input = counting(40);
    LogCapture log("info");
    auto output = run(app, input);
    ASSERT_EQ(outcome(output), "ok");
    EXPECT_EQ(*output, healthy_output(app, input));
    // 24 = 2 invocations * 12 output bytes.
    EXPECT_EQ(output->size(), 24u);
    EXPECT_EQ(sim.calls_completed(), (std::vector<std::string>{"initialize", "graph", "graph"}));

    const auto trace = sim.trace();
    const auto at = [&](const std::string& line) {
        // The index of the first matching line, or the trace's length when the line is missing.
        return std::find(trace.begin(), trace.end(), line) - trace.begin();
    };
    // Signals blocked before the node is opened.
    EXPECT_EQ(trace.front(), "open /dev/ipu0 flags=0x80002 signals=blocked");
    // The package's configuration writes follow the load (its transport
    // detached) and come before the session.
    EXPECT_LT(at("ioctl 0xc008ed0c value=0"), at("write 0x4000 0x11"));
    EXPECT_LT(at("write 0x4000 0x11"), at("write 0x4004 0x22"));
    EXPECT_LT(at("write 0x4004 0x22"), at("page size = 4096"));
    // Completion came at the last phase: no final acknowledgement. One for
    // the rendezvous, one phase of "initialize", four of each "graph".
    EXPECT_EQ(count("write 0x3030 0x1"), 10u);
    EXPECT_EQ(sim.final_acknowledgements(), 0u);
    // The resident bytes went to "initialize" (page 1 at 64), the second
    // invocation's to "graph" (page 1 at 128).
    EXPECT_EQ(sim.tile(5).state[0], 3);
    EXPECT_TRUE(sim.faults().empty());
    expect_released();

    std::vector<std::string> info;
    // Only lines mentioning "host" are kept, so startup, page attachment and each call's record
    // are compared in order.
    for (const auto& line : log.lines()) {
        if (line.find("host") != std::string::npos) info.push_back(line);
    }
    EXPECT_EQ(info, (std::vector<std::string>{
                        "INFO starting host exchange session startup_mark=1",
                        "INFO attaching host exchange pages pages=2",
                        "INFO host exchange session started",
                        "INFO invoking streaming host exchange call call=initialize command=1 phases=1",
                        "INFO invoking streaming host exchange call call=graph command=2 phases=4",
                        "INFO invoking streaming host exchange call call=graph command=2 phases=4",
                    }));
}

TEST_F(HostRunTest, InputLayoutAndTheCallsInputs) {
    struct Case {
        const char* name;
        std::function<void(Application&)> change;
        // The input length, filled by counting().
        std::size_t input;
        std::string outcome;
        std::vector<std::string> calls;  // the calls the device ran
    };
    // 41 and 39 miss 40 by one and are refused before any call; 10 graph input bytes fit the
    // 16-byte region, 17 do not and fail in the first graph after initialize; initialize's 9 bytes
    // exceed the 8 resident; three invocations need 3 * 16 + 8 = 56; an output offset of 2^62
    // gives 2 * (2^62 + 12) = 2^63 + 24 bytes, past the overflow check but not reservable.
    const std::vector<Case> cases{
        {"one byte more", [](Application&) {}, 41,
         "application expects 40 input bytes (2 invocations of 16 bytes, 8 resident), got 41", {}},
        {"one byte less", [](Application&) {}, 39,
         "application expects 40 input bytes (2 invocations of 16 bytes, 8 resident), got 39", {}},
        {"graph takes a prefix of its region",
         [](Application& a) { call_named(a, "graph").inputs[0].size = 10; }, 40, "ok",
         {"initialize", "graph", "graph"}},
        {"graph reaches past its region",
         [](Application& a) { call_named(a, "graph").inputs[0].size = 17; }, 40,
         "host input is shorter than generated call range", {"initialize"}},
        {"initialize reaches past the resident bytes",
         [](Application& a) { call_named(a, "initialize").inputs[0].size = 9; }, 40,
         "host input is shorter than generated call range", {}},
        {"no initialize: the resident bytes still required",
         [](Application& a) { a.host_exchange.calls.erase(a.host_exchange.calls.begin()); }, 40, "ok",
         {"graph", "graph"}},
        {"no initialize, the resident bytes missing",
         [](Application& a) { a.host_exchange.calls.erase(a.host_exchange.calls.begin()); }, 32,
         "application expects 40 input bytes (2 invocations of 16 bytes, 8 resident), got 32", {}},
        {"three invocations", [](Application& a) { call_named(a, "graph").invocations = 3; }, 56, "ok",
         {"initialize", "graph", "graph", "graph"}},
        {"graph without outputs", [](Application& a) { call_named(a, "graph").outputs.clear(); }, 40, "ok",
         {"initialize", "graph", "graph"}},
        {"the outputs of all invocations overflow",
         [](Application& a) {
             // The output end becomes 2^61 + 12, and kMax / (2^61 + 12) is 7, below 8 invocations,
             // so the product check fails; 8 * 16 + 8 = 136 input bytes pass the length check
             // first.
             call_named(a, "graph").outputs[0].file_offset = std::uint64_t{1} << 61;
             call_named(a, "graph").invocations = 8;
         },
         136, "host output size overflow", {"initialize"}},
        {"the outputs of all invocations cannot be held",
         [](Application& a) { call_named(a, "graph").outputs[0].file_offset = std::uint64_t{1} << 62; }, 40,
         "host output of 9223372036854775832 bytes cannot be allocated", {"initialize"}},
        // 2 invocations of 2^63 + 16 bytes each.
        {"the invocation regions overflow",
         [](Application& a) { a.inputs[0].slices[0].file_offset = std::uint64_t{1} << 63; }, 0,
         "batched host input size overflow", {}},
        // 2 invocations of 16 bytes, then 2^64 - 1 resident bytes.
        {"the resident bytes overflow",
         [](Application& a) {
             // (kMax - 8) + 8 equals kMax exactly, so binding_size accepts it; adding it to the 32
             // batched bytes overflows, before the length check, hence an empty input.
             a.weights[0].slices[0].file_offset = kMax - 8;
             a.weights[0].slices[0].size = 8;
         },
         0, "host input size overflow", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh model and package, so no case sees an earlier one's state.
        SimDevice fresh;
        Application changed = varnel::testing::host_graph_application();
        c.change(changed);
        const Bytes input = counting(c.input);
        // run_host rather than the fixture's run, so the default configuration image is used.
        auto output = run_host(fresh, changed, input);
        EXPECT_EQ(outcome(output), c.outcome);
        EXPECT_EQ(fresh.calls_completed(), c.calls);
        EXPECT_TRUE(fresh.rendezvous_done());  // the length is checked once the session has started
        if (output.ok()) {
            EXPECT_EQ(*output, healthy_output(changed, input));
        }
        // The device is released on failure as well as on success.
        EXPECT_TRUE(fresh.attachments().empty());
        EXPECT_FALSE(fresh.node_open());
    }
}

// How the graph ends: the closing handshake and the completion check.
TEST_F(HostRunTest, ClosingHandshakeAndCompletionCheck) {
    struct Case {
        const char* name;
        std::function<void(SimDevice&)> set_up;
        std::string outcome;  // the message's beginning
        std::uint64_t final_acknowledgements;
        // Virtual time spent waiting, over a run that completes at once.
        std::chrono::seconds waits;
    };
    // Completion during the pending final acknowledgement needs one; with two consumed and no
    // completion, the completion check spends the 1 s; with one or none consumed, the handshake's
    // own 1 s wait fails after two or one acknowledgements.
    const std::vector<Case> cases{
        {"completes at the last phase", [](SimDevice&) {}, "ok", 0, 0s},
        {"completes while the final acknowledgement is pending",
         [](SimDevice& s) { s.behaviour().graph_completion = SimGraphCompletion::FinalAcknowledgement; }, "ok", 1, 0s},
        {"two acknowledgements consumed, never complete",
         [](SimDevice& s) { s.behaviour().graph_completion = SimGraphCompletion::Never; },
         "host graph did not complete; HSP GS1=Ok(0) GS2=Ok(0); supervisor states: 0=64 ", 2, 1s},
        {"one consumed, the second never",
         [](SimDevice& s) {
             s.behaviour().graph_completion = SimGraphCompletion::Never;
             s.behaviour().final_acknowledgements_consumed = 1;
         },
         "host graph did not consume its final acknowledgement", 2, 1s},
        {"none consumed",
         [](SimDevice& s) {
             s.behaviour().graph_completion = SimGraphCompletion::Never;
             s.behaviour().final_acknowledgements_consumed = 0;
         },
         "host graph did not consume its final acknowledgement", 1, 1s},
        {"completion word 0", [](SimDevice& s) { s.behaviour().completion_word = 0; },
         "host graph reached its completion trap before storing completion", 0, 0s},
        {"completion word 2", [](SimDevice& s) { s.behaviour().completion_word = 2; },
         "host graph reached its completion trap before storing completion", 0, 0s},
    };
    // The run without any wait, whose virtual time the others are measured
    // against. Each wait is the whole 1 s limit and no more: past the limit
    // only its last poll and the failure's own reads remain.
    SimDevice healthy;
    ASSERT_EQ(outcome(run_host(healthy, app, counting(40))), "ok");
    // Virtual time of the model, in microseconds.
    const auto baseline = std::chrono::duration_cast<std::chrono::microseconds>(healthy.elapsed());
    // A run that fails sooner skips a few reads; one past its limit makes
    // its last poll and the failure's reads.
    constexpr auto kEarlier = std::chrono::milliseconds(1);
    constexpr auto kLater = std::chrono::milliseconds(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice fresh;
        c.set_up(fresh);
        auto output = run_host(fresh, app, counting(40));
        EXPECT_TRUE(outcome(output).starts_with(c.outcome)) << outcome(output);
        if (c.outcome == "ok") {
            EXPECT_EQ(*output, healthy_output(app, counting(40)));
        }
        EXPECT_EQ(fresh.final_acknowledgements(), c.final_acknowledgements);
        const auto trace = fresh.trace();
        // Every final acknowledgement is one write of GS2, never delayed.
        EXPECT_EQ(std::count(trace.begin(), trace.end(), "write 0x3030 0x1"), 10 + c.final_acknowledgements);
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(fresh.elapsed());
        EXPECT_GT(elapsed, baseline + c.waits - kEarlier);
        EXPECT_LT(elapsed, baseline + c.waits + kLater);
        EXPECT_TRUE(fresh.attachments().empty());
    }
}

TEST_F(HostRunTest, CompletionMessageCarriesTheSummaries) {
    // Completion never comes, so the run fails in the completion check after the closing
    // handshake.
    sim.behaviour().graph_completion = SimGraphCompletion::Never;
    auto output = run(app, counting(40));
    // Tile 5 never trapped; the milestone words are the images' words at
    // 0x4c014; the host sources read the binding addresses.
    const std::string message = outcome(output);
    // All 64 tiles report state 0 with the first eight listed; none trapped or active, so those
    // lists are empty.
    EXPECT_TRUE(message.starts_with("host graph did not complete; HSP GS1=Ok(0) GS2=Ok(0); supervisor states: "
                                    "0=64 [0, 1, 2, 3, 4, 5, 6, 7], 1=0 [], 2=0 [], 3=0 [], errors=0, "
                                    "supervisor_exceptions=[], active_contexts=[], milestones=[\"0:0x"))
        << message;
    // From the device outputs on: only tokens and logits appear, the completion binding skipped.
    const std::string sources = message.substr(message.find("; device outputs: "));
    EXPECT_EQ(sources, fmt::format("; device outputs: tokens@1:0x4c100=0x{:08x}, logits@3:0x4c200=0x{:08x}",
                                   sim.tile(1).memory.word(0x4c100), sim.tile(3).memory.word(0x4c200)));
    // Summary messages are built from text alone, so they have no causes.
    EXPECT_EQ(output.error().causes(), std::vector<std::string>{});
}

TEST_F(HostRunTest, FailuresAndWhatTheyCarry) {
    struct Case {
        const char* name;
        std::function<void(SimDevice&, Application&)> set_up;
        std::string outcome;  // the message's beginning
        bool summaries;
        bool configured;                 // the package's configuration write applied
        bool started;                    // the startup rendezvous completed
        std::vector<std::string> calls;  // the calls the device ran
    };
    // Renaming the graph keeps the call list non-empty, so the run gets past the first refusal and
    // fails the lookup after startup; popping the last output removes the completion binding,
    // which only the last invocation's handshake looks up; zero invocations fail the load, before
    // configuration and startup.
    const std::vector<Case> cases{
        {"no graph call: refused after the whole bring-up",
         [](SimDevice&, Application& a) { call_named(a, "graph").name = "other"; },
         "application has no generated graph call", false, true, true, {}},
        {"no completion binding: found missing in the last invocation",
         [](SimDevice&, Application& a) { a.outputs.pop_back(); }, "application has no runtime completion binding",
         false, true, true, {"initialize", "graph", "graph"}},
        {"zero invocations, refused by the load's validation",
         [](SimDevice&, Application& a) { call_named(a, "graph").invocations = 0; },
         "package error: invalid package: host call graph has no invocations", false, false, false, {}},
        {"startup rendezvous",
         [](SimDevice& s, Application&) {
             // The startup rendezvous is made to stall, so startup fails with the timeout and the
             // summaries.
             s.behaviour().stall_rendezvous = varnel::testing::SimRendezvousStall::Mark;
         },
         "generated host startup rendezvous: " + kGs2Timeout + "; supervisor states: 0=64 ", true, true, false, {}},
        {"initialize fails",
         [](SimDevice& s, Application&) { s.behaviour().hold_phase = SimCallPhase{1, 0}; },
         "generated host call initialize: device timeout: host call initialize phase 0/1: " + kGs2Timeout +
             "; supervisor states: 0=64 ",
         true, true, true, {}},
        {"the second graph fails",
         [](SimDevice& s, Application&) { s.behaviour().hold_phase = SimCallPhase{3, 2}; },
         "generated host call graph: device timeout: host call graph phase 2/4: " + kGs2Timeout +
             "; supervisor states: 0=64 ",
         true, true, true, {"initialize", "graph"}},
        {"loading fails", [](SimDevice& s, Application&) { s.behaviour().stall_initial_sync = true; },
         "device timeout: application initial sync: device timeout: HSP register 0x302c: expected 0, observed 1",
         false, false, false, {}},
        {"the device cannot be opened", [](SimDevice& s, Application&) { s.set_node_path("/dev/ipu1"); },
         "open IPU device: No such file or directory (os error 2)", false, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice fresh;
        Application changed = varnel::testing::host_graph_application();
        // A single configuration write whose presence in the trace shows whether bring-up reached
        // that step.
        changed.device_config_writes = {{.offset = 0x4000, .value = 0x11}};
        c.set_up(fresh, changed);
        auto output = run_host(fresh, changed, counting(40));
        ASSERT_FALSE(output.ok());
        EXPECT_TRUE(output.error().message().starts_with(c.outcome)) << output.error().message();
        // Summaries are recognized by the first host source entry in the message.
        EXPECT_EQ(output.error().message().find("; device outputs: tokens@1:0x4c100=0x") != std::string::npos,
                  c.summaries);
        const auto trace = fresh.trace();
        EXPECT_EQ(std::count(trace.begin(), trace.end(), "write 0x4000 0x11"), c.configured ? 1 : 0);
        EXPECT_EQ(fresh.rendezvous_done(), c.started);
        EXPECT_EQ(fresh.calls_completed(), c.calls);
        EXPECT_TRUE(fresh.attachments().empty());
        EXPECT_FALSE(fresh.node_open());
        // No failure path may leave a violation recorded in the model.
        EXPECT_TRUE(fresh.violations().empty());
    }
}

TEST_F(HostRunTest, DriverErrorsKeepTheirCauses) {
    // Opening fails, and the OS error stays as a cause, unlike in the summary messages.
    sim.set_node_path("/dev/ipu1");
    auto output = run(app, counting(40));
    EXPECT_EQ(output.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
}

// A package without host calls is refused before anything else: no signal
// is blocked and the device is not opened. In a child process, whose
// signal mask starts empty.
TEST_F(HostRunTest, NoHostCallsTouchesNothing) {
    app.host_exchange.calls.clear();
    // The child can clear its signal mask without touching the test process's.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        sigset_t empty;
        sigemptyset(&empty);
        // Starts from an empty mask, so any signal the run blocked would show.
        sigprocmask(SIG_SETMASK, &empty, nullptr);
        auto output = run(app, {});
        sigset_t after;
        // Reads the current mask without changing it.
        sigprocmask(SIG_BLOCK, nullptr, &after);
        const bool untouched = sigismember(&after, SIGINT) == 0 && sigismember(&after, SIGTERM) == 0;
        const bool refused = !output.ok() && output.error().message() == "application has no generated host graph call";
        // _exit ends the child with the verdict as its status, without returning into the test
        // framework.
        _exit(untouched && refused && sim.events().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Passes only on a normal exit with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(HostRunTest, WriteJitter) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds max_delay;
        std::string record;
        bool delayed;
    };
    const std::vector<Case> cases{
        {"1.5 ms", 1500us, "INFO enabling host acknowledgement jitter seed=77 max_delay_us=1500", true},
        {"zero: logged, no delays", 0ns, "INFO enabling host acknowledgement jitter seed=77 max_delay_us=0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice fresh;
        // Driver trace records are captured so the delayed writes can be counted.
        LogCapture log("ipu_runtime=info,ipu_driver=trace");
        auto output = run_host(fresh, app, counting(40),
                               HostRunOptions{.write_jitter = ipu::runtime::HostWriteJitter{77, c.max_delay}});
        ASSERT_EQ(outcome(output), "ok");
        const auto lines = log.lines();
        // The enabling record appears exactly once, even for a zero delay.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.record), 1);
        const auto delays = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("TRACE delaying host synchronization write");
        });
        // GS1 and the rendezvous acknowledgement, then each phase's.
        EXPECT_EQ(delays, c.delayed ? 11 : 0);
    }
    // JSON lines carry the maximum delay as a string, the seed as a number.
    SimDevice fresh;
    // JSON output, for how each field is typed.
    LogCapture json("ipu_runtime=info", true);
    ASSERT_EQ(outcome(run_host(fresh, app, counting(40),
                               HostRunOptions{.write_jitter = ipu::runtime::HostWriteJitter{77, 2ms}})),
              "ok");
    // The seed stays a number; 2 ms becomes the string "2000".
    EXPECT_NE(json.text().find(R"("fields":{"message":"enabling host acknowledgement jitter","seed":77,)"
                               R"("max_delay_us":"2000"})"),
              std::string::npos)
        << json.text();
}

// The summaries after the last invocation cost device reads only when
// their debug records pass the filter.
TEST_F(HostRunTest, DebugSummariesReadTheDeviceOnlyWhenLogged) {
    // Runs once with debug records filtered out and once with them passing.
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        SimDevice fresh;
        LogCapture log(debug ? "debug" : "info");
        ASSERT_EQ(outcome(run_host(fresh, app, counting(40))), "ok");
        // After the last output was collected (its fence), only the
        // release follows unless the summaries were made.
        const auto trace = fresh.trace();
        // Searched from the end: the last fence, which closes the last collect.
        const auto last_fence = std::find(trace.rbegin(), trace.rend(), "fence");
        // Counts only tile debug reads made after that fence.
        const auto tile_reads = std::count_if(trace.rbegin(), last_fence, [](const std::string& line) {
            return line.starts_with("read 0x3");  // the tile debug windows
        });
        EXPECT_EQ(tile_reads > 0, debug);
        const auto lines = log.lines();
        const auto records = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            // After a healthy run 63 tiles are in state 0 and tile 5 in state 3 with its
            // supervisor exception; the state 0 list skips 5, so its eighth tile is 8.
            return line.starts_with("DEBUG host exchange supervisor states states=0=63 [0, 1, 2, 3, 4, 6, 7, "
                                    "8], 1=0 [], 2=0 [], 3=1 [5], errors=0, "
                                    "supervisor_exceptions=[\"5:TEXCPT_NONE@0x0\"]") ||
                   line.starts_with("DEBUG host exchange device sources sources=tokens@1:0x4c100=0x");
        });
        EXPECT_EQ(records, debug ? 2 : 0);
    }
}

// The completion slice is the first slice of the first "runtime-completion"
// output binding. A package holding an empty or a second binding of that
// name does not pass validation, so the run itself never meets one; the
// handshake and the check are asked directly. Tile 5 has completed with the
// word 1 stored, tile 7 has not.
TEST(HostRunCompletion, TheFirstCompletionBindingDecides) {
    using ipu::package::Binding;
    using ipu::package::RegionSlice;
    // Both slices share an address; only the tile states set below differ.
    const RegionSlice done{.tile = 5, .tile_address = 0x4c400, .size = 4};
    const RegionSlice running{.tile = 7, .tile_address = 0x4c400, .size = 4};
    auto completion = [](std::vector<RegionSlice> slices) {
        return Binding{.name = "runtime-completion", .dtype = "u32", .shape = {1}, .slices = std::move(slices)};
    };
    struct Case {
        const char* name;
        std::vector<Binding> outputs;
        std::string outcome;
    };
    const std::string missing = "application has no runtime completion binding";
    // An empty first binding hides a filled second one; with several slices or bindings only the
    // first slice of the first binding is read, so the running tile 7 is never consulted.
    const std::vector<Case> cases{
        {"none", {Binding{.name = "logits", .slices = {done}}}, missing},
        {"an empty one before a filled one", {completion({}), completion({done})}, missing},
        {"its first slice", {completion({done, running})}, "ok"},
        {"the first of two", {completion({done}), completion({running})}, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimDevice sim;
        // Opened directly, without the run's bring-up.
        ipu::driver::Device device = ipu::driver::Device::open(sim, "/dev/ipu0").take();
        // Tile 5's supervisor is in the trap state with completion word 1; tile 7's is in state 1.
        sim.tile(5).state[0] = 3;
        sim.tile(5).memory.set_word(0x4c400, 1);
        sim.tile(7).state[0] = 1;
        // Drops the open's events so the trace holds only the handshake and the check.
        sim.clear_events();
        Application app = varnel::testing::host_graph_application();
        app.outputs = c.outputs;
        // The completed tile ends the handshake at its first check, and the check then reads word
        // 1.
        EXPECT_EQ(outcome(ipu::runtime::finish_host_graph(device, app)), c.outcome);
        EXPECT_EQ(outcome(ipu::runtime::verify_runtime_completion(device, app)), c.outcome);
        // Completion was there from the start: no final acknowledgement.
        const auto trace = sim.trace();
        EXPECT_EQ(std::count(trace.begin(), trace.end(), "write 0x3030 0x1"), 0);
        if (c.outcome != "ok") {
            // The missing binding is found before any device access.
            EXPECT_TRUE(trace.empty());
        }
    }
}

TEST(HostRunSizes, BindingsAndCallInputs) {
    using ipu::package::Binding;
    auto binding = [](std::vector<std::pair<std::uint64_t, std::uint64_t>> slices) {
        Binding b{.name = "b"};
        for (const auto& [offset, size] : slices) b.slices.push_back({.file_offset = offset, .size = size});
        return b;
    };
    EXPECT_EQ(ipu::runtime::binding_size(binding({})).value(), 0u);
    // The furthest end 16, not the sum 12.
    EXPECT_EQ(ipu::runtime::binding_size(binding({{8, 8}, {0, 4}})).value(), 16u);
    EXPECT_EQ(outcome(ipu::runtime::binding_size(binding({{kMax, 1}}))), "host binding size overflow");
    // 5 + (10 + 2) = 17.
    EXPECT_EQ(ipu::runtime::bindings_size({binding({{0, 5}}), binding({{10, 2}})}).value(), 17u);
    // kMax + 1 overflows the sum.
    EXPECT_EQ(outcome(ipu::runtime::bindings_size({binding({{0, kMax}}), binding({{0, 1}})})),
              "binding set size overflow");
    // The second binding's own overflow is reported unchanged.
    EXPECT_EQ(outcome(ipu::runtime::bindings_size({binding({{0, 5}}), binding({{kMax, 2}})})),
              "host binding size overflow");

    const HostCall call{.name = "c", .inputs = {{.file_offset = 2, .size = 3}}};
    const Bytes region = counting(6);
    // The input end 2 + 3 = 5 fits the 6-byte region.
    EXPECT_EQ(ipu::runtime::call_input(call, region).value().size(), 5u);
    EXPECT_EQ(ipu::runtime::call_input(call, region).value().data(), region.data());  // a view, not a copy
    // 5 bytes needed, 4 given.
    EXPECT_EQ(outcome(ipu::runtime::call_input(call, Bytes(4))), "host input is shorter than generated call range");
    // Without inputs the end is 0, so an empty region suffices.
    EXPECT_EQ(ipu::runtime::call_input(HostCall{}, {}).value().size(), 0u);
}

}  // namespace
