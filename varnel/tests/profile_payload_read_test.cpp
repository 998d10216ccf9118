// The page payload of a profile as the command reads it (in compact form,
// each distinct step interned once) against the payload of the same profile
// built as a plain report.

#include <gtest/gtest.h>

#include "ipu/package/compact_profile.hpp"
#include "profile_fixtures.hpp"
#include "varnel/profile_page.hpp"
#include "varnel/testing/profiles.hpp"

namespace varnel::test {
namespace {

TEST(ProfilePayloadRead, ReadProfileGivesThePayloadOfThePlainReport) {
    // Tiles that repeat steps (by place and out of place), steps that differ
    // only by local index, and texts first met on a later tile.
    ProfileReport report;
    report.clock_hz = 1'330'000'000;
    const SampleFields first{.phase = 1, .operation = "op", .kernel = "k", .metadata = {{"m", "1"}}, .start = 5,
                             .end = 9};
    const SampleFields second{.phase = 1, .epoch = 1, .operation = "op2", .kind = ProfileStepKind::Exchange,
                              .start = 9, .end = 30, .local_index = 1};
    add_tile(report, 4, {first, second, first});
    add_tile(report, 6, {second, first, {.phase = 2, .operation = "late", .metadata = {{"m", "2"}, {"n", ""}},
                                          .start = 40, .end = 41, .local_index = 7}});
    add_tile(report, 8, {});
    add_tile(report, 4, {first, {.phase = 1, .operation = "op", .kernel = "k", .metadata = {{"m", "1"}},
                                 .start = 50, .end = 60, .local_index = 3}});

    auto read = ipu::package::CompactProfile::read(std::span<const std::byte>(varnel::testing::encode_profile(report)));
    ASSERT_TRUE(read.ok()) << read.error().display();
    auto from_read = render_profile_payload(read.value());
    auto from_report = render_profile_payload(report);
    ASSERT_TRUE(from_read.ok());
    ASSERT_TRUE(from_report.ok());
    EXPECT_EQ(from_read.value(), from_report.value());
    EXPECT_NE(from_read.value().find(R"("strings":["m","1","op","k","op2","","2","n","late"])"), std::string::npos)
        << from_read.value();
}

}  // namespace
}  // namespace varnel::test
