/*
 * Tests the value parsers directly and the command-line parser through parse_arguments, checking
 * parsed fields, defaults, help and version output, and usage errors. parse forwards the arguments
 * together with an optional SDK value; parsed<T> expects an accepted line and pulls out command T;
 * exited expects the parser to stop and returns its status and output. Messages are compared as
 * exact text or as substrings, so changing a message in the parsers breaks these tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "varnel/cli.hpp"
#include "varnel/value_parsers.hpp"

namespace varnel {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// A null sdk leaves --sdk to the command line alone, as the kernel-compile usage-error case shows
// by requiring it.
std::variant<Arguments, ParseExit> parse(std::vector<std::string> args, const char* sdk = nullptr) {
    return parse_arguments(args, sdk);
}

// Records a failure and returns a default T when the parser exits, so one bad case does not abort
// the test; std::get throws if the parsed command is of another type.
template <class T>
T parsed(std::vector<std::string> args, const char* sdk = nullptr) {
    auto result = parse(std::move(args), sdk);
    if (auto* exit = std::get_if<ParseExit>(&result)) {
        ADD_FAILURE() << "unexpected parser exit " << exit->status << ": " << exit->err << exit->out;
        return T{};
    }
    return std::get<T>(std::get<Arguments>(result).command.value);
}

// The reverse of parsed: records a failure and returns an empty ParseExit when the line is
// accepted.
ParseExit exited(std::vector<std::string> args, const char* sdk = nullptr) {
    auto result = parse(std::move(args), sdk);
    if (auto* exit = std::get_if<ParseExit>(&result)) return *exit;
    ADD_FAILURE() << "the command line was accepted";
    return {};
}

// ------------------------------------------------------------ value parsers

TEST(ValueParsers, ParseU32) {
    // expected holds either the parsed value or the exact error message.
    struct Case {
        std::string text;
        std::variant<std::uint32_t, std::string> expected;
    };
    // 0x4c000 is 4 * 65536 + 12 * 4096 = 311296; "99999999999x" shows that the overflow is met
    // before the bad digit and decides the message.
    const Case cases[] = {
        {"0x4c000", 311296u},
        {"0x4C000", 311296u},
        {"0X10", "invalid digit found in string"},
        {"0x", "cannot parse integer from empty string"},
        {"", "cannot parse integer from empty string"},
        {"4294967295", 4294967295u},
        {"0xffffffff", 4294967295u},
        {"4294967296", "number too large to fit in target type"},
        {"0x100000000", "number too large to fit in target type"},
        {"+64", 64u},
        {"0x+40", 64u},
        {"-1", "invalid digit found in string"},
        {" 1", "invalid digit found in string"},
        {"+", "invalid digit found in string"},
        {"1_000", "invalid digit found in string"},
        {"99999999999x", "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        auto result = parse_u32(c.text);
        // ASSERT ends the test at the first case of the wrong kind, so later cases are not checked
        // after that.
        if (std::holds_alternative<std::uint32_t>(c.expected)) {
            ASSERT_TRUE(result.ok()) << c.text << ": " << result.error();
            EXPECT_EQ(result.value(), std::get<std::uint32_t>(c.expected)) << c.text;
        } else {
            ASSERT_FALSE(result.ok()) << c.text;
            EXPECT_EQ(result.error(), std::get<std::string>(c.expected)) << c.text;
        }
    }
}

TEST(ValueParsers, ParseSymbol) {
    // 0x4c010 is 311296 + 16 = 311312.
    auto start = parse_symbol("start=0x4c010");
    ASSERT_TRUE(start.ok());
    EXPECT_EQ(start.value(), (std::pair<std::string, std::uint32_t>("start", 311312)));
    auto spaced = parse_symbol(" my sym =1");
    ASSERT_TRUE(spaced.ok());
    EXPECT_EQ(spaced.value().first, " my sym ");
    // "a=b=1" splits at the first '=', which leaves "b=1" to fail as a number.
    const std::pair<std::string, std::string> failures[] = {
        {"a=b=1", "invalid digit found in string"},
        {"=5", "symbol name is empty"},
        {"start", "expected NAME=VALUE"},
        {"start=", "cannot parse integer from empty string"},
    };
    for (const auto& [text, message] : failures) {
        auto result = parse_symbol(text);
        ASSERT_FALSE(result.ok()) << text;
        EXPECT_EQ(result.error(), message) << text;
    }
}

TEST(ValueParsers, ParseNamedPath) {
    auto graph = parse_named_path("graph=out.bin");
    ASSERT_TRUE(graph.ok());
    EXPECT_EQ(graph->first, "graph");
    EXPECT_EQ(graph->second, "out.bin");
    // Only the first '=' separates, so the path is "a=b".
    EXPECT_EQ(parse_named_path("graph=a=b")->second, "a=b");
    EXPECT_EQ(parse_named_path("graph=").error(), "expected non-empty NAME=PATH");
    EXPECT_EQ(parse_named_path("=out.bin").error(), "expected non-empty NAME=PATH");
    EXPECT_EQ(parse_named_path("graph").error(), "expected NAME=PATH");
}

TEST(ValueParsers, ParseMetadataFilter) {
    using ipu::profile::MetadataFilter;
    // A bare name leaves the value unset, while "layer=" gives an empty value.
    EXPECT_EQ(parse_metadata_filter("layer").value(), (MetadataFilter{"layer", std::nullopt}));
    EXPECT_EQ(parse_metadata_filter("layer=3").value(), (MetadataFilter{"layer", "3"}));
    EXPECT_EQ(parse_metadata_filter("layer=").value(), (MetadataFilter{"layer", ""}));
    EXPECT_EQ(parse_metadata_filter("a=b=c").value(), (MetadataFilter{"a", "b=c"}));
    EXPECT_EQ(parse_metadata_filter("=3").error(), "metadata filter name is empty");
    EXPECT_EQ(parse_metadata_filter("").error(), "metadata filter name is empty");
}

// parse_ranged goes through signed parsing, so values inside int64 get the range message and
// values beyond it get the overflow messages; parse_unsigned reaches the full 64-bit maximum.
TEST(ValueParsers, StandardIntegers) {
    EXPECT_EQ(parse_ranged("65535", 65535).value(), 65535u);
    EXPECT_EQ(parse_ranged("65536", 65535).error(), "65536 is not in 0..=65535");
    EXPECT_EQ(parse_ranged("-1", 65535).error(), "-1 is not in 0..=65535");
    EXPECT_EQ(parse_ranged("0x40", 65535).error(), "invalid digit found in string");
    EXPECT_EQ(parse_ranged("4294967296", 4294967295u).error(), "4294967296 is not in 0..=4294967295");
    EXPECT_EQ(parse_ranged("9223372036854775808", 65535).error(), "number too large to fit in target type");
    EXPECT_EQ(parse_ranged("-9223372036854775809", 65535).error(), "number too small to fit in target type");
    EXPECT_EQ(parse_i64("-9223372036854775808").value(), INT64_MIN);
    EXPECT_EQ(parse_unsigned("18446744073709551615", UINT64_MAX).value(), UINT64_MAX);
    EXPECT_EQ(parse_unsigned("18446744073709551616", UINT64_MAX).error(), "number too large to fit in target type");
    EXPECT_EQ(parse_unsigned("-0", UINT64_MAX).error(), "invalid digit found in string");
    EXPECT_EQ(parse_unsigned("5.0", UINT64_MAX).error(), "invalid digit found in string");
}

// ------------------------------------------------------------ the command line

TEST(ArgumentModel, HelpVersionAndBareCall) {
    // A bare call prints help to stderr and exits 2, while the help flags and the help subcommand
    // print to stdout and exit 0.
    ParseExit bare = exited({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_TRUE(bare.out.empty());
    EXPECT_THAT(bare.err, StartsWith("Independent IPU compiler and runtime\n"));

    for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
        ParseExit help = exited(args);
        EXPECT_EQ(help.status, 0);
        EXPECT_TRUE(help.err.empty());
        EXPECT_THAT(help.out, HasSubstr("Independent IPU compiler and runtime"));
        // subcommands in declaration order
        auto kernel = help.out.find("  kernel-compile\n");
        auto probe = help.out.find("  device-probe\n");
        auto host = help.out.find("  host-run\n");
        EXPECT_LT(kernel, probe);
        EXPECT_LT(probe, host);
        // npos is the largest size_t, so a missing kernel-compile or device-probe line fails the
        // ordering checks, but a missing host-run line would pass them; this check covers that
        // case.
        EXPECT_NE(host, std::string::npos);
    }
    for (auto flag : {"--version", "-V"}) {
        ParseExit version = exited({flag});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, "varnel 0.1.0\n");
    }
}

TEST(ArgumentModel, SubcommandHelp) {
    // The help subcommand and --help after a subcommand give the same text, as the last check
    // below compares.
    ParseExit host = exited({"help", "host-run"});
    EXPECT_EQ(host.status, 0);
    EXPECT_THAT(host.out, HasSubstr("<CALLS>..."));
    EXPECT_THAT(host.out, HasSubstr("--input <INPUT>"));
    EXPECT_THAT(host.out, HasSubstr("[default: /dev/ipu0]"));
    EXPECT_THAT(host.out, testing::Not(HasSubstr("-o,")));
    EXPECT_EQ(exited({"host-run", "--help"}).out, host.out);

    ParseExit query = exited({"profile-query", "-h"});
    EXPECT_THAT(query.out, HasSubstr("Cap'n Proto cycle profile to query"));
    EXPECT_THAT(query.out, HasSubstr("[default: phase-cycles]"));
    EXPECT_THAT(query.out, HasSubstr("[possible values: compute, exchange, synchronization, idle]"));

    ParseExit load = exited({"help", "load"});
    // Load's help leaves break-on-sync-tile out, though DefaultsOfTheDeviceCommands parses that
    // option for load.
    EXPECT_THAT(load.out, testing::Not(HasSubstr("break-on-sync-tile")));
    EXPECT_THAT(load.out, HasSubstr("[default: 0]"));

    // Help shows the environment note and the hexadecimal default exactly as written here.
    EXPECT_THAT(exited({"help", "kernel-compile"}).out, HasSubstr("[env: IPU_SDK_ENABLED]"));
    EXPECT_THAT(exited({"help", "object-link"}).out, HasSubstr("[default: 0x4c000]"));
}

TEST(ArgumentModel, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string fragment;
    };
    // Covers unknown names, extra positionals, missing required arguments, missing or empty
    // values, bad numbers, repeated single options, invalid UTF-8 and unknown choices. An empty
    // value, a missing value and a following option all count as no value for --output. --tiles
    // 65536 fails the 0..=65535 range, and decimal-only options such as --tiles, --tile and
    // --address reject 0x.
    const Case cases[] = {
        {{"frobnicate"}, "error: unrecognized subcommand 'frobnicate'"},
        {{"--frobnicate"}, "error: unexpected argument '--frobnicate' found"},
        {{"encoder-reference", "extra"}, "error: unexpected argument 'extra' found"},
        {{"object-inspect", "a.o", "b.o"}, "error: unexpected argument 'b.o' found"},
        {{"device-probe", "--frobnicate"}, "error: unexpected argument '--frobnicate' found"},
        {{"object-link", "a.o"},
         "error: the following required arguments were not provided:\n  --output <OUTPUT>\n  --entry <ENTRY>\n"},
        {{"host-run", "p", "b", "c"}, "error: the following required arguments were not provided:\n  <CALLS>..."},
        {{"kernel-compile", "src.c", "out"}, "error: the following required arguments were not provided:\n  --sdk <SDK>"},
        {{"encoder-plan", "--output"}, "error: a value is required for '--output <OUTPUT>' but none was supplied"},
        {{"encoder-plan", "--output", "--tiles", "3"},
         "error: a value is required for '--output <OUTPUT>' but none was supplied"},
        {{"encoder-plan", "-o", ""}, "error: a value is required for '--output <OUTPUT>' but none was supplied"},
        {{"encoder-plan", "--output="}, "error: a value is required for '--output <OUTPUT>' but none was supplied"},
        {{"object-link", "a.o", "-o", "x", "--entry", "e", "--base", "0x"},
         "error: invalid value '0x' for '--base <BASE>': cannot parse integer from empty string"},
        {{"encoder-plan", "-o", "x", "--tiles", "70000"},
         "error: invalid value '70000' for '--tiles <TILES>': 70000 is not in 0..=65535"},
        {{"encoder-plan", "-o", "x", "--tiles", "65536"}, "65536 is not in 0..=65535"},
        {{"encoder-plan", "-o", "x", "--tiles", "0x40"},
         "error: invalid value '0x40' for '--tiles <TILES>': invalid digit found in string"},
        {{"exchange-plan", "1", "x", "3"},
         "error: invalid value 'x' for '<RECEIVER>': invalid digit found in string"},
        {{"encoder-plan", "-o", "x", "--tiles", "1", "--tiles", "2"},
         "error: the argument '--tiles <TILES>' cannot be used multiple times"},
        {{"package-inspect", "p", "--bindings", "--bindings"},
         "error: the argument '--bindings' cannot be used multiple times"},
        {{"package-inspect", "p", "--address", "0x10", "--tile", "1"},
         "error: invalid value '0x10' for '--address <ADDRESS>': invalid digit found in string"},
        {{"package-inspect", "p", "--tile", "0x1"},
         "error: invalid value '0x1' for '--tile <TILE>': invalid digit found in string"},
        {{"package-inspect", "p", "--address", "16"},
         "error: the following required arguments were not provided:\n  --tile <TILE>"},
        {{"profile-query", "p", "--group-by", "Kernel"},
         "error: invalid value 'Kernel' for '--group-by <GROUP_BY>'\n  [possible values: kind, kernel, operation, "
         "phase, tile, metadata]"},
        {{"profile-query", "p", "--limit", "5.0"},
         "error: invalid value '5.0' for '--limit <LIMIT>': invalid digit found in string"},
        {{"profile-query", "p", "--at", "18446744073709551616"}, "number too large to fit in target type"},
        {{"profile-query", "p", "--metadata", "=3"}, "metadata filter name is empty"},
        {{"host-run", "p", "b", "c", "graph", "--input", "graph"},
         "error: invalid value 'graph' for '--input <INPUT>': expected NAME=PATH"},
        {{"host-run", "p", "b", "c", "graph", "-o", "graph=x"}, "error: unexpected argument '-o' found"},
        {{"device-probe", "--device", "\xFF"}, "error: invalid UTF-8 was detected in one or more arguments"},
        {{"help", "frobnicate"}, "error: unrecognized subcommand 'frobnicate'"},
        {{"kernel-compile", "src.c", "out", "--sdk", "s", "-O3"}, "error: unexpected argument '-O3' found"},
    };
    // Every case must exit 2 with nothing on stdout and the --help hint on stderr; the fragment
    // only has to appear somewhere in stderr.
    for (const auto& c : cases) {
        ParseExit exit = exited(c.args);
        EXPECT_EQ(exit.status, 2) << c.fragment;
        EXPECT_TRUE(exit.out.empty()) << c.fragment;
        EXPECT_THAT(exit.err, HasSubstr(c.fragment));
        EXPECT_THAT(exit.err, HasSubstr("For more information, try '--help'."));
    }
}

TEST(ArgumentModel, KernelCompileSdkAndFlags) {
    // The sdk argument fills --sdk when the option is absent, and an explicit --sdk wins over it.
    auto from_env = parsed<KernelCompile>({"kernel-compile", "src.c", "out"}, "/opt/sdk");
    EXPECT_EQ(from_env.sdk, "/opt/sdk");
    auto from_option = parsed<KernelCompile>({"kernel-compile", "src.c", "out", "--sdk", "/mine"}, "/opt/sdk");
    EXPECT_EQ(from_option.sdk, "/mine");
    // Everything after the first -- is kept as flags, a second -- included, and name stays unset
    // when --name is not given.
    auto flags = parsed<KernelCompile>({"kernel-compile", "src.c", "out", "--sdk", "s", "--", "-O3", "-DX=1"});
    EXPECT_EQ(flags.source, "src.c");
    EXPECT_EQ(flags.output_directory, "out");
    EXPECT_THAT(flags.flags, testing::ElementsAre("-O3", "-DX=1"));
    EXPECT_FALSE(flags.name.has_value());
    auto named = parsed<KernelCompile>({"kernel-compile", "--name", "k", "src.c", "out", "--sdk=s", "--", "--"});
    EXPECT_EQ(named.name, "k");
    EXPECT_THAT(named.flags, testing::ElementsAre("--"));
}

TEST(ArgumentModel, ObjectLinkListsAndDefaults) {
    // Positional objects may sit on either side of options, repeated --symbol values keep their
    // order, and base defaults to 0x4c000, which is 311296.
    auto link = parsed<ObjectLink>({"object-link", "a.o", "b.o", "-o", "img", "c.o", "--entry", "start", "--symbol",
                                    "x=1", "--symbol", "y=0x10"});
    EXPECT_THAT(link.objects, testing::ElementsAre("a.o", "b.o", "c.o"));
    EXPECT_EQ(link.base, 311296u);
    EXPECT_EQ(link.output, "img");
    EXPECT_EQ(link.entry, "start");
    ASSERT_EQ(link.symbol.size(), 2u);
    EXPECT_EQ(link.symbol[0], (std::pair<std::string, std::uint32_t>("x", 1)));
    EXPECT_EQ(link.symbol[1], (std::pair<std::string, std::uint32_t>("y", 16)));
    // Short options take an attached value (-oimg) and long options an =value; --base 0x10 gives
    // 16.
    EXPECT_EQ(parsed<ObjectLink>({"object-link", "a.o", "-oimg", "--entry=e", "--base", "0x10"}).base, 16u);
}

TEST(ArgumentModel, DefaultsOfTheDeviceCommands) {
    // Only the positionals and -o are given, so every other field shows its default.
    auto run = parsed<RunOutput>({"run-output", "p", "b", "c", "-o", "out"});
    EXPECT_EQ(run.page_size, 4096u);
    EXPECT_EQ(run.page_offset, 64u);
    EXPECT_EQ(run.size, 4u);
    EXPECT_EQ(run.device, "/dev/ipu0");
    EXPECT_FALSE(run.entry.has_value());

    // Repeated options are appended in command-line order, and final_mark defaults to 0.
    auto load = parsed<Load>({"load", "p", "b", "c", "--break-on-sync-tile", "3", "--break-on-sync-tile", "5"});
    EXPECT_THAT(load.break_on_sync_tile, testing::ElementsAre(3, 5));
    EXPECT_EQ(load.final_mark, 0u);

    auto diagnostic = parsed<RunDiagnostic>(
        {"run-diagnostic", "p", "b", "c", "completion", "--slice", "2", "--slice", "0", "--break-on-sync-tile", "1"});
    EXPECT_EQ(diagnostic.binding, "completion");
    EXPECT_THAT(diagnostic.slice, testing::ElementsAre(2, 0));

    auto host = parsed<HostRun>({"host-run", "p", "b", "c", "initialize", "graph", "--input", "graph=in.bin",
                                 "--output", "graph=out.bin", "--device", "/dev/ipu1"});
    EXPECT_THAT(host.calls, testing::ElementsAre("initialize", "graph"));
    ASSERT_EQ(host.input.size(), 1u);
    EXPECT_EQ(host.input[0].first, "graph");
    EXPECT_EQ(host.output[0].second, "out.bin");
    EXPECT_EQ(host.device, "/dev/ipu1");

    EXPECT_EQ(parsed<DeviceProbe>({"device-probe"}).device, "/dev/ipu0");
    // These defaults are compared as plain numbers: one external sync, 64 tiles, and 65535 as the
    // largest accepted tile count.
    EXPECT_EQ(parsed<PackageElfDirectory>({"package-elf-directory", "d", "-o", "x"}).external_syncs, 1u);
    EXPECT_EQ(parsed<EncoderPlan>({"encoder-plan", "-o", "x"}).tiles, 64u);
    EXPECT_EQ(parsed<EncoderPlan>({"encoder-plan", "-o", "x", "--tiles", "65535"}).tiles, 65535u);
}

TEST(ArgumentModel, ProfileQueryFields) {
    // "+5" is accepted for --limit and --at takes the full 64-bit maximum; --metadata "layer=" and
    // "layer" give an empty and an unset value respectively.
    auto query = parsed<ProfileQuery>({"profile-query", "p.capnp", "--group-by", "metadata", "--sort-by", "name",
                                       "--kind", "idle", "--tile", "4", "--tile", "2", "--phase", "1", "--metadata",
                                       "layer=", "--metadata", "layer", "--metadata-key", "layer", "--at",
                                       "18446744073709551615", "--limit", "+5", "--samples", "3", "--json"});
    EXPECT_EQ(query.group_by, ProfileGroupArgument::Metadata);
    EXPECT_EQ(query.sort_by, ProfileSortArgument::Name);
    EXPECT_EQ(query.kind, ProfileKindArgument::Idle);
    EXPECT_THAT(query.tile, testing::ElementsAre(4, 2));
    EXPECT_THAT(query.phase, testing::ElementsAre(1));
    ASSERT_EQ(query.metadata.size(), 2u);
    EXPECT_EQ(query.metadata[0].value, "");
    EXPECT_FALSE(query.metadata[1].value.has_value());
    EXPECT_EQ(query.at, UINT64_MAX);
    EXPECT_EQ(query.limit, 5u);
    EXPECT_EQ(query.samples, 3u);
    EXPECT_TRUE(query.json);

    // With only the profile path, group-by is kernel, sort-by is phase cycles, limit is 20,
    // samples is 0 and no kind filter is set.
    auto defaults = parsed<ProfileQuery>({"profile-query", "p.capnp"});
    EXPECT_EQ(defaults.group_by, ProfileGroupArgument::Kernel);
    EXPECT_EQ(defaults.sort_by, ProfileSortArgument::PhaseCycles);
    EXPECT_EQ(defaults.limit, 20u);
    EXPECT_EQ(defaults.samples, 0u);
    EXPECT_FALSE(defaults.json);
    EXPECT_FALSE(defaults.kind.has_value());
}

TEST(ArgumentModel, PathsTakeAnyBytesAndPackageInspectFields) {
    // Package paths keep bytes that are not UTF-8, unlike the --device value that UsageErrors
    // expects to be rejected; --bindings is a flag that defaults to false.
    auto inspect = parsed<PackageInspect>({"package-inspect", "p\xFF.pkg", "--tile", "3", "--address", "16"});
    EXPECT_EQ(inspect.package.string(), "p\xFF.pkg");
    EXPECT_EQ(inspect.tile, 3u);
    EXPECT_EQ(inspect.address, 16u);
    EXPECT_FALSE(inspect.bindings);
    EXPECT_TRUE(parsed<PackageInspect>({"package-inspect", "--bindings", "p"}).bindings);
}

TEST(ArgumentModel, CommandNames) {
    // name() gives the subcommand spelling both for a parsed command and for one built directly.
    auto result = parse({"package-extract-tile", "pkg", "7", "-o", "tile.bin"});
    const Command& command = std::get<Arguments>(result).command;
    EXPECT_EQ(command.name(), "package-extract-tile");
    EXPECT_EQ(Command{EncoderReference{}}.name(), "encoder-reference");
    EXPECT_EQ(Command{HostRun{}}.name(), "host-run");
}

}  // namespace
}  // namespace varnel
