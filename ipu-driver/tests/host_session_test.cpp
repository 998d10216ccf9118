// The host session against the device model: page layout, the startup
// rendezvous with its attach and rollback, the detach on drop, the write
// jitter, and host calls in both forms with their fences, poison, schedule
// and timeouts.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "ipu/base/bytes.hpp"
#include "ipu/driver/host_session.hpp"
#include "ipu/driver/loader.hpp"
#include "sim_fixture.hpp"
#include "varnel/testing/device_fixtures.hpp"

namespace {

using namespace ipu::driver;
using namespace std::chrono_literals;
using driver_test::outcome;
using ipu::package::Application;
using ipu::package::Bytes;
using ipu::package::HostCall;
using ipu::package::HostExchange;
using ipu::package::HostSlice;
using varnel::testing::InjectedFailure;
using varnel::testing::LogCapture;
using varnel::testing::SimCallPhase;

// The largest uint64_t. Cases put offsets and sizes just under it to drive the overflow checks in
// the layout and in the file ranges.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Request codes that the trace labels as the attach and the detach of a host buffer. Failures are
// injected into these requests only.
constexpr unsigned long kAttachRequest = 0xc008ed0b;
constexpr unsigned long kDetachRequest = 0xc008ed0c;
// The message any wait on register 0x3030 gives while the register stays 1. Call timeouts below
// wrap it in the call name and phase.
const std::string kGs2Timeout = "device timeout: HSP register 0x3030: expected 0, observed 1";

// Page 1 holds the command word and inputs, page 2 outputs, page 3 a bit of
// both; they are attached in the order 2, 1, 3.
HostExchange exchange() {
    HostExchange exchange;
    exchange.startup_mark = 5;
    exchange.command_page = 1;
    // The 4-byte command word sits 8 bytes into page 1, ahead of the first input at offset 16, so
    // the two never overlap.
    exchange.command_offset = 8;
    // With a 4096-byte page, sizes 4096, 8192 and 100 lay out at offsets 0, 4096 and 12288. That
    // makes the storage 12388 bytes, the length every unmap below expects.
    exchange.pages = {{.index = 1, .size = 4096}, {.index = 2, .size = 8192}, {.index = 3, .size = 100}};
    exchange.attach_order = {2, 1, 3};
    exchange.calls = {
        // One input, one output: the output is written in phase 3.
        {.name = "sum",
         .command = 7,
         .phases = 4,
         .inputs = {{.page = 1, .page_offset = 16, .file_offset = 0, .size = 40}},
         .outputs = {{.page = 2, .page_offset = 0, .file_offset = 0, .size = 64}}},
        // Gaps between the file ranges on both sides; outputs in phases 5 and 7.
        {.name = "gaps",
         .command = 9,
         .phases = 8,
         .inputs = {{.page = 1, .page_offset = 100, .file_offset = 0, .size = 10},
                    {.page = 1, .page_offset = 200, .file_offset = 20, .size = 5}},
         .outputs = {{.page = 2, .page_offset = 1000, .file_offset = 4, .size = 8},
                     {.page = 3, .page_offset = 0, .file_offset = 20, .size = 6}}},
        // Input and output on the same bytes: streamed.
        {.name = "overlap",
         .command = 13,
         .phases = 5,
         .inputs = {{.page = 1, .page_offset = 512, .file_offset = 0, .size = 32}},
         .outputs = {{.page = 1, .page_offset = 512, .file_offset = 0, .size = 32}}},
        // No phases at all.
        {.name = "idle",
         .command = 17,
         .phases = 0,
         .inputs = {{.page = 1, .page_offset = 600, .file_offset = 0, .size = 4}},
         .outputs = {{.page = 2, .page_offset = 2000, .file_offset = 2, .size = 64}}},
        {.name = "idle-streamed",
         .command = 19,
         .phases = 0,
         .inputs = {{.page = 1, .page_offset = 700, .file_offset = 0, .size = 4}},
         .outputs = {{.page = 1, .page_offset = 700, .file_offset = 0, .size = 8}}},
        // A streamed call with more phases than its slices need.
        {.name = "long",
         .command = 21,
         .phases = 9,
         .inputs = {{.page = 3, .page_offset = 40, .file_offset = 0, .size = 8}},
         .outputs = {{.page = 3, .page_offset = 40, .file_offset = 0, .size = 8}}},
        {.name = "graph",
         .command = 23,
         .phases = 2,
         .outputs = {{.page = 2, .page_offset = 4000, .file_offset = 0, .size = 4}}},
    };
    // The slices of "gaps" with too few phases for its second output, and
    // those of "overlap" with too few for its output.
    auto variant = [&](std::size_t of, const char* name, std::uint32_t command, std::uint32_t phases) {
        // The copy keeps the original's slices, so the variant differs only in name, command and
        // phase count.
        HostCall call = exchange.calls[of];
        call.name = name;
        call.command = command;
        call.phases = phases;
        exchange.calls.push_back(call);
    };
    // "short" keeps the slices of "gaps" but has 6 phases, below the phase 7 its second output
    // needs. "overlap3" keeps "overlap"'s slices with 3 phases, too few for its output.
    variant(1, "short", 11, 6);
    variant(2, "overlap3", 15, 3);
    // Output slices out of file order, with a gap and an overlap (bytes 12
    // to 15, the later slice's): written in phases 3, 5 and 7.
    exchange.calls.push_back({.name = "backwards",
                              .command = 25,
                              .phases = 8,
                              .inputs = {{.page = 1, .page_offset = 800, .file_offset = 0, .size = 6}},
                              .outputs = {{.page = 2, .page_offset = 3000, .file_offset = 10, .size = 6},
                                          {.page = 2, .page_offset = 3100, .file_offset = 0, .size = 4},
                                          {.page = 2, .page_offset = 3200, .file_offset = 12, .size = 8}}});
    // This copies "backwards", the call just pushed, with 6 phases, so the phase 7 its third
    // output needs is never reached.
    variant(exchange.calls.size() - 1, "backwards-short", 27, 6);
    // The same, streamed: the input shares its bytes with the first output.
    exchange.calls.push_back({.name = "backwards-streamed",
                              .command = 29,
                              .phases = 9,
                              .inputs = {{.page = 3, .page_offset = 60, .file_offset = 0, .size = 6}},
                              .outputs = {{.page = 3, .page_offset = 60, .file_offset = 10, .size = 6},
                                          {.page = 3, .page_offset = 70, .file_offset = 0, .size = 4},
                                          {.page = 3, .page_offset = 80, .file_offset = 12, .size = 8}}});
    return exchange;
}

// The result is dereferenced unchecked; only names present in the table are passed.
const HostCall& call_named(const HostExchange& exchange, std::string_view name) {
    return *find_host_call(exchange, name);
}

// Builds deterministic input: byte i holds start + 3i, wrapped to a byte. For example, start 1
// gives 1, 4, 7, 10.
Bytes counting(std::size_t length, int start = 1) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::byte>(start + 3 * i);
    return bytes;
}

// What "idle" returns: the device never writes its output slice, which
// reads the poison, after two bytes that no slice covers.
Bytes idle_output() {
    // 66 bytes, because the output slice ends at file offset 2 + 64. The slice reads as the 0xA5
    // poison, and bytes 0 and 1 stay 0.
    Bytes output(66, std::byte{0xA5});
    output[0] = output[1] = std::byte{0};
    return output;
}

class HostSessionTest : public driver_test::SimDeviceTest {
protected:
    // The device is opened in SetUp, after the fixture's simulator exists, and held in an optional
    // until then.
    void SetUp() override { device.emplace(open_device()); }

    // Starts from the loadable test application and swaps in the exchange under test, so loader,
    // simulator and session all see one protocol.
    Application application(HostExchange host_exchange = exchange()) {
        Application app = varnel::testing::loadable_application();
        app.host_exchange = std::move(host_exchange);
        return app;
    }

    // The application loaded with its startup mark, which the device is
    // told to take, the traffic forgotten.
    void load(const Application& app) {
        sim.know_application(app);
        sim.behaviour().sync_mark = app.host_exchange.startup_mark;
        auto loader = Loader::create(*device, varnel::testing::bootloader_elf());
        ASSERT_EQ(outcome(loader), "ok");
        // The loader sends the same startup mark the simulator was set to expect, so the
        // rendezvous in start can complete.
        ASSERT_EQ(outcome(loader->load(app, app.host_exchange.startup_mark)), "ok");
        sim.clear_events();
    }

    // Throws on failure, like the buffer helper, so a layout error ends the test with its message.
    HostSession session(const HostExchange& host_exchange = exchange()) {
        auto made = HostSession::create(*device, host_exchange);
        if (!made.ok()) throw std::runtime_error(made.error().display());
        return made.take();
    }

    // Loaded and started, the traffic forgotten.
    HostSession started(const HostExchange& host_exchange = exchange()) {
        load(application(host_exchange));
        HostSession started = session(host_exchange);
        // start runs the rendezvous and attaches the pages. On failure it throws, so callers get
        // either a ready session or none.
        const auto result = started.start();
        if (!result.ok()) throw std::runtime_error(result.error().display());
        sim.clear_events();
        return started;
    }

    std::optional<Device> device;
};

// The lines of one phase's handshake: the wait before, the acknowledgement
// with its read-back, and the wait for the answer (one poll interval).
std::vector<std::string> handshake(bool fence = false) {
    // The first read seeing 0 is the wait before the phase. With `fence`, a fence follows that
    // read, before the acknowledgement write.
    std::vector<std::string> lines{"read 0x3030 = 0x0"};
    if (fence) lines.push_back("fence");
    // After writing 1, the register reads 1 twice, the session sleeps one 100 µs poll, and a read
    // of 0 ends the wait for the device's answer.
    for (const char* line : {"write 0x3030 0x1", "read 0x3030 = 0x1", "read 0x3030 = 0x1", "sleep 100us",
                             "read 0x3030 = 0x0"}) {
        lines.push_back(line);
    }
    return lines;
}

template <class... Parts>
std::vector<std::string> joined(const Parts&... parts) {
    std::vector<std::string> lines;
    (lines.insert(lines.end(), parts.begin(), parts.end()), ...);
    return lines;
}

// --- Layout ---------------------------------------------------------------------

TEST_F(HostSessionTest, PagesLieAtMultiplesOfThePageSize) {
    // Each case gives the page size, the page sizes, their expected offsets and the total storage.
    // Each page starts at the first multiple of the page size at or after the previous page's end.
    struct Case {
        long page_size;
        std::vector<std::uint64_t> sizes;
        std::vector<std::uint64_t> offsets;
        std::uint64_t storage;
    };
    // With page size 4096 and sizes 100, 5000, 1: page 10 sits at 0, page 11 at 4096 ending at
    // 9096, page 12 at 12288, so storage is 12289. An empty layout still gets 1 byte. A zero-size
    // page takes an offset but no room. With page size 1, sizes 3 and 5 pack at 0 and 3, ending at
    // 8.
    const std::vector<Case> cases{
        {4096, {100, 5000, 1}, {0, 4096, 12288}, 12289},
        {4096, {}, {}, 1},
        {4096, {4096, 0, 4096}, {0, 4096, 4096}, 8192},
        {65536, {100, 5000, 1}, {0, 65536, 131072}, 131073},
        {1, {3, 5}, {0, 3}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page_size);
        // The layout follows the page size the platform reports, not a fixed constant.
        sim.set_page_size(c.page_size);
        HostExchange layout;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            // Indices start at 10, so the pages map is checked by index rather than by position.
            layout.pages.push_back({.index = static_cast<std::uint32_t>(10 + i), .size = c.sizes[i]});
        }
        const HostSession made = session(layout);
        ASSERT_EQ(made.pages().size(), c.sizes.size());
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ(made.pages().at(static_cast<std::uint32_t>(10 + i)), (HostPageRange{c.offsets[i], c.sizes[i]}));
        }
        EXPECT_EQ(made.storage().size(), c.storage);
        EXPECT_FALSE(made.attached() && !layout.attach_order.empty());
    }
    // Nothing reached the device but the storage.
    EXPECT_TRUE(sim.register_traffic().empty());
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(HostSessionTest, RefusesWhatItCannotLayOutOrCopy) {
    struct Case {
        const char* name;
        long page_size;
        std::function<void(HostExchange&)> change;
        std::string outcome;
    };
    // Page sizes 0, -1 and 3000 are refused, while 1, 4096 and 65536 lay out above. A page end
    // past 64 bits is refused rather than wrapped. "slice past its page" ends one byte over: 8129
    // + 64 = 8193 against page 2's 8192. "command word past its page" puts the word at 4093,
    // ending at 4097 against page 1's 4096.
    const std::vector<Case> cases{
        {"page size 0", 0, [](HostExchange&) {}, "invalid device data: invalid host page size"},
        {"page size 3000", 3000, [](HostExchange&) {}, "invalid device data: invalid host page size"},
        {"page size -1", -1, [](HostExchange&) {}, "invalid device data: invalid host page size"},
        {"offset past 64 bits", 4096,
         [](HostExchange& e) { e.pages.push_back({.index = 9, .size = kMax - 100}); },
         "invalid device data: host page arena is too large"},
        {"end past 64 bits", 4096,
         [](HostExchange& e) { e.pages.front().size = kMax - 10; },
         "invalid device data: host page arena is too large"},
        {"slice past its page", 4096,
         [](HostExchange& e) { e.calls[0].outputs[0].page_offset = 8192 - 63; },
         "invalid device data: host call sum slice reaches past host page 2"},
        {"slice offset past 64 bits", 4096,
         [](HostExchange& e) { e.calls[1].inputs[1].page_offset = kMax - 2; },
         "invalid device data: host call gaps slice reaches past host page 1"},
        {"slice on a missing page", 4096,
         [](HostExchange& e) { e.calls[0].inputs[0].page = 4; },
         "invalid device data: host call sum references missing host page 4"},
        // A call's file ranges are checked when it runs.
        {"file range past 64 bits", 4096,
         [](HostExchange& e) { e.calls[0].outputs[0].file_offset = kMax - 10; }, "ok"},
        {"command word past its page", 4096, [](HostExchange& e) { e.command_offset = 4093; },
         "invalid device data: command word reaches past host page 1"},
        {"command word far past its page", 4096, [](HostExchange& e) { e.command_offset = kMax - 1; },
         "invalid device data: command word reaches past host page 1"},
        {"no command page", 4096, [](HostExchange& e) { e.command_page = 7; },
         "invalid device data: missing command page"},
        {"no calls, no command page needed", 4096,
         [](HostExchange& e) {
             e.calls.clear();
             // With no calls there is nothing to write a command word for, so a command page
             // missing from the layout is accepted.
             e.command_page = 7;
         },
         "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.set_page_size(c.page_size);
        HostExchange changed = exchange();
        c.change(changed);
        EXPECT_EQ(outcome(HostSession::create(*device, changed)), c.outcome);
    }
    sim.set_page_size(4096);
    // A failed storage map gives the same error text as HostBuffer::create.
    sim.fail_anonymous_map(ENOMEM);
    EXPECT_EQ(outcome(HostSession::create(*device, exchange())),
              "allocate pinned host buffer: Cannot allocate memory (os error 12)");
}

// --- Startup ----------------------------------------------------------------------

TEST_F(HostSessionTest, RendezvousAttachesThePagesInOrder) {
    load(application());
    LogCapture log("info");
    HostSession made = session();
    sim.clear_events();
    ASSERT_EQ(outcome(made.start()), "ok");
    // The rendezvous opens with a notice and a 1 written to 0x302c and read back, then waits for
    // 0x3030 to drop. Next come the 0xed12 request, which the restart test below shows clearing
    // earlier attachments. Each attach, in the order 2, 1, 3, is preceded by its notice. A final
    // acknowledgement on 0x3030 with its wait closes the sequence.
    EXPECT_EQ(sim.trace(), (std::vector<std::string>{
                               "write 0x3044 0x800",
                               "write 0x302c 0x1",
                               "read 0x302c = 0x1",
                               "read 0x3030 = 0x1",
                               "sleep 100us",
                               "read 0x3030 = 0x0",
                               "ioctl 0xed12 value=0",
                               "write 0x3044 0x800",
                               "ioctl 0xc008ed0b attach index=2 size=8192",
                               "write 0x3044 0x800",
                               "ioctl 0xc008ed0b attach index=1 size=4096",
                               "write 0x3044 0x800",
                               "ioctl 0xc008ed0b attach index=3 size=100",
                               "write 0x3030 0x1",
                               "read 0x3030 = 0x1",
                               "read 0x3030 = 0x1",
                               "sleep 100us",
                               "read 0x3030 = 0x0",
                           }));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO starting host exchange session startup_mark=5",
                               "INFO attaching host exchange pages pages=3",
                               "INFO host exchange session started",
                           }));
    EXPECT_TRUE(made.attached());
    // attached_pages keeps attach order, not index order.
    EXPECT_EQ(made.attached_pages(), (std::vector<std::uint32_t>{2, 1, 3}));
    // Each page's bytes lie where the layout put them.
    EXPECT_EQ(sim.attached_memory(1).data(), made.storage().data());
    EXPECT_EQ(sim.attached_memory(2).data(), made.storage().data() + 4096);
    EXPECT_EQ(sim.attached_memory(3).data(), made.storage().data() + 12288);
    EXPECT_TRUE(sim.rendezvous_done());
    EXPECT_TRUE(sim.faults().empty());
    EXPECT_TRUE(sim.violations().empty());
}

TEST_F(HostSessionTest, EmptyAttachOrderStillMeetsTheDevice) {
    HostExchange none = exchange();
    none.attach_order.clear();
    load(application(none));
    HostSession made = session(none);
    EXPECT_TRUE(made.attached());  // counts as attached from the start
    sim.clear_events();
    ASSERT_EQ(outcome(made.start()), "ok");
    // Only the 0xed12 request is sent; no attach is issued.
    EXPECT_EQ(sim.requests(), (std::vector<std::string>{"ioctl 0xed12 value=0"}));
    // Register 0x302c reads 0 after start, and the simulator counts the rendezvous as done even
    // though no page was attached.
    EXPECT_EQ(sim.register_value(0x302c), 0u);
    EXPECT_TRUE(sim.rendezvous_done());
    EXPECT_TRUE(sim.violations().empty());
}

TEST_F(HostSessionTest, FailedAttachDetachesTheEarlierPagesNewestFirst) {
    const std::vector<std::string> attaches{"ioctl 0xc008ed0b attach index=2 size=8192",
                                            "ioctl 0xc008ed0b attach index=1 size=4096",
                                            "ioctl 0xc008ed0b attach index=3 size=100"};
    const std::vector<std::uint32_t> order{2, 1, 3};
    // `failing` counts attach requests, so 0, 1 or 2 pages are already attached when the failing
    // one is refused.
    for (unsigned failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE(failing);
        // Before any load nobody raises GS2, so the rendezvous reaches the
        // attach at once.
        varnel::testing::SimDevice fresh;
        // A fresh simulator with no application loaded, separate from the fixture's.
        Device opened = Device::open(fresh, "/dev/ipu0").take();
        fresh.fail_request(kAttachRequest, InjectedFailure{-1, EIO}, failing);
        HostSession made = HostSession::create(opened, exchange()).take();
        fresh.clear_events();
        EXPECT_EQ(outcome(made.start()), "attach host buffer: Input/output error (os error 5)");
        std::vector<std::string> expected{"ioctl 0xed12 value=0"};
        // The expected log holds 0xed12, then the attaches up to and including the failing one,
        // which carries its -1 and errno 5.
        expected.insert(expected.end(), attaches.begin(), attaches.begin() + failing);
        expected.back() += " -> -1 (errno 5)";
        // k runs from failing - 2 down to 0, so only pages that attached are detached, newest
        // first. For failing 3 the detaches are page 1, then page 2; for failing 1 there are none.
        for (unsigned k = failing - 1; k-- > 0;) expected.push_back(fmt::format("ioctl 0xc008ed0c value={}", order[k]));
        EXPECT_EQ(fresh.requests(), expected);
        EXPECT_TRUE(made.attached_pages().empty());
        // After the rollback the session is not attached, so a call is refused before anything
        // reaches the device.
        EXPECT_FALSE(made.attached());
        EXPECT_TRUE(fresh.attachments().empty());
        EXPECT_EQ(outcome(made.invoke("sum", counting(40))), "invalid device data: host session not attached");
    }
}

// The rollback of a failed attach detaches a repeated page twice, as the
// drop does; the driver's refusal of the second detach keeps nothing mapped.
TEST_F(HostSessionTest, FailedAttachAfterARepeatedPage) {
    varnel::testing::SimDevice fresh;
    Device opened = Device::open(fresh, "/dev/ipu0").take();
    // The fourth attach, page 3, fails after page 2 has been attached twice.
    fresh.fail_request(kAttachRequest, InjectedFailure{-1, EIO}, 4);
    HostExchange repeated = exchange();
    repeated.attach_order = {2, 1, 2, 3};
    {
        HostSession made = HostSession::create(opened, repeated).take();
        fresh.clear_events();
        LogCapture log("warn");
        EXPECT_EQ(outcome(made.start()), "attach host buffer: Input/output error (os error 5)");
        // The rollback detaches 2, 1, 2, newest first. The simulator refuses the last with EINVAL
        // because the first detach already freed index 2.
        EXPECT_EQ(fresh.requests(), (std::vector<std::string>{
                                        "ioctl 0xed12 value=0",
                                        "ioctl 0xc008ed0b attach index=2 size=8192",
                                        "ioctl 0xc008ed0b attach index=1 size=4096",
                                        "ioctl 0xc008ed0b attach index=2 size=8192",
                                        "ioctl 0xc008ed0b attach index=3 size=100 -> -1 (errno 5)",
                                        "ioctl 0xc008ed0c value=2",
                                        "ioctl 0xc008ed0c value=1",
                                        "ioctl 0xc008ed0c value=2 -> -1 (errno 22)",
                                    }));
        EXPECT_TRUE(log.lines().empty());
        EXPECT_TRUE(made.attached_pages().empty());
        EXPECT_TRUE(fresh.attachments().empty());
        fresh.clear_events();
    }
    // Filtered to requests and unmaps, the drop issues no detach, since the rollback left nothing
    // attached, and unmaps the whole 12388 bytes.
    EXPECT_EQ(fresh.trace({varnel::testing::SimEvent::Kind::Request, varnel::testing::SimEvent::Kind::Unmap}),
              std::vector<std::string>{"unmap anonymous length=12388"});
    EXPECT_TRUE(fresh.violations().empty());
}

// A page the attach order names but the layout lacks stops the attach; the
// pages attached before it stay attached until the session is dropped.
TEST_F(HostSessionTest, MissingPageStopsTheAttach) {
    HostExchange missing = exchange();
    missing.attach_order = {2, 9, 1};  // a package that would not pass validation
    load(application());
    {
        HostSession made = session(missing);
        // The attach stops at page 9 with an error naming it; page 1, after it, is never tried.
        EXPECT_EQ(outcome(made.start()), "invalid device data: missing host page 9");
        EXPECT_EQ(made.attached_pages(), std::vector<std::uint32_t>{2});
        EXPECT_EQ(sim.attachments().size(), 1u);
        sim.clear_events();
    }
    // The drop detaches only page 2, the one page attached.
    EXPECT_EQ(sim.requests(), std::vector<std::string>{"ioctl 0xc008ed0c value=2"});
}

// Started again, the session's pages are detached by the detach of all
// buffers and attached anew, each once.
TEST_F(HostSessionTest, StartingAgainAttachesEachPageOnce) {
    HostSession made = started();
    // Loading again restarts the application's side of the rendezvous, so start can run a second
    // time on the same session.
    load(application());  // the application meets the host anew
    ASSERT_EQ(outcome(made.start()), "ok");
    // Each page is listed once, not 2, 1, 3 twice.
    EXPECT_EQ(made.attached_pages(), (std::vector<std::uint32_t>{2, 1, 3}));
    EXPECT_TRUE(made.attached());
    sim.clear_events();
    {
        HostSession dropped = std::move(made);
    }
    // The drop detaches each page once, newest first.
    EXPECT_EQ(sim.requests(), (std::vector<std::string>{"ioctl 0xc008ed0c value=3", "ioctl 0xc008ed0c value=1",
                                                        "ioctl 0xc008ed0c value=2"}));
}

TEST_F(HostSessionTest, DropDetachesNewestFirstThenUnmaps) {
    {
        HostSession made = started();
        EXPECT_EQ(made.storage().size(), 12388u);
    }
    // The detaches come newest first (3, 1, 2) and the unmap comes after them all.
    EXPECT_EQ(sim.trace({varnel::testing::SimEvent::Kind::Request, varnel::testing::SimEvent::Kind::Unmap}),
              (std::vector<std::string>{
                  "ioctl 0xc008ed0c value=3",
                  "ioctl 0xc008ed0c value=1",
                  "ioctl 0xc008ed0c value=2",
                  "unmap anonymous length=12388",
              }));
    EXPECT_TRUE(sim.attachments().empty());
    EXPECT_TRUE(sim.violations().empty());
}

// A detach the driver refuses leaves the storage mapped, named in a WARN
// record; the other pages are still detached. A page attached twice is
// detached twice, and the driver refuses the second: nothing is attached
// under the index any more, so that refusal is no reason to keep anything.
TEST_F(HostSessionTest, RefusedDetachKeepsTheStorageMapped) {
    const std::string eio = "error=detach host buffer: Input/output error (os error 5)";
    struct Case {
        const char* name;
        std::vector<std::uint32_t> attach_order;
        std::optional<unsigned> refused;  // the n-th detach of the drop
        std::vector<std::string> requests;
        std::vector<std::string> warnings;
        bool kept_mapped;
    };
    // In "repeated page", the second detach of page 2 is refused with EINVAL, nothing is logged,
    // and the storage is unmapped. When page 2's first detach is refused instead, the simulator
    // accepts the second, yet the storage stays mapped. An EIO on page 1 alongside the EINVAL is
    // the only refusal logged.
    const std::vector<Case> cases{
        {"second detach refused",
         {2, 1, 3},
         2,
         {"ioctl 0xc008ed0c value=3", "ioctl 0xc008ed0c value=1 -> -1 (errno 5)", "ioctl 0xc008ed0c value=2"},
         {"WARN host buffer detach failed; its memory stays mapped index=1 " + eio},
         true},
        {"repeated page",
         {2, 1, 2},
         std::nullopt,
         {"ioctl 0xc008ed0c value=2", "ioctl 0xc008ed0c value=1", "ioctl 0xc008ed0c value=2 -> -1 (errno 22)"},
         {},
         false},
        // The first detach of the repeated page refused: it may still be
        // attached, whatever the second detach says.
        {"repeated page, its first detach refused",
         {2, 1, 2},
         1,
         {"ioctl 0xc008ed0c value=2 -> -1 (errno 5)", "ioctl 0xc008ed0c value=1", "ioctl 0xc008ed0c value=2"},
         {"WARN host buffer detach failed; its memory stays mapped index=2 " + eio},
         true},
        {"repeated page, another page refused",
         {2, 1, 2},
         2,
         {"ioctl 0xc008ed0c value=2", "ioctl 0xc008ed0c value=1 -> -1 (errno 5)",
          "ioctl 0xc008ed0c value=2 -> -1 (errno 22)"},
         {"WARN host buffer detach failed; its memory stays mapped index=1 " + eio},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostExchange changed = exchange();
        changed.attach_order = c.attach_order;
        std::optional<HostSession> made(started(changed));
        EXPECT_TRUE(made->attached());
        EXPECT_TRUE(sim.violations().empty());
        if (c.refused) {
            // The count is absolute: detaches done so far plus the case's 1-based position in the
            // drop. For example, refused 2 fails the drop's second detach.
            sim.fail_request(kDetachRequest, InjectedFailure{-1, EIO}, sim.request_count(kDetachRequest) + *c.refused);
        }
        sim.clear_events();
        LogCapture log("warn");
        // Resetting the optional drops the session while the log capture is live.
        made.reset();
        EXPECT_EQ(sim.requests(), c.requests);
        EXPECT_EQ(log.lines(), c.warnings);
        EXPECT_EQ(sim.trace({varnel::testing::SimEvent::Kind::Unmap}),
                  c.kept_mapped ? std::vector<std::string>{} : std::vector<std::string>{"unmap anonymous length=12388"});
        EXPECT_TRUE(sim.violations().empty());
    }
}

// --- Write jitter ---------------------------------------------------------------

// wyrand by hand: 64-bit halves, 32-bit limbs, no 128-bit type.
struct Product {
    std::uint64_t high;
    std::uint64_t low;
};

// Builds the full 128-bit product from four 32x32 partial products. `middle` adds p00's high half
// to the low halves of the cross terms; three values below 2^32 sum below 2^34, so it cannot
// overflow, and its top bits carry into the high word.
Product multiply(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a0 = a & 0xffffffff, a1 = a >> 32, b0 = b & 0xffffffff, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t middle = (p00 >> 32) + (p01 & 0xffffffff) + (p10 & 0xffffffff);
    // High is p11 plus both cross terms' high halves plus middle's carry. Low is middle's low 32
    // bits placed above p00's low 32 bits.
    return {p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), (middle << 32) | (p00 & 0xffffffff)};
}

// A second wyrand built separately. Each next adds a constant to the state, multiplies the state
// by itself xored with another constant, and xors the two halves of the product.
class ReferenceWyrand {
public:
    explicit ReferenceWyrand(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        state_ += 0x2d358dccaa6c78a5;
        const Product p = multiply(state_, state_ ^ 0x8bb84b93962eacc9);
        return p.high ^ p.low;
    }
    // Draws uniformly from [0, m]: it multiplies a draw by n = m + 1 and keeps the high word,
    // redrawing while the low word is below t = 2^64 mod n. The p.low < n test is a cheap
    // pre-check, since t < n. When m is kMax, n would wrap to 0, so the raw draw is returned. With
    // m = 0, n = 1 and the high word is always 0.
    std::uint64_t up_to(std::uint64_t m) {
        if (m == kMax) return next();
        const std::uint64_t n = m + 1;
        Product p = multiply(next(), n);
        if (p.low < n) {
            const std::uint64_t t = (kMax - n + 1) % n;
            while (p.low < t) p = multiply(next(), n);
        }
        return p.high;
    }

private:
    std::uint64_t state_;
};

TEST(Wyrand, DrawsMatchAReferenceWorkedOutByHand) {
    // Known outputs first, then every range against the hand-made reference.
    Wyrand zero(0);
    // Fixed values for seed 0, and the eight draws up to 1000 for seed 42, pin the exact outputs
    // independently of the reference.
    EXPECT_EQ(zero.next(), 0x9a45cd888d59f0d6u);
    EXPECT_EQ(zero.next(), 0x01445b6a189663f5u);
    EXPECT_EQ(zero.next(), 0x1842218b97e7a496u);
    Wyrand delays(42);
    std::vector<std::uint64_t> drawn;
    for (int i = 0; i < 8; ++i) drawn.push_back(delays.up_to(1000));
    EXPECT_EQ(drawn, (std::vector<std::uint64_t>{791, 494, 805, 39, 542, 456, 896, 388}));

    struct Case {
        std::uint64_t seed;
        std::uint64_t maximum;
    };
    // 2^63 rejects about half its products; 0 always draws 0; the largest
    // maximum takes the raw output.
    const std::vector<Case> cases{{0, 0}, {1, 1}, {42, 1000}, {7, std::uint64_t{1} << 63},
                                  {99, (std::uint64_t{1} << 63) + 12345}, {3, kMax}, {5, kMax - 1},
                                  {0xffffffffffffffff, 999999}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maximum);
        Wyrand under_test(c.seed);
        ReferenceWyrand reference(c.seed);
        // 200 draws per case, each equal to the reference's and never above the maximum.
        for (int i = 0; i < 200; ++i) {
            const std::uint64_t value = under_test.up_to(c.maximum);
            ASSERT_EQ(value, reference.up_to(c.maximum)) << i;
            ASSERT_LE(value, c.maximum);
        }
    }
}

// The session sleeps a drawn delay before each of its GS1 and GS2 writes,
// and before no other write.
TEST_F(HostSessionTest, JitterDelaysEverySynchronizationWrite) {
    struct Case {
        const char* name;
        HostSession::Duration max_delay;
        std::uint64_t maximum;  // whole microseconds
        bool logged;
    };
    // 2500 ns truncates to a 2 µs maximum. 900 ns truncates to 0, yet a nonzero max still draws
    // and logs a delay of 0. Only a zero max skips the generator entirely.
    const std::vector<Case> cases{
        {"a millisecond", 1ms, 1000, true},
        {"truncated to whole microseconds", 2500ns, 2, true},
        {"below a microsecond: always 0, still logged", 900ns, 0, true},
        {"zero: no jitter", 0ns, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load(application());
        HostSession made = session();
        made.set_write_jitter(99, 5ms);  // replaced by the next call, generator restarted
        made.set_write_jitter(1234, c.max_delay);
        sim.clear_events();
        LogCapture log("trace");
        ASSERT_EQ(outcome(made.start()), "ok");
        // "graph" has 2 phases, so start and the call make four synchronization writes: the 0x302c
        // write at start, the acknowledgement on 0x3030, and one 0x3030 write per phase.
        ASSERT_EQ(outcome(made.invoke("graph", {})), "ok");

        // Each write of GS1 or GS2 with what came right before it; the
        // notice writes are never delayed.
        std::vector<std::string> before_writes;
        const auto trace = sim.trace();
        // Pairs each 0x302c or 0x3030 write with the trace line before it, and checks that no
        // notice write follows a sleep.
        for (std::size_t i = 1; i < trace.size(); ++i) {
            if (trace[i].starts_with("write 0x302c") || trace[i].starts_with("write 0x3030")) {
                before_writes.push_back(trace[i - 1] + " | " + trace[i]);
            }
            if (trace[i].starts_with("write 0x3044")) {
                EXPECT_FALSE(trace[i - 1].starts_with("sleep"));
            }
        }
        // The reference is seeded like the session and draws once per write, in trace order. With
        // jitter off, the line before each write is the ordinary preceding event.
        ReferenceWyrand reference(1234);
        std::vector<std::string> expected;
        std::vector<std::string> records;
        for (const char* before : {"write 0x3044 0x800", "ioctl 0xc008ed0b attach index=3 size=100",
                                   "read 0x3030 = 0x0", "read 0x3030 = 0x0"}) {
            // Only the first of the four writes goes to 0x302c.
            const std::string write = expected.empty() ? "write 0x302c 0x1" : "write 0x3030 0x1";
            if (!c.logged) {
                expected.push_back(std::string(before) + " | " + write);
                continue;
            }
            const std::uint64_t delay = reference.up_to(c.maximum);
            expected.push_back(fmt::format("sleep {}us | {}", delay, write));
            records.push_back(fmt::format("TRACE delaying host synchronization write delay_micros={}", delay));
        }
        EXPECT_EQ(before_writes, expected);
        std::vector<std::string> logged;
        for (const auto& line : log.lines()) {
            if (line.starts_with("TRACE delaying")) logged.push_back(line);
        }
        EXPECT_EQ(logged, records);
    }
}


// --- Calls ----------------------------------------------------------------------

TEST_F(HostSessionTest, CallsCarryTheBytesTheDeviceComputes) {
    struct Case {
        const char* call;
        Bytes input;
    };
    const std::vector<Case> cases{
        {"sum", counting(40)},
        {"gaps", counting(25, 100)},  // bytes 10 to 19 reach no page
        {"overlap", counting(32, 7)},
        {"long", counting(8, 50)},   // four even phases past its slices
        {"graph", {}},
        {"backwards", counting(6, 30)},
        {"backwards-streamed", counting(6, 40)},
        {"sum", counting(40, 200)},  // a call again, with new bytes
    };
    // One session serves every case, so later calls see pages as earlier calls left them.
    HostSession made = started();
    const HostExchange protocol = exchange();
    std::vector<std::string> completed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const HostCall& call = call_named(protocol, c.call);
        auto output = made.invoke(c.call, c.input);
        ASSERT_EQ(outcome(output), "ok");
        EXPECT_EQ(*output, varnel::testing::expected_call_output(call, c.input));
        // No streamed output is left pending after any invoke.
        EXPECT_FALSE(made.has_pending_output());
        completed.push_back(c.call);
    }
    // The simulator records every call as completed, in order, "sum" twice.
    EXPECT_EQ(sim.calls_completed(), completed);
    EXPECT_TRUE(sim.faults().empty());
    EXPECT_TRUE(sim.violations().empty());
}

TEST_F(HostSessionTest, PreparedCallFencesTheCommandAndTheOutput) {
    HostSession made = started();
    LogCapture log("info");
    const Bytes input = counting(40);
    ASSERT_EQ(outcome(made.invoke("sum", input)), "ok");
    // The prepared call: one fence after the command and input are written, four unfenced
    // handshakes for its four phases, and one fence before the output is read.
    EXPECT_EQ(sim.trace(), joined(std::vector<std::string>{"fence"}, handshake(), handshake(), handshake(), handshake(),
                                  std::vector<std::string>{"fence"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO invoking host exchange call call=sum command=7 phases=4",
                               "INFO host exchange call completed call=sum output_bytes=64",
                           }));
    // The command word and the input where the protocol puts them.
    EXPECT_EQ(ipu::bytes::load_u32(made.storage(), 8), 7u);
    EXPECT_TRUE(std::equal(input.begin(), input.end(), made.storage().begin() + 16));
}

TEST_F(HostSessionTest, StreamedCallMovesOneSlicePerEvenPhase) {
    HostSession made = started();
    LogCapture log("info");
    const Bytes input = counting(32, 7);
    auto output = made.invoke("overlap", input);
    ASSERT_EQ(outcome(output), "ok");
    EXPECT_EQ(*output, varnel::testing::expected_call_output(call_named(exchange(), "overlap"), input));
    // The command; input slice 0 in phase 0; nothing in phase 2; output
    // slice 0 captured (a fence before the read) in phase 4; collect then
    // has nothing left to read.
    std::vector<std::string> capture = handshake(true);
    // Phase 4's handshake gets a second fence straight after its opening wait, for the capture of
    // the output slice.
    capture.insert(capture.begin() + 1, "fence");
    // After the command fence, even phases 0, 2 and 4 are fenced and odd phases 1 and 3 are plain.
    EXPECT_EQ(sim.trace(), joined(std::vector<std::string>{"fence"}, handshake(true), handshake(), handshake(true),
                                  handshake(), capture));
    // The streamed form logs only the invoking record, with no completion record.
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "INFO invoking streaming host exchange call call=overlap command=13 phases=5"});
}

// Reached only through the count of fences: every even phase fences, and
// the phases past the output slice move nothing.
TEST_F(HostSessionTest, StreamedPhasesPastTheSlicesOnlyHandshake) {
    HostSession made = started();
    ASSERT_EQ(outcome(made.invoke("long", counting(8, 50))), "ok");
    const auto trace = sim.trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "fence"), 7);  // command, 5 even phases, 1 capture
    // One 0x3030 acknowledgement per phase, nine in all.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "write 0x3030 0x1"), 9);
    EXPECT_TRUE(sim.faults().empty());
}

TEST_F(HostSessionTest, OutputsTheCallDoesNotReach) {
    struct Case {
        const char* call;
        std::size_t input;
        bool overwritten;  // the page changed after the call's phases
        std::function<Bytes(const Bytes& input)> expected;
    };
    const std::vector<Case> cases{
        // Prepared: slice 1's phase (7) is never reached, so it reads the
        // poison; bytes outside every slice read 0.
        {"short", 25, false,
         [](const Bytes& input) {
             Bytes expected = varnel::testing::expected_call_output(call_named(exchange(), "short"), input);
             // The second output covers file bytes 20 to 25, so from byte 20 on the expected
             // string is poison.
             std::fill(expected.begin() + 20, expected.end(), std::byte{0xA5});
             return expected;
         }},
        // Prepared: the last slice is never written, and its poison wins
        // where it overlaps the first; bytes 4 to 9 belong to no slice.
        {"backwards-short", 6, false,
         [](const Bytes& input) {
             Bytes expected = varnel::testing::expected_call_output(call_named(exchange(), "backwards-short"), input);
             // The third slice covers file bytes 12 to 19 and is never written, so its poison
             // replaces bytes 12 to 15 of the slice written in phase 3.
             std::fill(expected.begin() + 12, expected.end(), std::byte{0xA5});
             return expected;
         }},
        // Streamed, 5 phases: captured in phase 4; collect reads nothing more.
        {"overlap", 32, true,
         [](const Bytes& input) {
             return varnel::testing::expected_call_output(call_named(exchange(), "overlap"), input);
         }},
        // Streamed, 3 phases: the device never writes the output, and
        // collect reads the page as it is when collected.
        {"overlap3", 32, true, [](const Bytes&) { return Bytes(32, std::byte{0x77}); }},
    };
    HostSession made = started();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        const Bytes input = counting(c.input, 9);
        if (c.overwritten) {
            // The deferred streamed call returns the HostCall to collect later. Filling page 1 at
            // 512, the shared slice, between call and collect shows what collect reads.
            const HostCall deferred = made.invoke_streaming_deferred(c.call, input).take();
            const auto page = sim.attached_memory(1).subspan(512, 32);
            std::fill(page.begin(), page.end(), std::byte{0x77});
            // For "overlap" the phase-4 capture already took the output, so the fill is not seen;
            // "overlap3" never captured, so collect reads the 0x77 bytes.
            EXPECT_EQ(made.collect(deferred).take(), c.expected(input));
        } else {
            EXPECT_EQ(made.invoke(c.call, input).take(), c.expected(input));
        }
    }
}

TEST_F(HostSessionTest, CallsWithoutPhasesNeverTouchTheRegisters) {
    HostSession made = started();
    // Prepared: the poisoned output at once.
    EXPECT_EQ(made.invoke("idle", counting(4)).take(), idle_output());
    // Only two fences: a zero-phase call does no handshake.
    EXPECT_EQ(sim.trace(), (std::vector<std::string>{"fence", "fence"}));
    // Streamed: no input copied, nothing captured until the collect.
    sim.clear_events();
    const HostCall deferred = made.invoke_streaming_deferred("idle-streamed", counting(4)).take();
    // The streamed form copied no input: bytes 700 to 707 of page 1 are still 0.
    EXPECT_TRUE(std::all_of(made.storage().begin() + 700, made.storage().begin() + 708,
                            [](std::byte b) { return b == std::byte{0}; }));
    EXPECT_EQ(sim.trace(), std::vector<std::string>{"fence"});
    // collect reads the slice as the storage holds it, 8 zero bytes.
    EXPECT_EQ(made.collect(deferred).take(), Bytes(8));
    EXPECT_EQ(sim.trace(), (std::vector<std::string>{"fence", "fence"}));
    // With no phases, the simulator never sees a call complete.
    EXPECT_TRUE(sim.calls_completed().empty());
}

// A pending streamed output belongs to the call that produced it.
TEST_F(HostSessionTest, PendingOutputIsCollectedOnlyByItsOwnCall) {
    HostSession made = started();
    const HostExchange protocol = exchange();
    const Bytes input = counting(32, 7);

    // Another call's collect reads its own slices and leaves it pending.
    const HostCall overlap = made.invoke_streaming_deferred("overlap", input).take();
    // collect of "sum" reads its own output slice, still 64 zero bytes, and leaves overlap's
    // output pending.
    EXPECT_EQ(made.collect(call_named(protocol, "sum")).take(), Bytes(64));
    EXPECT_TRUE(made.has_pending_output());
    EXPECT_EQ(made.collect(overlap).take(), varnel::testing::expected_call_output(overlap, input));
    EXPECT_FALSE(made.has_pending_output());

    // A streamed call that fails leaves its 32-byte output pending; the
    // prepared call after it (66 bytes of output) keeps to its own string,
    // and the failed call's collect still finds its own.
    sim.behaviour().hold_phase = SimCallPhase{2, 2};
    EXPECT_EQ(outcome(made.invoke_streaming_deferred("overlap", input)),
              "device timeout: host call overlap phase 2/5: " + kGs2Timeout);
    EXPECT_TRUE(made.has_pending_output());
    // A prepared call between the failure and the collect neither consumes nor alters the pending
    // output.
    EXPECT_EQ(made.invoke("idle", counting(4)).take(), idle_output());
    EXPECT_TRUE(made.has_pending_output());
    EXPECT_EQ(made.collect(overlap).take(), input);  // the device held before writing
    EXPECT_FALSE(made.has_pending_output());
}

TEST_F(HostSessionTest, TimeoutsNameTheCallAndPhase) {
    struct Case {
        const char* name;
        std::function<void(varnel::testing::SimBehaviour&)> set_up;
        const char* call;
        std::size_t input;
        std::string outcome;
    };
    const std::vector<Case> cases{
        {"first phase of two", [](auto& b) { b.hold_phase = SimCallPhase{1, 0}; }, "graph", 0,
         "device timeout: host call graph phase 0/2: " + kGs2Timeout},
        {"last phase of two", [](auto& b) { b.hold_phase = SimCallPhase{1, 1}; }, "graph", 0,
         "device timeout: host call graph phase 1/2: " + kGs2Timeout},
        {"streamed", [](auto& b) { b.hold_phase = SimCallPhase{1, 3}; }, "overlap", 32,
         "device timeout: host call overlap phase 3/5: " + kGs2Timeout},
        {"a command the application does not know", [](auto& b) { b.unknown_commands = {7}; }, "sum", 40,
         "device timeout: host call sum phase 0/4: " + kGs2Timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Behaviour is reset so a hold from the previous case does not carry over.
        sim.behaviour() = {};
        HostSession made = started();
        c.set_up(sim.behaviour());
        const auto before = sim.elapsed();
        EXPECT_EQ(outcome(made.invoke(c.call, Bytes(c.input))), c.outcome);
        // Each timeout takes at least 10 s by the simulator's elapsed time.
        EXPECT_GE(sim.elapsed() - before, 10s);
        // GS2 stays held: the next call fails in its first wait, its
        // message unchanged.
        EXPECT_EQ(outcome(made.invoke("graph", {})), kGs2Timeout);
    }
    // The unknown command trapped the first tile's supervisor.
    EXPECT_EQ(sim.tile(0).state[0], 3);
    // The first tile's status word after the trap.
    EXPECT_EQ(sim.tile(0).status[0], 0xc0u);
}

TEST_F(HostSessionTest, RendezvousTimeoutsAreTheWaitsOwn) {
    for (const auto stall : {varnel::testing::SimRendezvousStall::Mark,
                             varnel::testing::SimRendezvousStall::Acknowledgement}) {
        sim.behaviour().stall_rendezvous = stall;
        load(application());
        HostSession made = session();
        EXPECT_EQ(outcome(made.start()), kGs2Timeout);
        // With the mark stalled, the session never attaches. With the acknowledgement stalled, the
        // pages attach first and the timeout comes in the final wait.
        EXPECT_EQ(made.attached(), stall == varnel::testing::SimRendezvousStall::Acknowledgement);
    }
}

TEST_F(HostSessionTest, CallsRefusedBeforeTheDevice) {
    HostSession before = session();
    // Before start the session refuses calls in either form.
    EXPECT_EQ(outcome(before.invoke("sum", counting(40))), "invalid device data: host session not attached");
    EXPECT_EQ(outcome(before.invoke_streaming_deferred("overlap", counting(32))),
              "invalid device data: host session not attached");
    HostSession made = started();
    struct Case {
        std::string call;
        std::size_t input;
        std::string outcome;
    };
    const std::vector<Case> cases{
        {"nope", 0, "invalid device data: unknown host call nope"},
        {"bad\nname\x07", 0, "invalid device data: unknown host call bad\\nname\\u{7}"},
        {"sum", 39, "invalid device data: sum expects 40 bytes"},
        {"sum", 41, "invalid device data: sum expects 40 bytes"},
        {"gaps", 24, "invalid device data: gaps expects 25 bytes"},
        {"graph", 1, "invalid device data: graph expects 0 bytes"},
        {"overlap", 0, "invalid device data: overlap expects 32 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_EQ(outcome(made.invoke(c.call, Bytes(c.input))), c.outcome);
    }
    EXPECT_EQ(outcome(made.invoke_streaming_deferred("sum", Bytes(3))), "invalid device data: sum expects 40 bytes");
    EXPECT_EQ(outcome(made.invoke_streaming_deferred("nope", {})), "invalid device data: unknown host call nope");
    EXPECT_FALSE(made.has_pending_output());
    // None of the refusals reach the device.
    EXPECT_TRUE(sim.trace().empty());
}

// A call whose file range does not fit in 64 bits fails when it is asked
// for, in either form, before any of it reaches the storage or the device;
// the session and its other calls go on.
TEST_F(HostSessionTest, MalformedCallFailsOnlyWhenItRuns) {
    HostExchange malformed = exchange();
    auto add = [&](const char* name, std::function<void(HostCall&)> change) {
        HostCall call = call_named(malformed, "sum");
        call.name = name;
        change(call);
        malformed.calls.push_back(call);
    };
    // A file offset of kMax plus the 40-byte size overflows; for "bad-output", kMax - 10 plus 64
    // overflows.
    add("bad-input", [](HostCall& c) { c.inputs[0].file_offset = kMax; });
    add("bad-output", [](HostCall& c) { c.outputs[0].file_offset = kMax - 10; });
    add("esc\x1b!", [](HostCall& c) { c.outputs[0].file_offset = kMax; });
    HostSession made = started(malformed);
    // A snapshot of the storage, to show the failed calls wrote nothing.
    const Bytes storage(made.storage().begin(), made.storage().end());
    const std::vector<std::pair<std::string, std::string>> cases{
        {"bad-input", "invalid device data: host call bad-input slice file range overflows"},
        {"bad-output", "invalid device data: host call bad-output slice file range overflows"},
        {"esc\x1b!", "invalid device data: host call esc\\u{1b}! slice file range overflows"},
    };
    for (const auto& [call, failure] : cases) {
        SCOPED_TRACE(call);
        EXPECT_EQ(outcome(made.invoke(call, counting(40))), failure);
        EXPECT_EQ(outcome(made.invoke_streaming_deferred(call, counting(40))), failure);
    }
    EXPECT_FALSE(made.has_pending_output());
    EXPECT_TRUE(sim.trace().empty());
    EXPECT_TRUE(std::equal(storage.begin(), storage.end(), made.storage().begin(), made.storage().end()));

    // The well-formed calls still run after the failures.
    for (const char* call : {"sum", "overlap"}) {
        const Bytes input = counting(call_named(malformed, call).inputs[0].size, 100);
        auto output = made.invoke(call, input);
        ASSERT_EQ(outcome(output), "ok") << call;
        EXPECT_EQ(*output, varnel::testing::expected_call_output(call_named(malformed, call), input));
    }
    EXPECT_EQ(sim.calls_completed(), (std::vector<std::string>{"sum", "overlap"}));
    EXPECT_TRUE(sim.faults().empty());
}

TEST(HostCallSlices, ReuseOfStorage) {
    struct Case {
        const char* name;
        std::vector<HostSlice> inputs;
        std::vector<HostSlice> outputs;
        bool reuses;
    };
    auto at = [](std::uint32_t page, std::uint64_t offset, std::uint64_t size) {
        return HostSlice{.page = page, .page_offset = offset, .size = size};
    };
    // Slices reuse storage when their byte ranges on one page overlap. A zero-size slice counts
    // only strictly inside another range, not at its edges and not on another empty slice. Ends
    // saturate at kMax rather than wrapping. Every pair on a page is compared: offset 60 lies
    // inside 0 to 100 even with 50 to 51 listed between them.
    const std::vector<Case> cases{
        {"apart", {at(1, 0, 16)}, {at(1, 16, 16)}, false},
        {"other pages", {at(1, 0, 16)}, {at(2, 0, 16)}, false},
        {"input and output", {at(1, 0, 16)}, {at(1, 15, 4)}, true},
        {"two inputs", {at(1, 8, 8), at(1, 0, 9)}, {}, true},
        {"two outputs", {}, {at(3, 100, 1), at(3, 100, 1)}, true},
        {"zero size strictly inside", {at(1, 0, 16)}, {at(1, 8, 0)}, true},
        {"zero size at the start edge", {at(1, 0, 16)}, {at(1, 0, 0)}, false},
        {"zero size at the end edge", {at(1, 0, 16)}, {at(1, 16, 0)}, false},
        {"two zero sizes together", {at(1, 5, 0)}, {at(1, 5, 0)}, false},
        {"zero size inside an earlier long one", {at(1, 0, 100), at(1, 50, 1)}, {at(1, 60, 0)}, true},
        {"end saturates", {at(1, kMax - 1, 10)}, {at(1, kMax - 1, 1)}, true},
        {"far apart on one page", {at(1, 0, 1), at(1, 1000, 1)}, {at(1, 500, 1)}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host_call_reuses_storage({.name = "c", .inputs = c.inputs, .outputs = c.outputs}), c.reuses)
            << c.name;
    }
}

TEST(HostCallSlices, EndsOfTheCallStrings) {
    HostCall call{.name = "c",
                  .inputs = {{.file_offset = 10, .size = 5}, {.file_offset = 0, .size = 3}},
                  .outputs = {{.file_offset = 7, .size = 0}}};
    // The input end is the largest file_offset + size, max(15, 3) = 15. A zero-size output at 7
    // ends at 7, and a call with no slices ends at 0.
    EXPECT_EQ(host_call_input_end(call).value(), 15u);
    EXPECT_EQ(host_call_output_end(call).value(), 7u);
    EXPECT_EQ(host_call_input_end(HostCall{}).value(), 0u);
    // kMax + 1 overflows, while kMax with size 0 ends exactly at kMax.
    call.outputs.push_back({.file_offset = kMax, .size = 1});
    EXPECT_EQ(outcome(host_call_output_end(call)), "invalid device data: host call c slice file range overflows");
    call.outputs.back() = {.file_offset = kMax, .size = 0};
    EXPECT_EQ(host_call_output_end(call).value(), kMax);
}

// An output string the system cannot hold fails the call before it runs.
TEST_F(HostSessionTest, OutputTooLargeToHoldFailsTheCall) {
    HostExchange huge = exchange();
    // The output ends at kMax - 8 + 8 = kMax, so the string would need 2^64 - 1 bytes.
    huge.calls.push_back({.name = "huge",
                          .command = 31,
                          .phases = 2,
                          .outputs = {{.page = 2, .page_offset = 0, .file_offset = kMax - 8, .size = 8}}});
    HostSession made = started(huge);
    EXPECT_EQ(outcome(made.invoke("huge", {})),
              "invalid device data: host call huge output of 18446744073709551615 bytes cannot be allocated");
    EXPECT_EQ(outcome(made.invoke_streaming_deferred("huge", {})),
              "invalid device data: host call huge output of 18446744073709551615 bytes cannot be allocated");
    // Both forms fail before any register access.
    EXPECT_TRUE(sim.register_traffic().empty());
}


}  // namespace
