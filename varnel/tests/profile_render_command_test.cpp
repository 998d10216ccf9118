// "profile-render" end to end through the built binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipu/base/io.hpp"
#include "profile_fixtures.hpp"
#include "varnel/profile_page.hpp"
#include "varnel/testing/profiles.hpp"
#include "varnel/testing/support.hpp"

namespace varnel::test {
namespace {

using ::testing::HasSubstr;
using varnel::testing::encode_profile;
using varnel::testing::read_file;
using varnel::testing::run_varnel;
using varnel::testing::TempDir;

// Builds run options that start the binary in the temporary directory, so the relative profile and
// output paths in later runs resolve inside it.
varnel::testing::RunOptions in(const TempDir& dir) {
    varnel::testing::RunOptions options;
    options.working_directory = dir.path();
    return options;
}

// Encodes the report at the given schema version, 3 unless a caller passes another, and writes the
// bytes to path; the failure test passes 9 to get a file the reader rejects.
void write_profile(const std::filesystem::path& path, const ProfileReport& report, std::uint32_t version = 3) {
    varnel::testing::write_file(path, encode_profile(report, version));
}

TEST(ProfileRenderCommand, WritesThePageAndReportsIt) {
    TempDir dir;
    ProfileReport report;
    report.clock_hz = 1'330'000'000;
    add_tile(report, 4, {{.phase = 2, .operation = "</script> ü", .kernel = "k", .start = 10, .end = 30}});
    add_tile(report, 9, {});
    write_profile(dir / "in.prof", report);
    // An older page at the output is replaced.
    varnel::testing::write_file(dir / "page.html", "old page, longer than nothing at all");

    // The summary line counts every added tile, so tile 9 with no steps still makes tiles=2.
    auto run = run_varnel({"profile-render", (dir / "in.prof").string(), "-o", (dir / "page.html").string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "profile=" + (dir / "in.prof").string() + " tiles=2 output=" + (dir / "page.html").string() + "\n");
    EXPECT_EQ(run.err, "");
    auto expected = render_profile_html(report);
    ASSERT_TRUE(expected.ok());
    // The page must equal render_profile_html of the same report byte for byte, which also shows
    // the shorter new page fully replaced the longer old file rather than overwriting only its
    // start.
    EXPECT_EQ(read_file(dir / "page.html"), expected.value());

    // Relative paths are printed as written.
    auto relative = run_varnel({"profile-render", "in.prof", "--output", "again.html"}, in(dir));
    ASSERT_EQ(relative.status, 0) << relative.err;
    EXPECT_EQ(relative.out, "profile=in.prof tiles=2 output=again.html\n");
    EXPECT_EQ(read_file(dir / "again.html"), expected.value());
}

TEST(ProfileRenderCommand, EmptyProfileAndPathsThatAreNotUtf8) {
    TempDir dir;
    write_profile(dir / "empty.prof", ProfileReport{});
    // The output name holds a lone 0xff byte, which is not valid UTF-8; the file is created under
    // that exact name, while the printed path shows the byte as U+FFFD.
    const std::string output = (dir / "page\xff.html").string();
    auto run = run_varnel({"profile-render", (dir / "empty.prof").string(), "-o", output});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "profile=" + (dir / "empty.prof").string() + " tiles=0 output=" + (dir / "page\xEF\xBF\xBD.html").string() + "\n");
    // An empty report still yields a page whose payload ends with a zero tile count and an empty
    // tiles array.
    EXPECT_THAT(read_file(output), HasSubstr("\"tileCount\":0,\"tiles\":[]}"));
}

TEST(ProfileRenderCommand, Failures) {
    TempDir dir;
    ProfileReport report;
    add_tile(report, 0, {{.operation = "a", .start = 0, .end = 1}});
    write_profile(dir / "ok.prof", report);
    write_profile(dir / "v9.prof", report, 9);
    const std::string whole = read_file(dir / "ok.prof");
    // Keeping only the first half of a valid encoding gives a truncated message for the reader's
    // error case.
    varnel::testing::write_file(dir / "cut.prof", whole.substr(0, whole.size() / 2));

    struct Case {
        std::string profile;
        std::string output;
        std::string error;
    };
    const Case cases[] = {
        {"missing.prof", "page.html", "Error: No such file or directory (os error 2)\n"},
        {"ok.prof", "no/such/folder/page.html", "Error: No such file or directory (os error 2)\n"},
        {"v9.prof", "page.html", "Error: invalid package: unsupported profile schema version 9\n"},
        // The reader's error keeps its causes.
        {"cut.prof", "page.html",
         "Error: Cap'n Proto error: Message ends prematurely in first segment.\n\nCaused by:\n"
         "    Message ends prematurely in first segment.\n"},
    };
    // Each failure must exit with status 1 and write only the error text, to stderr, leaving
    // stdout empty.
    for (const auto& c : cases) {
        auto run = run_varnel({"profile-render", c.profile, "-o", c.output}, in(dir));
        EXPECT_EQ(run.status, 1) << c.profile;
        EXPECT_EQ(run.err, c.error) << c.profile;
        EXPECT_EQ(run.out, "") << c.profile;
    }
    // The three cases that name page.html all fail before any page is written, so no partial file
    // may exist at that path.
    EXPECT_FALSE(std::filesystem::exists(dir / "page.html"));

    auto without_output = run_varnel({"profile-render", "ok.prof"}, in(dir));
    // A missing required option gives status 2, distinct from the status 1 of the failures above.
    EXPECT_EQ(without_output.status, 2);  // the output is required
}

}  // namespace
}  // namespace varnel::test
