// The host-exchange manifest reader.

#include <gtest/gtest.h>

#include "varnel/manifest.hpp"

namespace varnel {
namespace {

using ipu::package::HostCall;
using ipu::package::HostExchange;
using ipu::package::HostPage;
using ipu::package::HostSlice;

// Parses the text and returns "accepted" on success, otherwise the error's message; it also checks
// that a reader error is a single message with no chain of causes, so the cases below can match
// the whole text.
std::string error_of(std::string_view text) {
    auto result = parse_host_manifest(text);
    if (result.ok()) return "accepted";
    EXPECT_TRUE(result.error().causes().empty());
    return result.error().message();
}

// Traced through the input: text after '#' is dropped, tabs and runs of spaces both separate
// fields, CRLF endings and a last line with no newline are accepted, and a leading '+' is allowed
// ("page +1 +4096" gives page 1 of 4096 bytes). A later startup-mark or command line replaces an
// earlier one (5 then 007 gives 7; "command 3 64" then "command 1 0" gives page 1, offset 0).
// Attach entries keep their order and duplicates. Input and output lines go to the first call of
// that name, and a 64-bit field takes 2^64-1.
TEST(HostManifest, ReadsEveryRecordKind) {
    const auto result = parse_host_manifest(
        "# legacy image host exchange\n"
        "IPU-HOST-EXCHANGE \t 1   # version\r\n"
        "\n"
        "  page 3 4096   # command page\n"
        "page +1 +4096\n"
        "attach 3\r\n"
        "attach 1\n"
        "attach 3\n"
        "command 3 64\n"
        "startup-mark 5\n"
        "startup-mark 007\n"
        "command 1 0\n"
        "call graph 2 5\n"
        "call initialize 1 1\n"
        "call graph 9 9\n"
        "input graph 1 128 0 64\n"
        "output graph 1 256 64 32\n"
        "output initialize 3 0 0 4\n"
        "input graph 1 0 18446744073709551615 1");
    // ASSERT stops here, so value() is never read from a failed result; the reader's message is
    // shown if it fails.
    ASSERT_TRUE(result.ok()) << result.error().message();
    const HostExchange expected{
        .startup_mark = 7,
        .command_page = 1,
        .command_offset = 0,
        .pages = {HostPage{3, 4096}, HostPage{1, 4096}},
        .attach_order = {3, 1, 3},
        .calls = {HostCall{.name = "graph",
                           .command = 2,
                           .phases = 5,
                           .inputs = {HostSlice{1, 128, 0, 64}, HostSlice{1, 0, ~std::uint64_t{0}, 1}},
                           .outputs = {HostSlice{1, 256, 64, 32}}},
                  HostCall{.name = "initialize", .command = 1, .phases = 1, .outputs = {HostSlice{3, 0, 0, 4}}},
                  HostCall{.name = "graph", .command = 9, .phases = 9}},
    };
    EXPECT_EQ(result.value(), expected);
    // The manifest has no field for invocations, so each call keeps the value 1.
    for (const auto& call : result->calls) EXPECT_EQ(call.invocations, 1u);
}

// The header is the only required line; with no records the result equals a default-constructed
// exchange.
TEST(HostManifest, HeaderOnlyGivesTheDefaultExchange) {
    const auto result = parse_host_manifest("IPU-HOST-EXCHANGE 1");
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), HostExchange{});
}

// Line errors count from 1 and include blank and comment lines. They echo the line with its
// comment and outer whitespace removed but its inner spacing kept. The header must come first,
// once, with version 1, and keywords are case-sensitive. An input or output line whose call is not
// yet declared fails as a line error, while one naming a declared call fails on its numbers.
// Number errors carry only the conversion message with no line prefix; attach overflows at 2^32
// and page sizes at 2^64.
TEST(HostManifest, Errors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "empty host manifest"},
        {"# only a comment\n\n   \t\n# another\n", "empty host manifest"},
        {"IPU-HOST-EXCHANGE 2\n", "host manifest line 1: IPU-HOST-EXCHANGE 2"},
        {"page 1 2\nIPU-HOST-EXCHANGE 1\n", "host manifest line 1: page 1 2"},
        {"IPU-HOST-EXCHANGE 1\nIPU-HOST-EXCHANGE 1\n", "host manifest line 2: IPU-HOST-EXCHANGE 1"},
        {"IPU-HOST-EXCHANGE 1\n\n\n\n\n\npage 3 4096 1\n", "host manifest line 7: page 3 4096 1"},
        {"# a\n# b\r\nIPU-HOST-EXCHANGE 1\r\nbogus\r\n", "host manifest line 4: bogus"},
        {"IPU-HOST-EXCHANGE 1\nPage 1 2\n", "host manifest line 2: Page 1 2"},
        {"IPU-HOST-EXCHANGE 1\nattach\n", "host manifest line 2: attach"},
        {"IPU-HOST-EXCHANGE 1\n  call  a   1 2 3   # comment\n", "host manifest line 2: call  a   1 2 3"},
        {"IPU-HOST-EXCHANGE 1\ninput graph x y z w\ncall graph 1 1\n", "host manifest line 2: input graph x y z w"},
        {"IPU-HOST-EXCHANGE 1\npage 1 0x1000\n", "invalid digit found in string"},
        {"IPU-HOST-EXCHANGE 1\nattach 4294967296\n", "number too large to fit in target type"},
        {"IPU-HOST-EXCHANGE 1\nstartup-mark -1\n", "invalid digit found in string"},
        {"IPU-HOST-EXCHANGE 1\nstartup-mark +\n", "invalid digit found in string"},
        {"IPU-HOST-EXCHANGE 1\npage 1 18446744073709551616\n", "number too large to fit in target type"},
        {"IPU-HOST-EXCHANGE 1\ncall g 1 1\noutput g 1 2 3 x\n", "invalid digit found in string"},
    };
    // SCOPED_TRACE prints the manifest text, so a failing case can be identified in the loop.
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(error_of(text), message);
    }
}

// Duplicate pages and an attach naming no page both parse; the duplicate-page case is only refused
// later, as the import test's "invalid host page table" shows.
TEST(HostManifest, StructuralRulesAreLeftToValidation) {
    // Duplicate pages and attach entries naming no page pass the reader.
    const auto result = parse_host_manifest("IPU-HOST-EXCHANGE 1\npage 0 8\npage 0 8\nattach 9\n");
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->pages.size(), 2u);
}

}  // namespace
}  // namespace varnel
