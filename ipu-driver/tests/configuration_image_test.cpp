// Configuration image replay.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipu/driver/device.hpp"
#include "sim_fixture.hpp"

namespace {

using namespace ipu::driver;
using driver_test::outcome;

// Builds a configuration image: the 8 magic bytes, then the count, then one offset and value pair
// for each record, every number little-endian. The count is written as given rather than taken
// from records, so a test can build an image whose count and contents disagree. For example, two
// records give 8 + 4 + 2 * 8 = 28 bytes. The default magic is built with an explicit length so
// that its trailing NUL is kept.
std::vector<std::byte> image(std::uint32_t count, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records,
                             std::string_view magic = std::string_view("IPUCFG1\0", 8)) {
    std::vector<std::byte> bytes;
    auto put = [&](std::uint32_t value) {
        // Writes the low byte first: 0x12345678 becomes the bytes 78 56 34 12.
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::byte>(value >> shift));
    };
    for (char c : magic) bytes.push_back(static_cast<std::byte>(c));
    put(count);
    for (const auto& [offset, value] : records) {
        put(offset);
        put(value);
    }
    return bytes;
}

// This is the traffic that clearing the host sync marks produces: the mark register and then the
// credits register, each written with zero and read back. Every replay that succeeds ends with it.
const std::vector<std::string> kClearTraffic{"write 0x302c 0x0", "read 0x302c = 0x0", "write 0x3030 0x0",
                                             "read 0x3030 = 0x0"};

class ConfigurationImageTest : public driver_test::SimDeviceTest {
protected:
    // Each test gets a newly opened device. The optional lets SetUp construct it after the
    // fixture's simulator exists.
    void SetUp() override { device.emplace(open_device()); }
    std::optional<Device> device;
};

TEST_F(ConfigurationImageTest, EmptyImageOnlyClearsTheMarks) {
    // A non-zero mark set beforehand shows that even an empty image clears the marks, and that the
    // read-back sees zero.
    sim.set_register(0x302c, 3);
    varnel::testing::LogCapture log;
    ASSERT_EQ(outcome(device->replay_configuration(image(0, {}))), "ok");
    EXPECT_EQ(sim.register_traffic(), kClearTraffic);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO replaying device configuration register_writes=0",
                               "DEBUG discarded captured HSP protocol writes skipped_host_sync_writes=0",
                           }));
}

TEST_F(ConfigurationImageTest, RecordsAreWrittenInOrderWithoutTheHspOnes) {
    varnel::testing::LogCapture log;
    // The two HSP records are left out of the register writes but are counted in the log line. The
    // other records are written in image order, including a repeated offset and 0x7fffc, the last
    // word of the window.
    const auto bytes = image(5, {{0x302c, 1}, {0x1000, 0xabc}, {0x3030, 2}, {0x1000, 0xdef}, {0x7fffc, 4}});
    ASSERT_EQ(outcome(device->replay_configuration(bytes)), "ok");
    std::vector<std::string> expected{"write 0x1000 0xabc", "write 0x1000 0xdef", "write 0x7fffc 0x4"};
    expected.insert(expected.end(), kClearTraffic.begin(), kClearTraffic.end());
    EXPECT_EQ(sim.register_traffic(), expected);
    EXPECT_EQ(log.lines().back(), "DEBUG discarded captured HSP protocol writes skipped_host_sync_writes=2");
}

TEST_F(ConfigurationImageTest, BadHeaderIsRefusedSilently) {
    varnel::testing::LogCapture log;
    const auto full = image(0, {});
    // The result is 11 bytes, one short of the 12-byte header.
    const std::vector<std::byte> short_image(full.begin(), full.end() - 1);
    EXPECT_EQ(outcome(device->replay_configuration(short_image)), "invalid device data: bad configuration image");
    EXPECT_EQ(outcome(device->replay_configuration(image(0, {}, std::string_view("IPUCFG1x", 8)))),
              "invalid device data: bad configuration image");
    EXPECT_EQ(outcome(device->replay_configuration(image(0, {}, std::string_view("IPUCFG2\0", 8)))),
              "invalid device data: bad configuration image");
    // A refused header produces no log line and no device access at all.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(sim.events().empty());
}

TEST_F(ConfigurationImageTest, SizeMustMatchTheCountExactly) {
    varnel::testing::LogCapture log;
    auto bytes = image(2, {{0x1000, 1}, {0x1004, 2}});
    // The size is 8 magic + 4 count + 2 * 8 record bytes.
    ASSERT_EQ(bytes.size(), 28u);
    const std::vector<std::byte> shorter(bytes.begin(), bytes.end() - 1);
    auto longer = bytes;
    longer.push_back(std::byte{0});
    EXPECT_EQ(outcome(device->replay_configuration(shorter)), "invalid device data: bad configuration image size");
    EXPECT_EQ(outcome(device->replay_configuration(longer)), "invalid device data: bad configuration image size");
    // A count whose records could never fit, without overflowing.
    EXPECT_EQ(outcome(device->replay_configuration(image(0xffffffff, {}))),
              "invalid device data: bad configuration image size");
    // 0x20000000 records of 8 bytes would need 0x100000000 bytes, which wraps to 0 in 32 bits.
    // This case checks that the size is not computed in 32 bits, where a wrapped 0 would let this
    // image pass.
    EXPECT_EQ(outcome(device->replay_configuration(image(0x20000000, {}))),
              "invalid device data: bad configuration image size");
    EXPECT_TRUE(sim.events().empty());
    // The count is reported before the size is checked.
    EXPECT_EQ(log.lines().front(), "INFO replaying device configuration register_writes=2");
    // The four rejected images each log one INFO line with their count, and nothing else.
    EXPECT_EQ(log.lines().size(), 4u);
}

TEST_F(ConfigurationImageTest, BadOffsetStopsTheReplayWhereItIs) {
    // 0x80000 lies past the end of the window and 0x1002 is not word aligned.
    for (std::uint32_t bad : {0x80000u, 0x1002u}) {
        SCOPED_TRACE(bad);
        sim.clear_events();
        EXPECT_EQ(outcome(device->replay_configuration(image(3, {{0x1000, 7}, {bad, 1}, {0x1004, 8}}))),
                  fmt::format("invalid device data: configuration offset 0x{:x}", bad));
        // The first record has already been written and stays written. The third record is never
        // reached, and the marks are not cleared.
        EXPECT_EQ(sim.register_traffic(), (std::vector<std::string>{"write 0x1000 0x7"}));
    }
}

TEST_F(ConfigurationImageTest, MarksThatDoNotClearFailTheReplay) {
    // The pinned register keeps reading 1, so the replay fails in the clearing step after its one
    // record has been written.
    sim.pin_register(0x3030, 1);
    EXPECT_EQ(outcome(device->replay_configuration(image(1, {{0x1000, 7}}))),
              "invalid device data: HSP register 0x3030 did not clear: observed 1");
}

}  // namespace
