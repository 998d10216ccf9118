// The device node: opening, initialising, register access, the requests and
// their argument records, DriverError, and blocking signals.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "ipu/base/error.hpp"
#include "ipu/driver/device.hpp"
#include "sim_fixture.hpp"
#include "varnel/testing/support.hpp"

namespace {

using namespace ipu::driver;
using driver_test::outcome;
using varnel::testing::InjectedFailure;
using varnel::testing::SimEvent;

// The fixture supplies the simulator, sim, and open_device.
class DeviceTest : public driver_test::SimDeviceTest {};

TEST_F(DeviceTest, OpenAndInitializeIssueTheLiteralRequestsInOrder) {
    varnel::testing::LogCapture log("info");
    auto opened = Device::open(sim, "/dev/ipu0");
    ASSERT_TRUE(opened.ok()) << outcome(opened);
    // The open sequence is: open the node, map the configuration window, then the two requests, in
    // exactly this order.
    EXPECT_EQ(sim.trace(), (std::vector<std::string>{
                               "open /dev/ipu0 flags=0x80002 signals=unblocked",
                               "map node length=0x80000 prot=0x3 flags=0x1",
                               "ioctl 0xc008ed0a value=0",
                               "ioctl 0xc008ed0e value=0",
                           }));
    // Clearing the events here leaves only initialize's requests in the next trace.
    sim.clear_events();

    Device device = opened.take();
    ASSERT_EQ(outcome(device.initialize()), "ok");
    EXPECT_EQ(sim.trace(), (std::vector<std::string>{
                               "ioctl 0xed22 value=0",
                               "ioctl 0xc008ed1f mailbox sent=[0x4078020e, 0x0, 0x0, 0x0, 0x0]",
                               "ioctl 0xed23 value=0",
                               "ioctl 0xed24 value=0",
                               "ioctl 0x4004ed2d value=0",
                               "ioctl 0x4008ed2f pointee=0",
                           }));
    // The mailbox argument: two distinct message addresses, sent first.
    const auto& record = sim.events()[1].record;
    // The record holds two 8-byte addresses: the sent message at byte 0 and the received message
    // at byte 8.
    ASSERT_EQ(record.size(), 16u);
    std::uint64_t sent = 0, received = 0;
    std::memcpy(&sent, record.data(), 8);
    std::memcpy(&received, record.data() + 8, 8);
    EXPECT_NE(sent, 0u);
    EXPECT_NE(received, 0u);
    // Distinct addresses show that the reply is not written over the request.
    EXPECT_NE(sent, received);

    // The capture is at info level, so only the four INFO lines appear.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO opening IPU device path=/dev/ipu0",
                               "INFO IPU device attached path=/dev/ipu0",
                               "INFO initializing IPU device",
                               "INFO IPU device initialized",
                           }));
}

// There were two Device objects, but only one unmap and one close happen, with the unmap first.
TEST_F(DeviceTest, DroppingUnmapsThenClosesAndDetachesNothing) {
    {
        Device device = open_device();
        Device moved = std::move(device);  // the moved-from device releases nothing
    }
    // No detach request appears, so dropping the device does not detach buffers.
    EXPECT_EQ(sim.trace(), (std::vector<std::string>{"unmap node length=0x80000", "close"}));
    EXPECT_FALSE(sim.node_open());
    EXPECT_FALSE(sim.node_mapped());
}

// Each case checks that a failed open undoes only the steps it completed, unmap before close, and
// leaves nothing open or mapped.
TEST_F(DeviceTest, FailedOpenLeavesNothingOpenOrMapped) {
    struct Case {
        const char* name;
        std::function<void(varnel::testing::SimDevice&)> set_up;
        std::string path;
        std::string error;
        std::vector<std::string> trace;
    };
    // A path with an embedded NUL fails before any system call, which is why its trace is empty.
    const std::vector<Case> cases{
        {"NUL in path", {}, std::string("/dev/ipu0\0x", 11), "invalid device data: NUL in path", {}},
        {"no node",
         {},
         "/dev/ipu9",
         "open IPU device: No such file or directory (os error 2)",
         {"open /dev/ipu9 flags=0x80002 signals=unblocked -> -1 (errno 2)"}},
        {"map refused",
         [](auto& sim) { sim.fail_node_map(ENOMEM); },
         "/dev/ipu0",
         "map configuration BAR: Cannot allocate memory (os error 12)",
         {"open /dev/ipu0 flags=0x80002 signals=unblocked",
          "map node length=0x80000 prot=0x3 flags=0x1 -> -1 (errno 12)", "close"}},
        {"attach refused",
         [](auto& sim) { sim.fail_request(0xc008ed0a, InjectedFailure{-1, EBUSY}); },
         "/dev/ipu0",
         "attach IPU: Device or resource busy (os error 16)",
         {"open /dev/ipu0 flags=0x80002 signals=unblocked", "map node length=0x80000 prot=0x3 flags=0x1",
          "ioctl 0xc008ed0a value=0 -> -1 (errno 16)", "unmap node length=0x80000", "close"}},
        {"ID refused",
         [](auto& sim) { sim.fail_request(0xc008ed0e, InjectedFailure{-1, EIO}); },
         "/dev/ipu0",
         "set IPU ID: Input/output error (os error 5)",
         {"open /dev/ipu0 flags=0x80002 signals=unblocked", "map node length=0x80000 prot=0x3 flags=0x1",
          "ioctl 0xc008ed0a value=0", "ioctl 0xc008ed0e value=0 -> -1 (errno 5)", "unmap node length=0x80000",
          "close"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case gets its own simulator, so a failure injected for one case cannot reach the
        // next.
        varnel::testing::SimDevice sim;
        if (test.set_up) test.set_up(sim);
        auto device = Device::open(sim, test.path);
        EXPECT_EQ(outcome(device), test.error);
        EXPECT_EQ(sim.trace(), test.trace);
        EXPECT_FALSE(sim.node_open());
        EXPECT_FALSE(sim.node_mapped());
    }
}

TEST_F(DeviceTest, InitializeStopsAtTheFirstFailingRequest) {
    const std::vector<std::pair<unsigned long, std::string>> cases{
        {0xed22, "stop monitoring"},     {0xc008ed1f, "ICU mailbox transaction"}, {0xed23, "start monitoring"},
        {0xed24, "accumulate errors"},   {0x4004ed2d, "notify reset"},           {0x4008ed2f, "set secondary IPU ID"},
    };
    // This is the order in which initialize issues its requests, matching the successful trace
    // above.
    const std::vector<unsigned long> order{0xed22, 0xc008ed1f, 0xed23, 0xed24, 0x4004ed2d, 0x4008ed2f};
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& [request, operation] = cases[index];
        SCOPED_TRACE(operation);
        varnel::testing::SimDevice sim;
        sim.fail_request(request, InjectedFailure{-1, EPERM});
        auto device = Device::open(sim, "/dev/ipu0");
        ASSERT_TRUE(device.ok());
        sim.clear_events();
        EXPECT_EQ(outcome(device->initialize()), operation + ": Operation not permitted (os error 1)");
        // Events equal to index + 1 means the failing request was the last one issued.
        ASSERT_EQ(sim.events().size(), index + 1);  // nothing after the failed request
        EXPECT_EQ(sim.events().back().request, order[index]);
    }
}

// Only the upper 16 bits of the reply's first word are compared, against 0x4078. Any lower half
// passes, while 0x4079020e and 0x0000020e fail.
TEST_F(DeviceTest, ResetReplyIsCheckedOnItsUpperHalfOnly) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases{
        {0x4078020e, "ok"},
        {0x4078ffff, "ok"},
        {0x40780000, "ok"},
        {0x4079020e, "invalid device data: unexpected ICU reset response"},
        {0x0000020e, "invalid device data: unexpected ICU reset response"},
    };
    for (const auto& [word, expected] : cases) {
        SCOPED_TRACE(word);
        varnel::testing::SimDevice sim;
        // Only the first word of this reply is checked. The other words are arbitrary.
        sim.set_mailbox_reply({word, 1, 2, 3, 4});
        auto device = Device::open(sim, "/dev/ipu0");
        ASSERT_TRUE(device.ok());
        sim.clear_events();
        EXPECT_EQ(outcome(device->initialize()), expected);
        // A refused reply ends the handshake before "start monitoring".
        EXPECT_EQ(sim.events().size(), expected == "ok" ? 6u : 2u);
    }
}

// The reply words come back exactly as the simulated driver left them. The request causes exactly
// one mailbox request.
TEST_F(DeviceTest, MailboxReturnsTheReplyAsTheDriverLeftIt) {
    Device device = open_device();
    sim.set_mailbox_reply({0x11, 0x22, 0x33, 0x44, 0x55});
    MailboxMessage request;
    request.words = {1, 2, 3, 4, 5};
    auto reply = device.mailbox(request);
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->words, (std::array<std::uint32_t, 5>{0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_EQ(sim.requests(), (std::vector<std::string>{"ioctl 0xc008ed1f mailbox sent=[0x1, 0x2, 0x3, 0x4, 0x5]"}));
}

// A request that comes back positive is a failure, and is reported with the
// value it returned rather than whatever errno happened to hold.
TEST_F(DeviceTest, PositiveRequestResultIsAFailureReportedWithItsValue) {
    Device device = open_device();
    // The request returns 7 and leaves errno at 0.
    sim.fail_request(0xed12, InjectedFailure{7, 0});
    // A stale errno is set on purpose, to show that the report uses the returned value rather than
    // errno.
    errno = ENOENT;  // stale
    auto result = device.detach_all_buffers();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "detach all host buffers: ioctl returned 7");
    // The returned value is the only cause.
    EXPECT_EQ(result.error().causes(), (std::vector<std::string>{"ioctl returned 7"}));
    EXPECT_EQ(result.error().debug(), "Io { operation: \"detach all host buffers\", source: Returned(7) }");

    // ioctl_value applies the same rule: a return of 1 counts as a failure.
    sim.fail_request(0xed22, InjectedFailure{1, 0});
    EXPECT_EQ(outcome(device.ioctl_value(0xed22, 0, "stop monitoring")), "stop monitoring: ioctl returned 1");
}

// 0x7fffc is the last aligned word of the 0x80000-byte window, and 0 is the first.
TEST_F(DeviceTest, ConfigurationOffsetCheck) {
    Device device = open_device();
    sim.set_register(0x7fffc, 0xabc);
    EXPECT_EQ(device.read_config(0x7fffc).value(), 0xabcu);
    EXPECT_EQ(outcome(device.write_config(0, 5)), "ok");
    EXPECT_EQ(sim.register_traffic(), (std::vector<std::string>{"read 0x7fffc = 0xabc", "write 0x0 0x5"}));

    sim.clear_events();
    // Misaligned offsets (0x7fffd, 2) and offsets past the end (0x80000, 0xffffffff) give the same
    // text from read_config, write_config and check_offset.
    for (const auto& [offset, text] : std::vector<std::pair<std::uint32_t, std::string>>{
             {0x7fffd, "invalid device data: configuration offset 0x7fffd"},
             {2, "invalid device data: configuration offset 0x2"},
             {0x80000, "invalid device data: configuration offset 0x80000"},
             {0xffffffff, "invalid device data: configuration offset 0xffffffff"},
         }) {
        EXPECT_EQ(outcome(device.read_config(offset)), text);
        EXPECT_EQ(outcome(device.write_config(offset, 1)), text);
        EXPECT_EQ(outcome(Device::check_offset(offset)), text);
    }
    // A refused offset never reaches the device.
    EXPECT_TRUE(sim.events().empty());
}

TEST_F(DeviceTest, AttachBufferRecordAndSizeLimits) {
    Device device = open_device();
    // 4 GiB of address space through the device's platform, reserved only.
    void* memory = sim.mmap(nullptr, 0x100000000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                            -1, 0);
    // The mapping is only reserved, so the test does not need 4 GiB of memory.
    ASSERT_NE(memory, MAP_FAILED);
    ASSERT_EQ(outcome(device.write_config(0x3044, 0x800)), "ok");
    sim.clear_events();
    // 0xffffffff is the largest size that fits the record's 32-bit size field, and it is accepted.
    ASSERT_EQ(outcome(device.attach_buffer(3, memory, 0xffffffff)), "ok");
    ASSERT_EQ(sim.events().size(), 1u);
    const auto& event = sim.events()[0];
    // The attach goes out as one request carrying a 16-byte record.
    EXPECT_EQ(event.request, 0xc008ed0bu);
    // index, size, address: little-endian, exactly 16 bytes.
    std::vector<std::byte> expected(16);
    const std::uint32_t index = 3, size = 0xffffffff;
    const auto address = reinterpret_cast<std::uint64_t>(memory);
    std::memcpy(expected.data(), &index, 4);
    std::memcpy(expected.data() + 4, &size, 4);
    std::memcpy(expected.data() + 8, &address, 8);
    EXPECT_EQ(event.record, expected);
    // The simulator records attachment 3 at the buffer's own address.
    EXPECT_EQ(sim.attachments().at(3).address, address);

    sim.clear_events();
    // 0x100000000 does not fit the 32-bit size field and 0 is empty. Both are refused before any
    // request is issued.
    EXPECT_EQ(outcome(device.attach_buffer(0, memory, 0x100000000)), "invalid device data: host buffer too large");
    EXPECT_EQ(outcome(device.attach_buffer(0, memory, 0)), "invalid device data: empty host buffer");
    EXPECT_TRUE(sim.events().empty());

    sim.fail_request(0xc008ed0b, InjectedFailure{-1, ENOMEM});
    ASSERT_EQ(outcome(device.write_config(0x3044, 0x800)), "ok");
    // A refused attach request is reported under the operation name "attach host buffer" with its
    // errno.
    EXPECT_EQ(outcome(device.attach_buffer(1, memory, 16)), "attach host buffer: Cannot allocate memory (os error 12)");
    // Attachment 3 is detached before the memory is unmapped, and the simulator then reports no
    // violations.
    device.detach_buffer(3);
    EXPECT_EQ(sim.munmap(memory, 0x100000000), 0);
    EXPECT_TRUE(sim.violations().empty());
}

TEST_F(DeviceTest, DetachesPassTheIndexAndOnlyDetachAllReports) {
    Device device = open_device();
    device.detach_buffer(9);  // not attached: the driver refuses, nobody hears
    ASSERT_EQ(outcome(device.detach_all_buffers()), "ok");
    // The refused detach of index 9 shows only in the trace, with errno 22. detach_all_buffers
    // passes the value 0.
    EXPECT_EQ(sim.requests(), (std::vector<std::string>{"ioctl 0xc008ed0c value=9 -> -1 (errno 22)",
                                                        "ioctl 0xed12 value=0"}));
    sim.fail_request(0xed12, InjectedFailure{-1, EIO});
    EXPECT_EQ(outcome(device.detach_all_buffers()), "detach all host buffers: Input/output error (os error 5)");
}

TEST(DriverError, DisplayCausesAndDebugForms) {
    // An Io error joins the operation name with its source. Its one cause is the source's own
    // text.
    const auto io = DriverError::io("open IPU device", SystemError::os(ENOENT));
    EXPECT_EQ(io.kind(), DriverError::Kind::Io);
    EXPECT_EQ(io.display(), "open IPU device: No such file or directory (os error 2)");
    EXPECT_EQ(io.causes(), (std::vector<std::string>{"No such file or directory (os error 2)"}));
    EXPECT_EQ(io.debug(),
              "Io { operation: \"open IPU device\", source: Os { code: 2, message: \"No such file or directory\" } }");

    const auto invalid = DriverError::invalid("configuration offset 0x80000");
    EXPECT_EQ(invalid.display(), "invalid device data: configuration offset 0x80000");
    // An Invalid error has no source, so it has no causes.
    EXPECT_TRUE(invalid.causes().empty());
    EXPECT_EQ(invalid.debug(), "Invalid(\"configuration offset 0x80000\")");

    const auto timeout = DriverError::timeout("TDI instruction");
    EXPECT_EQ(timeout.display(), "device timeout: TDI instruction");
    EXPECT_EQ(timeout.debug(), "Timeout(\"TDI instruction\")");
    // The debug form escapes quotes and newlines inside the message.
    EXPECT_EQ(DriverError::invalid("say \"hi\"\n").debug(), "Invalid(\"say \\\"hi\\\"\\n\")");

    // Package and ELF reader errors pass through unchanged, as causes.
    const DriverError package = ipu::package::PackageError::io("Permission denied (os error 13)");
    EXPECT_EQ(package.kind(), DriverError::Kind::Package);
    EXPECT_EQ(package.display(), "package error: I/O error: Permission denied (os error 13)");
    // The causes run from the package error's own text down to its source.
    EXPECT_EQ(package.causes(), (std::vector<std::string>{"I/O error: Permission denied (os error 13)",
                                                          "Permission denied (os error 13)"}));
    const DriverError invalid_package = ipu::package::PackageError::invalid("application has no tiles");
    EXPECT_EQ(invalid_package.display(), "package error: invalid package: application has no tiles");
    EXPECT_EQ(invalid_package.causes(), (std::vector<std::string>{"invalid package: application has no tiles"}));
    const DriverError elf = ipu::elf::ObjectError{"unsupported object file format"};
    EXPECT_EQ(elf.kind(), DriverError::Kind::Elf);
    EXPECT_EQ(elf.display(), "ELF error: unsupported object file format");
    EXPECT_EQ(elf.causes(), (std::vector<std::string>{"unsupported object file format"}));
    EXPECT_EQ(elf.debug(), "Elf(\"unsupported object file format\")");

    // What the front end prints.
    EXPECT_EQ(ipu::render_error(ipu::Error(io)),
              "Error: open IPU device: No such file or directory (os error 2)\n\nCaused by:\n"
              "    No such file or directory (os error 2)\n");
    // When there are no causes, the rendered error has no "Caused by" section.
    EXPECT_EQ(ipu::render_error(ipu::Error(timeout)), "Error: device timeout: TDI instruction\n");

    errno = EACCES;
    // io_error reads errno at the moment it is called.
    EXPECT_EQ(io_error("x").display(), "x: Permission denied (os error 13)");
}

TEST(ReadU32, LittleEndianWithinBounds) {
    const std::vector<std::byte> bytes{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}};
    // Any byte offset works, not only aligned ones.
    EXPECT_EQ(read_u32(bytes, 0).value(), 0x04030201u);
    EXPECT_EQ(read_u32(bytes, 1).value(), 0x05040302u);
    // Offset 2 would need bytes 2 to 5, but only bytes 0 to 4 exist.
    EXPECT_EQ(outcome(read_u32(bytes, 2)), "invalid device data: truncated data");
    // The largest offset is refused rather than wrapping around to the start of the buffer.
    EXPECT_EQ(outcome(read_u32(bytes, ~std::uint64_t{0})), "invalid device data: truncated data");
}

// The mask is permanent for the process, so the blocking happens in a child.
TEST(BlockSignals, BlocksEverySignalForGood) {
    // The blocking happens in a forked child, so the test process keeps its own mask.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Each failure has its own exit code: 10 if blocking failed, 11 if a signal is missing
        // from the mask, 12 if SIGTERM is not pending.
        if (!block_device_interrupt_signals().ok()) ::_exit(10);
        sigset_t mask;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        // The sample includes both ends of the real-time signal range.
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGCHLD, SIGRTMIN, SIGRTMAX}) {
            if (sigismember(&mask, signal) != 1) ::_exit(11);
        }
        // A terminating signal now stays pending instead of ending the child.
        ::raise(SIGTERM);
        // A blocked SIGTERM stays pending, so sigpending must report it.
        sigset_t pending;
        ::sigpending(&pending);
        ::_exit(sigismember(&pending, SIGTERM) == 1 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // If blocking had not worked, SIGTERM would have ended the child, and this assertion reports
    // it.
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ------------------------------------------------------ production platform
// No IPU here: these run the real system calls into their error paths.

int open_descriptor_count() {
    // Both calls count in the same way, so only the difference between them matters.
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// These cases run the real system calls and check the error text that each failure path produces.
TEST(SystemPlatform, OpenFailuresCarryTheSystemError) {
    const int before = open_descriptor_count();
    varnel::testing::TempDir dir;
    const auto file = dir / "node";
    // A 16-byte regular file can be opened and mapped, but it is not an IPU node.
    varnel::testing::write_file(file, std::string(16, '\0'));

    const std::vector<std::pair<std::string, std::string>> cases{
        {(dir / "missing").string(), "open IPU device: No such file or directory (os error 2)"},
        {dir.path().string(), "open IPU device: Is a directory (os error 21)"},
        // /dev/null opens but cannot be mapped.
        {"/dev/null", "map configuration BAR: No such device (os error 19)"},
        // A file maps, but is no IPU: the first request fails.
        {file.string(), "attach IPU: Inappropriate ioctl for device (os error 25)"},
    };
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        // Each case opens through the shared production platform.
        EXPECT_EQ(outcome(Device::open(system_platform(), path)), error);
    }
    // An equal descriptor count shows that each failed open closed the descriptor it had opened.
    EXPECT_EQ(open_descriptor_count(), before);  // every failure closed what it opened
}

TEST(SystemPlatform, ClockAdvancesAndSleeps) {
    Platform& platform = system_platform();
    const auto start = platform.now();
    platform.sleep(std::chrono::microseconds(100));
    // The sleep lasts at least the requested duration, so the clock must have advanced by at least
    // that much.
    EXPECT_GE(platform.now() - start, std::chrono::microseconds(100));
}

}  // namespace
