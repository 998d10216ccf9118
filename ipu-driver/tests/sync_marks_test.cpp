// Host synchronization marks and the autoloader wait, on virtual time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "ipu/driver/device.hpp"
#include "sim_fixture.hpp"

namespace {

using namespace ipu::driver;
using namespace std::chrono_literals;
using driver_test::outcome;
using varnel::testing::SimEvent;

class SyncMarkTest : public driver_test::SimDeviceTest {
protected:
    // Counts logged events of one kind. The tests use it to count the sleeps a wait made, which,
    // since open_device empties the log, come only from the calls under test.
    std::size_t count(SimEvent::Kind kind) const {
        return std::count_if(sim.events().begin(), sim.events().end(),
                             [kind](const SimEvent& event) { return event.kind == kind; });
    }
    // Non-sleep events always pass, so a log with no sleeps also yields true; pair it with a sleep
    // count when sleeps must have happened.
    bool every_sleep_is_the_poll_interval() const {
        return std::all_of(sim.events().begin(), sim.events().end(), [](const SimEvent& event) {
            return event.kind != SimEvent::Kind::Sleep || event.duration == 100us;
        });
    }
};

// Each accepted write is followed by a read-back of the same register, and set_mark goes to
// 0x302c, as the expected traffic shows.
TEST_F(SyncMarkTest, MarkWriteChecksMarkThenRegisterAndReadsBack) {
    Device device = open_device();
    ASSERT_EQ(outcome(device.write_sync_mark(0x3030, 0xffff)), "ok");
    ASSERT_EQ(outcome(device.set_mark(7)), "ok");
    EXPECT_EQ(sim.register_traffic(), (std::vector<std::string>{"write 0x3030 0xffff", "read 0x3030 = 0xffff",
                                                                "write 0x302c 0x7", "read 0x302c = 0x7"}));

    // Emptied so that the final check covers only the rejected calls, which must reach no register
    // at all.
    sim.clear_events();
    EXPECT_EQ(outcome(device.write_sync_mark(0x302c, 0x10000)), "invalid device data: HSP mark out of range");
    EXPECT_EQ(outcome(device.set_mark(0x10000)), "invalid device data: HSP mark out of range");
    EXPECT_EQ(outcome(device.write_sync_mark(0x3034, 5)),
              "invalid device data: 0x3034 is not an HSP synchronization control register");
    // Both the register and the value are bad here, yet the range error is the one reported, so
    // the value is checked before the register.
    EXPECT_EQ(outcome(device.write_sync_mark(0x3034, 0x10000)), "invalid device data: HSP mark out of range");
    EXPECT_TRUE(sim.events().empty());
}

// The device takes the mark after 1 ms and the poll sleeps 100 us, so about ten sleeps happen. At
// least five, and under 2 ms in total, shows the wait returns soon after the change rather than
// running on toward the 10 s limit.
TEST_F(SyncMarkTest, WaitSucceedsWhenTheDeviceConsumesTheMark) {
    Device device = open_device();
    sim.behaviour().idle_answer = 1ms;  // a stand-in that takes every mark after 1 ms
    ASSERT_EQ(outcome(device.set_mark(1)), "ok");
    ASSERT_EQ(outcome(device.wait_mark(0x302c, 0, 10s)), "ok");
    EXPECT_TRUE(every_sleep_is_the_poll_interval());
    EXPECT_GE(count(SimEvent::Kind::Sleep), 5u);
    EXPECT_LT(sim.elapsed(), 2ms);
}

// Every register here already matches in its low 16 bits (0x00010000 gives 0, 0xabcd0005 gives 5,
// 0x20003 gives 3), so a zero limit is enough and no sleep is logged.
TEST_F(SyncMarkTest, WaitComparesTheLowSixteenBitsOnly) {
    Device device = open_device();
    sim.set_register(0x302c, 0x00010000);
    EXPECT_EQ(outcome(device.wait_mark(0x302c, 0, 0s)), "ok");
    sim.set_register(0x3030, 0xabcd0005);
    EXPECT_EQ(outcome(device.wait_mark(0x3030, 5, 0s)), "ok");
    // Any register the offset check accepts can be waited on.
    sim.set_register(0x1000, 0x20003);
    EXPECT_EQ(outcome(device.wait_mark(0x1000, 3, 0s)), "ok");
    EXPECT_EQ(count(SimEvent::Kind::Sleep), 0u);
}

TEST_F(SyncMarkTest, ZeroLimitReadsOnceWithoutSleeping) {
    Device device = open_device();
    sim.set_register(0x302c, 1);
    // A limit of zero still makes one read; the mismatch then becomes a timeout, not an argument
    // error.
    EXPECT_EQ(outcome(device.wait_mark(0x302c, 0, 0s)), "device timeout: HSP register 0x302c: expected 0, observed 1");
    EXPECT_EQ(sim.trace(), (std::vector<std::string>{"read 0x302c = 0x1"}));
}

// 0xabcd0001 has low bits 1, and the error shows just those. An elapsed time of at least 10 s but
// under 10 s + 1 ms means the wait stops at the first poll that reaches the limit.
TEST_F(SyncMarkTest, TimeoutAfterTheLimitReportsTheLastLowBits) {
    Device device = open_device();
    varnel::testing::LogCapture log;
    sim.set_register(0x302c, 0xabcd0001);
    const auto result = device.wait_mark(0x302c, 0, 10s);
    EXPECT_EQ(outcome(result), "device timeout: HSP register 0x302c: expected 0, observed 1");
    EXPECT_EQ(result.error().kind(), DriverError::Kind::Timeout);
    EXPECT_GE(sim.elapsed(), 10s);
    EXPECT_LT(sim.elapsed(), 10s + 1ms);
    EXPECT_TRUE(every_sleep_is_the_poll_interval());
    EXPECT_EQ(log.lines().front(), "TRACE waiting for HSP mark register=0x302c expected=0 timeout_ms=10000");

    // An expected mark above 16 bits can never be seen.
    sim.set_register(0x3030, 0x10000);
    // 0x10000 does not fit in 16 bits, so no register can match it. The register's low bits are 0,
    // reported as observed 0, and the expected value is printed in decimal.
    EXPECT_EQ(outcome(device.wait_mark(0x3030, 0x10000, 1ms)),
              "device timeout: HSP register 0x3030: expected 65536, observed 0");
    // The offset is refused before any read or wait begins.
    EXPECT_EQ(outcome(device.wait_mark(0x80000, 0, 1ms)), "invalid device data: configuration offset 0x80000");
}

TEST_F(SyncMarkTest, ObservedMarkIsLogged) {
    Device device = open_device();
    varnel::testing::LogCapture log;
    sim.set_register(0x3030, 0x20000);
    // 0x20000 has low bits 0, so the first read matches. The 1500 us limit is logged as
    // timeout_ms=1, so the fraction of a millisecond is dropped.
    ASSERT_EQ(outcome(device.wait_mark(0x3030, 0, 1500us)), "ok");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "TRACE waiting for HSP mark register=0x3030 expected=0 timeout_ms=1",
                               "TRACE observed HSP mark register=0x3030 observed=0",
                           }));
}

TEST_F(SyncMarkTest, ClearWritesZeroAndChecksBothInOrder) {
    Device device = open_device();
    sim.set_register(0x302c, 4);
    sim.set_register(0x3030, 9);
    // The expected traffic fixes the order: 0x302c is written and checked before 0x3030 is
    // touched.
    ASSERT_EQ(outcome(device.clear_host_sync_marks()), "ok");
    EXPECT_EQ(sim.register_traffic(), (std::vector<std::string>{"write 0x302c 0x0", "read 0x302c = 0x0",
                                                                "write 0x3030 0x0", "read 0x3030 = 0x0"}));
}

TEST_F(SyncMarkTest, ClearFailsOnAStuckRegisterAndLeavesGs2Alone) {
    Device device = open_device();
    // A pinned register ignores the write. The error reports 5, the low bits of 0x30005, and the
    // traffic ends there, so 0x3030 is never written once the first register fails.
    sim.pin_register(0x302c, 0x30005);
    EXPECT_EQ(outcome(device.clear_host_sync_marks()),
              "invalid device data: HSP register 0x302c did not clear: observed 5");
    EXPECT_EQ(sim.register_traffic(), (std::vector<std::string>{"write 0x302c 0x0", "read 0x302c = 0x30005"}));

    // Upper bits do not count against a clear.
    varnel::testing::SimDevice upper;
    // This is a second simulator apart from the fixture's, so the pin affects only the device
    // opened on it. Its low 16 bits are zero, so the clear counts as done.
    upper.pin_register(0x3030, 0x10000);
    auto other = Device::open(upper, "/dev/ipu0");
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(outcome(other->clear_host_sync_marks()), "ok");
}

TEST_F(SyncMarkTest, AutoloaderWait) {
    Device device = open_device();
    EXPECT_EQ(outcome(device.wait_autoloader(2s)), "ok");
    // With no transfer started, one read of 0x2068 returning 0 is enough.
    EXPECT_EQ(sim.trace(), (std::vector<std::string>{"read 0x2068 = 0x0"}));

    // A transfer keeps the busy bit set for a while (300 us by default):
    // one KiB staged, described and started.
    ASSERT_EQ(outcome(device.write_config(0x2068, 0)), "ok");
    // 256 words of four bytes make the one KiB.
    for (int word = 0; word < 256; ++word) ASSERT_EQ(outcome(device.write_config(0x2070, word)), "ok");
    ASSERT_EQ(outcome(device.write_config(0x206c, 0x2000400)), "ok");
    ASSERT_EQ(outcome(device.write_config(0x2068, 0x10013f)), "ok");
    // Emptied so that the sleep count and the last event come from the wait alone.
    sim.clear_events();
    EXPECT_EQ(outcome(device.wait_autoloader(2s)), "ok");
    EXPECT_GE(count(SimEvent::Kind::Sleep), 2u);
    EXPECT_TRUE(every_sleep_is_the_poll_interval());
    // The control word was written as 0x10013f and the final read shows 0x10003f. The only
    // difference is bit 0x100, and the wait returned as soon as it read clear.
    EXPECT_EQ(sim.events().back().describe(), "read 0x2068 = 0x10003f");

    // With no busy time, the simulated transfer never ends, so the next wait runs out its full 2
    // s.
    sim.set_autoloader_busy_time(std::nullopt);
    ASSERT_EQ(outcome(device.write_config(0x206c, 0x209c001)), "ok");
    ASSERT_EQ(outcome(device.write_config(0x2068, 0x7f3f)), "ok");
    const auto before = sim.elapsed();
    EXPECT_EQ(outcome(device.wait_autoloader(2s)), "device timeout: hardware autoloader");
    EXPECT_GE(sim.elapsed() - before, 2s);
    EXPECT_TRUE(sim.faults().empty());
}

}  // namespace
