// "device-probe" end to end: the real command code over the simulated
// device (varnel-sim), and the real binary over the real system.

#include <gtest/gtest.h>

#include "varnel/testing/sim_scenarios.hpp"
#include "varnel/testing/support.hpp"

namespace {

using varnel::testing::run_varnel;
using varnel::testing::run_varnel_sim;

// How the front end prints a failed system call: the message, then the
// system error again as its cause.
std::string io_failure(const std::string& text) {
    return "Error: " + text + "\n\nCaused by:\n    " + text.substr(text.find(": ") + 2) + "\n";
}

TEST(DeviceProbe, PrintsTheFourRegistersAfterAttaching) {
    varnel::testing::TempDir dir;
    varnel::testing::RunOptions options;
    options.environment[varnel::testing::kSimTraceVariable] = (dir / "trace").string();
    const auto result = run_varnel_sim("probe", {"device-probe"}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    // gs1 reads 0x10001 and gs2 0xabcd0007: only their low halves are shown.
    EXPECT_EQ(result.out, "ccsr=0x00000000 autoloader=0x00001f3f gs1=1 gs2=7 attach=PASS\n");
    EXPECT_EQ(result.err, "");
    // Opened without blocking signals, attached, four reads, released; no
    // initialisation and no register write.
    EXPECT_EQ(varnel::testing::read_file(dir / "trace"),
              "open /dev/ipu0 flags=0x80002 signals=unblocked\n"
              "map node length=0x80000 prot=0x3 flags=0x1\n"
              "ioctl 0xc008ed0a value=0\n"
              "ioctl 0xc008ed0e value=0\n"
              "read 0x2000 = 0x0\n"
              "read 0x2068 = 0x1f3f\n"
              "read 0x302c = 0x10001\n"
              "read 0x3030 = 0xabcd0007\n"
              "unmap node length=0x80000\n"
              "close\n");
}

TEST(DeviceProbe, DeviceOptionNamesTheNode) {
    const auto result = run_varnel_sim("idle", {"device-probe", "--device", "/dev/ipu0"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "ccsr=0x00000000 autoloader=0x00000000 gs1=0 gs2=0 attach=PASS\n");
}

TEST(DeviceProbe, FailuresPrintNoProbeLine) {
    const std::vector<std::tuple<std::string, std::vector<std::string>, std::string>> cases{
        {"idle", {"device-probe", "--device", "/dev/ipu7"},
         io_failure("open IPU device: No such file or directory (os error 2)")},
        {"map-refused", {"device-probe"}, io_failure("map configuration BAR: No such device (os error 19)")},
        {"attach-refused", {"device-probe"}, io_failure("attach IPU: Operation not permitted (os error 1)")},
        {"id-returns-positive", {"device-probe"}, io_failure("set IPU ID: ioctl returned 3")},
    };
    for (const auto& [scenario, args, error] : cases) {
        SCOPED_TRACE(scenario);
        const auto result = run_varnel_sim(scenario, args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, error);
    }
}

// varnel-sim's own set-up: scenarios with parameters, mistakes named before
// any command runs, and the device's faults written where asked.
TEST(DeviceProbe, SimulatorScenariosAndFaultsFile) {
    varnel::testing::TempDir dir;
    varnel::testing::RunOptions options;
    options.environment[varnel::testing::kSimFaultsVariable] = (dir / "faults").string();
    const auto composed = run_varnel_sim("probe; stuck-register offset=0x2000 value=0x1234; timing access=0",
                                         {"device-probe"}, options);
    EXPECT_EQ(composed.status, 0) << composed.err;
    EXPECT_EQ(composed.out, "ccsr=0x00001234 autoloader=0x00001f3f gs1=1 gs2=7 attach=PASS\n");
    EXPECT_EQ(varnel::testing::read_file(dir / "faults"), "");

    const auto unknown = run_varnel_sim("probe; stall-batch", {"device-probe"});
    EXPECT_EQ(unknown.status, varnel::testing::kSimSetUpStatus);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "varnel-sim: stall-batch: missing batch=\n");
}

// No IPU on this machine: the real binary meets the real system's errors.
TEST(DeviceProbe, RealBinaryReportsTheSystemError) {
    varnel::testing::TempDir dir;
    const auto missing = run_varnel({"device-probe", "--device", (dir / "ipu0").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, io_failure("open IPU device: No such file or directory (os error 2)"));

    const auto null = run_varnel({"device-probe", "--device", "/dev/null"});
    EXPECT_EQ(null.status, 1);
    EXPECT_EQ(null.err, io_failure("map configuration BAR: No such device (os error 19)"));
}

}  // namespace
