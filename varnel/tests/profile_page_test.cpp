// The profile page's payload: interning order, wrapping offsets, escaping
// and the splice into the template.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "profile_fixtures.hpp"
#include "varnel/profile_page.hpp"

namespace varnel::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Unwraps a rendered payload; on failure the error message is reported and an empty string comes
// back, so the caller's comparisons fail instead of the test stopping.
std::string payload_of(const ProfileReport& report) {
    auto payload = render_profile_payload(report);
    EXPECT_TRUE(payload.ok()) << payload.error().message();
    return payload.ok() ? payload.value() : std::string();
}

// Same unwrapping as payload_of, for the full HTML page.
std::string page_of(const ProfileReport& report) {
    auto page = render_profile_html(report);
    EXPECT_TRUE(page.ok()) << page.error().message();
    return page.ok() ? page.value() : std::string();
}

// The page must hold the marker exactly once, and it must be the first constant's initializer, so
// a single find-and-replace splices the data.
TEST(ProfilePayload, TemplateHoldsTheMarkerOnceAsTheFirstConstant) {
    const std::string_view page = profile_page_template();
    const auto at = page.find(kProfileJsonMarker);
    ASSERT_NE(at, std::string_view::npos);
    EXPECT_EQ(page.find(kProfileJsonMarker, at + 1), std::string_view::npos);
    // The offset of 13 is the length of "const DATA = ", checked to sit right before the marker.
    EXPECT_EQ(page.substr(at - 13, 13), "const DATA = ");
    EXPECT_THAT(std::string(page.substr(0, at - 13)), Not(HasSubstr("const ")));
}

// An empty report still yields every key with zero or empty values, in alphabetical key order, and
// a page that runs through to its end.
TEST(ProfilePayload, EmptyProfileGivesEmptyTablesAndACompletePage) {
    ProfileReport report;
    EXPECT_EQ(payload_of(report),
              R"({"clockHz":0,"metadata":[],"metadataSets":[],"sampleCount":0,"steps":[],"strings":[],)"
              R"("tileCount":0,"tiles":[]})");
    const std::string page = page_of(report);
    EXPECT_THAT(page, Not(HasSubstr(std::string(kProfileJsonMarker))));
    EXPECT_THAT(page, HasSubstr("const DATA = {\"clockHz\":0,"));
    EXPECT_THAT(page, HasSubstr("</html>"));
}

TEST(ProfilePayload, OneSampleWithoutMetadata) {
    ProfileReport report;
    report.clock_hz = 1'330'000'000;
    add_tile(report, 7, {{.phase = 3, .epoch = 1, .operation = "op", .kind = ProfileStepKind::Compute,
                          .kernel = "kern", .start = 500, .end = 620}});
    // The step [3,1,0,1,0,1] reads phase 3, epoch 1, operation string 0, kernel string 1, metadata
    // set 0, kind 1 (Compute); the sample [0,0,120] is step 0 at offset 0 with duration 620-500;
    // the set [0,0] starts at 0 and holds 0 pairs.
    EXPECT_EQ(payload_of(report),
              R"({"clockHz":1330000000,"metadata":[],"metadataSets":[[0,0]],"sampleCount":1,)"
              R"("steps":[[3,1,0,1,0,1]],"strings":["op","kern"],"tileCount":1,)"
              R"("tiles":[{"physicalTile":7,"samples":[[0,0,120]]}]})");

    // Equal operation and kernel texts intern to one string, so both fields point at index 0.
    ProfileReport same_texts;
    add_tile(same_texts, 0, {{.operation = "x", .kernel = "x", .start = 1, .end = 2}});
    EXPECT_THAT(payload_of(same_texts), HasSubstr(R"("steps":[[0,0,0,0,0,1]],"strings":["x"])"));
}

TEST(ProfilePayload, InterningOrderAndSharing) {
    ProfileReport report;
    add_tile(report, 1,
             {
                 // Metadata texts are interned before the operation and kernel.
                 {.phase = 1, .operation = "op", .kernel = "k", .metadata = {{"name1", "value1"}}, .start = 0, .end = 10,
                  .local_index = 4},
                 // Same step apart from its local index: one step.
                 {.phase = 1, .operation = "op", .kernel = "k", .metadata = {{"name1", "value1"}}, .start = 10,
                  .end = 20, .local_index = 9},
                 // A metadata name equal to the operation shares its index;
                 // the same pairs in another order form another set.
                 {.phase = 1, .operation = "op", .kernel = "k", .metadata = {{"op", "a"}, {"name1", "value1"}},
                  .start = 20, .end = 30},
                 {.phase = 1, .operation = "op", .kernel = "k", .metadata = {{"name1", "value1"}, {"op", "a"}},
                  .start = 30, .end = 40},
                 // The empty set starts at the flat list's length so far.
                 {.phase = 2, .operation = "op", .kind = ProfileStepKind::Exchange, .start = 40, .end = 41},
                 {.phase = 2, .operation = "op", .kind = ProfileStepKind::Idle, .start = 41, .end = 42},
             });
    const json payload = json::parse(payload_of(report));
    // The empty kernel of the phase-2 steps is interned last, as index 5.
    EXPECT_EQ(payload["strings"], json({"name1", "value1", "op", "k", "a", ""}));
    // The flat list holds name and value indices in pairs: set 1 is (op,a),(name1,value1) and set
    // 2 the reverse.
    EXPECT_EQ(payload["metadata"], json({0, 1, 2, 4, 0, 1, 0, 1, 2, 4}));
    // Each set is [start in the flat list, pair count]; set 1 starts at 2 because set 0 used one
    // pair, that is, two entries.
    EXPECT_EQ(payload["metadataSets"], json::parse("[[0,1],[2,2],[6,2],[10,0]]"));
    // Exchange encodes as kind 0 and Idle as kind 3; the steps without a kind use kind 1.
    EXPECT_EQ(payload["steps"], json::parse("[[1,0,2,3,0,1],[1,0,2,3,1,1],[1,0,2,3,2,1],[2,0,2,5,3,0],[2,0,2,5,3,3]]"));
    // The first two samples share step 0 because the local index is not part of a step's identity.
    EXPECT_EQ(payload["tiles"][0]["samples"],
              json::parse("[[0,0,10],[0,10,10],[1,20,10],[2,30,10],[3,40,1],[4,41,1]]"));
    EXPECT_EQ(payload["sampleCount"], 6);
}

TEST(ProfilePayload, OffsetsAndDurationsWrap) {
    ProfileReport report;
    add_tile(report, 2,
             {{.operation = "a", .start = 100, .end = 150},
              {.operation = "a", .start = 40, .end = 50},
              {.operation = "a", .start = 10, .end = 5},
              {.operation = "a", .start = 0xfffffff0u, .end = 0x10}});
    add_tile(report, 3, {});
    const json payload = json::parse(payload_of(report));
    // Offsets count from the first sample's start (100) and durations are end minus start, both
    // modulo 2^32: 40-100 gives 4294967236, 5-10 gives 4294967291, and 0x10-0xfffffff0 gives 32.
    EXPECT_EQ(payload["tiles"][0]["samples"],
              json::parse("[[0,0,50],[0,4294967236,10],[0,4294967206,4294967291],[0,4294967180,32]]"));
    // A tile without samples is still listed and counted in tileCount.
    EXPECT_EQ(payload["tiles"][1], json::parse(R"({"physicalTile":3,"samples":[]})"));
    EXPECT_EQ(payload["tileCount"], 2);
    EXPECT_EQ(payload["sampleCount"], 4);
}

TEST(ProfilePayload, TextsAreEscapedForAScriptElement) {
    ProfileReport report;
    add_tile(report, 0,
             {{.operation = "</script><!--a&b", .kernel = "line\nfeed \"q\" back\\slash /path \x01 ü ✓",
               .start = 0, .end = 1}});
    const std::string payload = payload_of(report);
    EXPECT_THAT(payload, HasSubstr(R"("\u003c/script\u003e\u003c!--a\u0026b")"));
    EXPECT_THAT(payload, HasSubstr(R"("line\nfeed \"q\" back\\slash /path \u0001 ü ✓")"));
    EXPECT_THAT(payload, Not(HasSubstr("<")));
    EXPECT_THAT(payload, Not(HasSubstr(">")));
    EXPECT_THAT(payload, Not(HasSubstr("&")));
    // Still the same JSON value.
    EXPECT_EQ(json::parse(payload)["strings"][0], "</script><!--a&b");
}

TEST(ProfilePayload, MarkerTextInAProfileIsInsertedUnchanged) {
    ProfileReport report;
    add_tile(report, 0, {{.operation = "__PROFILE_JSON__", .start = 0, .end = 1}});
    const std::string payload = payload_of(report);
    std::string expected(profile_page_template());
    // The expected page is built with a single replacement, so a profile text equal to the marker
    // must not be replaced a second time.
    expected.replace(expected.find(kProfileJsonMarker), kProfileJsonMarker.size(), payload);
    const std::string page = page_of(report);
    EXPECT_EQ(page, expected);
    // Rendering the same report twice must give byte-identical pages.
    EXPECT_EQ(page, page_of(report));  // byte-identical reruns
}

// Invalid UTF-8 comes back as a failed result carrying the JSON writer's message.
TEST(ProfilePayload, TextThatIsNotUtf8FailsWithTheWritersMessage) {
    ProfileReport report;
    add_tile(report, 0, {{.operation = "bad \xff", .start = 0, .end = 1}});
    auto page = render_profile_html(report);
    ASSERT_FALSE(page.ok());
    EXPECT_THAT(page.error().message(), HasSubstr("invalid UTF-8 byte"));
}

}  // namespace
}  // namespace varnel::test
