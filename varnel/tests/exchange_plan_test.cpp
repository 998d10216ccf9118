// "exchange-plan", run end to end through the built binary.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "varnel/testing/support.hpp"

namespace {

using varnel::testing::read_file;
using varnel::testing::run_varnel;
using varnel::testing::TempDir;
using varnel::testing::write_file;

// Expected output for sender 0, receiver 1 and count 1: one sender row and one receiver row, each
// of nine 32-bit words.
const std::string kPlan01 =
    "sender 0: 0x41800003 0x40a0008b 0x78000001 0x43a00000 0x00000000 0x00000000 0x00000000 0x00000000 0x00000000\n"
    "receiver 1: 0x00000001 0x41800003 0x641c0000 0x64000640 0x61900000 0x40a00005 0x43a00000 0x00000000 "
    "0x00000000\n";

TEST(ExchangePlanCommand, PrintsBothRowsWhole) {
    // The arguments are sender, receiver and count, in that order, as the summary line at 542
    // spells out.
    const auto result = run_varnel({"exchange-plan", "0", "1", "1"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, kPlan01);
    EXPECT_EQ(result.err, "");

    // The longest transfer fills the sender row up to its continued send.
    const auto largest = run_varnel({"exchange-plan", "0", "1471", "4148"});
    EXPECT_EQ(largest.status, 0) << largest.err;
    EXPECT_EQ(largest.out,
              "sender 0: 0x41800003 0x40a0008b 0x7fe00001 0x766fc001 0x43a00000 0x00000000 0x00000000 0x00000000 "
              "0x00000000\n"
              "receiver 1471: 0x00000001 0x41800003 0x641c0000 0x61980000 0x67ffc640 0x40a00038 0x43a00000 "
              "0x00000000 0x00000000\n");
}

TEST(ExchangePlanCommand, WritesThePlanTextToOutput) {
    TempDir dir;
    const auto path = dir / "plan.txt";
    // The old contents are longer than the plan, so an exact match shows the file was truncated,
    // not just overwritten at its start.
    write_file(path, "old contents that are longer than nothing at all, and then some more\n");
    const auto result = run_varnel({"exchange-plan", "0", "1", "1", "--output", path.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    // With an output file, stdout carries only the one summary line.
    EXPECT_EQ(result.out, "sender=0 receiver=1 count=1 output=" + path.string() + "\n");
    EXPECT_EQ(read_file(path), kPlan01);

    // Paths are shown as written, invalid UTF-8 replaced.
    const std::string odd = (dir.path() / "p\xff.txt").string();
    const auto short_form = run_varnel({"exchange-plan", "0", "1", "1", "-o", odd});
    EXPECT_EQ(short_form.status, 0) << short_form.err;
    // The 0xff byte is shown as U+FFFD (ef bf bd), while the file itself is written at the raw
    // name.
    EXPECT_EQ(short_form.out,
              "sender=0 receiver=1 count=1 output=" + (dir.path() / "p\xef\xbf\xbd.txt").string() + "\n");
    EXPECT_EQ(read_file(odd), kPlan01);

    // Through a symbolic link: the file it names is written, the link stays
    // and the report shows the path as given.
    std::filesystem::create_directories(dir / "kept");
    write_file(dir / "kept" / "plan.txt", "old\n");
    // The link target is relative, so it resolves against the link's own directory.
    std::filesystem::create_symlink("kept/plan.txt", dir / "latest.txt");
    const auto linked = run_varnel({"exchange-plan", "0", "1", "1", "-o", (dir / "latest.txt").string()});
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_EQ(linked.out, "sender=0 receiver=1 count=1 output=" + (dir / "latest.txt").string() + "\n");
    EXPECT_EQ(read_file(dir / "kept" / "plan.txt"), kPlan01);
    EXPECT_EQ(std::filesystem::read_symlink(dir / "latest.txt"), "kept/plan.txt");
}

TEST(ExchangePlanCommand, FailuresInTheirOrder) {
    TempDir dir;
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"3", "3", "0"}, "exchange count 0 is outside 1..=4148"},
        {{"1472", "1473", "4149"}, "exchange count 4149 is outside 1..=4148"},
        {{"3", "3", "1"}, "exchange endpoints must be distinct"},
        {{"1473", "1472", "1"}, "logical tile 1473 is out of range"},
        {{"0", "1472", "1"}, "logical tile 1472 is out of range"},
        {{"0", "1", "1", "-o", (dir.path() / "missing" / "plan.txt").string()},
         "No such file or directory (os error 2)"},
        // The plan is checked before the output is touched.
        {{"3", "3", "1", "-o", (dir.path() / "missing" / "plan.txt").string()},
         "exchange endpoints must be distinct"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"exchange-plan"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.message);
        const auto result = run_varnel(args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Error: " + c.message + "\n");
        EXPECT_EQ(result.out, "");
    }
    // No failing run created the missing parent directory.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
