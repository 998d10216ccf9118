// Names read from input files (packages, manifests, cycle and memory
// profiles, kernel objects) that carry terminal control sequences reach the
// text reports, error messages and log lines as visible escapes; JSON output
// keeps its own escaping. Run end to end through the built binary.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipu/package/application.hpp"
#include "profile_fixtures.hpp"
#include "varnel/package_files.hpp"
#include "varnel/testing/elf_builder.hpp"
#include "varnel/testing/legacy_image.hpp"
#include "varnel/testing/profiles.hpp"
#include "varnel/testing/support.hpp"

namespace {

using namespace std::string_literals;
using varnel::testing::RunOptions;
using varnel::testing::TempDir;
using varnel::testing::write_file;

// Sets the window title, clears the screen and overwrites the line with a
// fake error; the NUL would cut the line short in some terminals.
const std::string hostile = "op\x1b]0;pwned\x07\x1b[2J\rError: fake\0!"s;
const std::string shown = R"(op\u{1b}]0;pwned\u{7}\u{1b}[2J\rError: fake\0!)";
const std::string in_json = R"(op\u001b]0;pwned\u0007\u001b[2J\rError: fake\u0000!)";
// ELF names end at their NUL; manifest names and popc's declarations end at
// white space.
const std::string hostile_symbol = "op\x1b]0;pwned\x07\x1b[2J\rError: fake";
// The symbol variants lack the trailing NUL and `!` because an ELF string table ends the name at
// the NUL.
const std::string shown_symbol = R"(op\u{1b}]0;pwned\u{7}\u{1b}[2J\rError: fake)";
const std::string symbol_in_json = R"(op\u001b]0;pwned\u0007\u001b[2J\rError: fake)";
// Cut just before the `\r`, which counts as white space and so ends a manifest or declaration
// word.
const std::string hostile_word = "op\x1b]0;pwned\x07\x1b[2J";
const std::string shown_word = R"(op\u{1b}]0;pwned\u{7}\u{1b}[2J)";

// Bytes a terminal acts on: every control but the line feed, and the tab
// that separates the query table's columns.
bool has_raw_control(const std::string& text) {
    for (const char c : text) {
        // Comparing as unsigned keeps bytes of 0x80 and above out of the control test; as a signed
        // char they would be negative and pass `< 0x20`.
        const auto byte = static_cast<unsigned char>(c);
        // DEL (0x7f) is also acted on by terminals, so it counts even though it is above the 0x20
        // range.
        if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7f) return true;
    }
    return false;
}

// Compiler version, input name and dtype all carry `hostile`. The single tile, segment and blob
// are what the summary reports as `tiles=1 blobs=1`.
ipu::package::Application hostile_package() {
    ipu::package::Application application;
    application.compiler_version = hostile;
    const std::size_t blob = application.add_blob(ipu::package::Bytes(16, std::byte{1}));
    application.tiles.push_back(ipu::package::TileImage{
        .physical_tile = 0,
        .segments = {ipu::package::Segment{.address = 0x4c010, .memory_size = 16, .blob = blob, .file_size = 16}}});
    application.inputs.push_back(ipu::package::Binding{
        .name = hostile, .dtype = hostile, .shape = {1}, .slices = {ipu::package::RegionSlice{0, 0x80000, 0, 4}}});
    return application;
}

// Two records on tile 1 share one hostile operation in phases 1 and 2, so the profile summary
// reports `phases=2` and the grouped query row counts 2 records.
ipu::package::ProfileReport hostile_profile() {
    ipu::package::ProfileReport report;
    report.clock_hz = 1'000'000;
    varnel::test::add_tile(report, 1,
                           {{.phase = 1, .operation = hostile, .kernel = hostile, .start = 0, .end = 10},
                            {.phase = 2, .operation = hostile, .kernel = hostile, .start = 10, .end = 30}});
    return report;
}

// One hostile region at 0x4c010, 16 bytes long, inside the memory window that starts at 0x4c000.
ipu::package::MemoryProfile hostile_memory_profile() {
    ipu::package::MemoryProfile profile;
    profile.memory_base = 0x4c000;
    profile.memory_size = 0x9c000;
    profile.tiles = {ipu::package::TileMemory{0, 0, {ipu::package::MemoryRegion{0x4c010, 16, hostile, hostile, 1, 0, 1}}}};
    return profile;
}

// Calls an undefined function named `hostile_symbol`.
varnel::testing::elf::Bytes hostile_object() {
    using namespace varnel::testing::elf;
    // Links `start` with a type 6 relocation at offset 0 against an undefined hostile symbol, so
    // `object-link` must fail naming that symbol.
    ElfBuilder builder;
    const auto text = builder.text(".text", words({0, 0}));
    builder.function("start", text);
    const auto callee = builder.undefined(hostile_symbol);
    builder.relocations(text, {{.offset = 0, .symbol = callee, .type = 6}});
    return builder.build();
}

// `status` is the expected exit status. Each entry of `out` and `err` must occur somewhere in that
// stream, not match it whole.
struct Case {
    std::string name;
    std::vector<std::string> args;
    RunOptions options;
    int status;
    std::vector<std::string> out;  // fragments of standard output
    std::vector<std::string> err;  // fragments of standard error
};

TEST(HostileNames, ReachReportsErrorsAndLogsAsVisibleEscapes) {
    TempDir dir;
    // Turns a name into a path string inside the test's temporary folder.
    const auto file = [&](const std::string& name) { return (dir / name).string(); };
    ASSERT_TRUE(varnel::write_package(hostile_package(), dir / "app.ipupkg").ok());
    varnel::testing::write_file(dir / "cycles.pb", varnel::testing::encode_profile(hostile_profile()));
    varnel::testing::write_file(dir / "memory.pb", varnel::testing::encode_memory_profile(hostile_memory_profile()));
    varnel::testing::write_file(dir / "call.o", hostile_object());
    // A default legacy image, paired with a broken manifest, so the import fails while reading the
    // manifest.
    varnel::testing::write_file(dir / "image.ipuimg", varnel::testing::LegacyFile{}.build());
    // The expected error quotes the line text after `bogus`, bytes past the `\r` included, with
    // the trailing spaces and `# comment` dropped.
    write_file(dir / "bad-line.txt", "IPU-HOST-EXCHANGE 1\nbogus " + hostile + "  # comment\n");
    // The call and input lines use `hostile_word`, so the single-word name survives parsing and
    // reaches the page-bounds check in validation.
    write_file(dir / "bad-call.txt", "IPU-HOST-EXCHANGE 1\npage 0 16\ncommand 0 0\ncall " + hostile_word +
                                         " 1 1\ninput " + hostile_word + " 0 8 0 16\n");
    varnel::testing::install_standin_tools(dir / "sdk");
    write_file(dir / "kernel.cpp", "function " + hostile_word + "\n");
    RunOptions kernel;
    // Keeps the kernel cache inside the temporary folder.
    kernel.environment["IPU_KERNEL_CACHE"] = file("cache");
    RunOptions text_log;
    text_log.environment["VARNEL_LOG"] = "info";
    // Copying `text_log` keeps `VARNEL_LOG=info`, so the JSON case differs only in log format.
    RunOptions json_log = text_log;
    json_log.environment["IPU_LOG_FORMAT"] = "json";

    const Case cases[] = {
        {"package summary, bindings and slices",
         {"package-inspect", file("app.ipupkg"), "--bindings"},
         {},
         0,
         {"compiler=" + shown + " tiles=1", "binding kind=input name=" + shown + " dtype=" + shown + " shape=[1]",
          "slice binding=" + shown + " index=0"},
         {}},
        {"a formatted value of a text log line",
         {"package-inspect", file("app.ipupkg")},
         text_log,
         0,
         {"application package read tiles=1 blobs=1 compiler=" + shown + "\n"},
         {}},
        {"a JSON log line keeps its escaping", {"package-inspect", file("app.ipupkg")}, json_log, 0,
         {R"("compiler":")" + in_json + R"(")"}, {}},
        {"manifest line error",
         {"package-import-ipuimg", file("image.ipuimg"), file("bad-line.txt"), "-o", file("out.ipupkg")},
         {},
         1,
         {},
         {"Error: host manifest line 2: bogus " + shown + "\n"}},
        {"host call broken in validation",
         {"package-import-ipuimg", file("image.ipuimg"), file("bad-call.txt"), "-o", file("out.ipupkg")},
         {},
         1,
         {},
         {"Error: invalid package: host call " + shown_word + " exceeds page bounds\n"}},
        {"profile operations", {"profile-inspect", file("cycles.pb")}, {}, 0, {"operation=" + shown + " phases=2"}, {}},
        {"query groups and samples",
         {"profile-query", file("cycles.pb"), "--group-by", "operation", "--samples", "1"},
         {},
         0,
         {"\n" + shown + "\t2\t1\t2\t", "kernel=\"" + shown + "\" operation=\"" + shown + "\""},
         {}},
        {"query JSON keeps its escaping",
         {"profile-query", file("cycles.pb"), "--json", "--samples", "1"},
         {},
         0,
         {R"("name": ")" + in_json + R"(")", R"("operation": ")" + in_json + R"(")"},
         {}},
        {"memory regions",
         {"memory-inspect", file("memory.pb")},
         {},
         0,
         {"category=" + shown + " tensor=1", "name=\"" + shown + "\"\n"},
         {}},
        {"undefined symbol of a link",
         {"object-link", file("call.o"), "-o", file("image.bin"), "--entry", "start"},
         {},
         1,
         {},
         {"Error: link error: undefined symbol " + shown_symbol + "\n"}},
        {"object summary JSON keeps its escaping",
         {"object-inspect", file("call.o")},
         {},
         0,
         {R"("undefined_symbols": [)" "\n" R"(    ")" + symbol_in_json + R"(")"},
         {}},
        {"symbols of a built kernel",
         {"kernel-compile", file("kernel.cpp"), file("kernel-out"), "--sdk", file("sdk")},
         kernel,
         0,
         {"\ndefined=" + shown_word + "\n"},
         {}},
    };
    for (const auto& c : cases) {
        // Labels every failure below with the case name.
        SCOPED_TRACE(c.name);
        const auto result = varnel::testing::run_varnel(c.args, c.options);
        EXPECT_EQ(result.status, c.status) << result.err;
        // Substring search, so each fragment may sit anywhere in the stream.
        for (const auto& fragment : c.out) EXPECT_NE(result.out.find(fragment), std::string::npos) << result.out;
        for (const auto& fragment : c.err) EXPECT_NE(result.err.find(fragment), std::string::npos) << result.err;
        // The whole of each stream is checked, not just the fragments, so an escape missed
        // anywhere else still fails.
        EXPECT_FALSE(has_raw_control(result.out)) << result.out;
        EXPECT_FALSE(has_raw_control(result.err)) << result.err;
    }
}

}  // namespace
