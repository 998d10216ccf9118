// The process frame, run end to end through the built binary.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "varnel/testing/support.hpp"

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using varnel::testing::run_program;
using varnel::testing::run_varnel;
using varnel::testing::RunOptions;

// A command that fails whichever way the package arms are built: the file
// does not exist.
const std::vector<std::string> kFailingCommand = {"package-inspect", "/nonexistent/varnel.pkg"};

// Builds the environment for one run. The tests pass std::nullopt for a variable they treat as
// unset. NO_COLOR defaults to "1" so that text lines carry no escape codes.
RunOptions logging(std::optional<std::string> filter, std::optional<std::string> format = std::nullopt,
                   std::optional<std::string> no_color = "1") {
    RunOptions options;
    options.environment["VARNEL_LOG"] = std::move(filter);
    options.environment["IPU_LOG_FORMAT"] = std::move(format);
    options.environment["NO_COLOR"] = std::move(no_color);
    return options;
}

// Splits on '\n' without keeping an empty last piece. For example, "a\nb\n" gives {"a", "b"}. Text
// without a final newline keeps its tail, and empty text gives no lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

TEST(Entry, HelpVersionAndBareCallWriteNoLogLines) {
    // Even with a trace filter, help and version print no log lines.
    auto help = run_varnel({"--help"}, logging("trace"));
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, StartsWith("Independent IPU compiler and runtime\n"));
    EXPECT_EQ(help.err, "");

    auto version = run_varnel({"--version"}, logging("trace"));
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "varnel 0.1.0\n");

    auto host_help = run_varnel({"help", "host-run"}, logging("trace"));
    EXPECT_EQ(host_help.status, 0);
    EXPECT_THAT(host_help.out, StartsWith("Usage: varnel host-run"));

    // A bare call exits with status 2 and prints the help on stderr, not stdout.
    auto bare = run_varnel({}, logging("trace"));
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    EXPECT_THAT(bare.err, StartsWith("Independent IPU compiler and runtime\n"));

    auto usage = run_varnel({"encoder-plan"}, logging("trace"));
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_THAT(usage.err, StartsWith("error: the following required arguments were not provided:"));
}

TEST(Entry, FailedCommandWritesTheErrorAndNoCompletion) {
    // With the filter unset, INFO lines still appear. The log goes to stdout and the error to
    // stderr, and only the start line is logged.
    auto run = run_varnel(kFailingCommand, logging(std::nullopt));
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, StartsWith("Error: "));
    auto out = lines(run.out);
    ASSERT_EQ(out.size(), 1u) << run.out;
    EXPECT_THAT(out[0], testing::EndsWith("  INFO command{command=\"package-inspect\"}: starting command"));
    EXPECT_THAT(run.out, testing::Not(HasSubstr("command completed")));
}

TEST(Entry, SuccessfulCommandFramesItsReportWithRecords) {
    // The command's own report lines appear between the start and completion records on stdout.
    auto run = run_varnel({"exchange-plan", "0", "1", "1"}, logging(std::nullopt));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    auto out = lines(run.out);
    ASSERT_EQ(out.size(), 4u) << run.out;
    EXPECT_THAT(out[0], testing::EndsWith("  INFO command{command=\"exchange-plan\"}: starting command"));
    EXPECT_THAT(out[1], StartsWith("sender 0: "));
    EXPECT_THAT(out[2], StartsWith("receiver 1: "));
    EXPECT_THAT(out[3], testing::EndsWith("  INFO command{command=\"exchange-plan\"}: command completed"));
}

TEST(Entry, TextLineShape) {
    auto run = run_varnel(kFailingCommand, logging("info"));
    // The timestamp is in UTC with six fractional digits, and two spaces come before the level.
    const std::regex shape(
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO command\{command="package-inspect"\}: starting command$)");
    EXPECT_TRUE(std::regex_match(lines(run.out).at(0), shape)) << run.out;
}

TEST(Entry, LogFormatSelection) {
    struct Case {
        std::optional<std::string> format;
        bool json;
    };
    // Only the exact lowercase "json" selects JSON. A different case, a trailing space, an empty
    // value or an unset variable all give text.
    const Case cases[] = {{"json", true}, {"JSON", false}, {"json ", false}, {"", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        auto run = run_varnel(kFailingCommand, logging("info", c.format));
        auto first = lines(run.out).at(0);
        if (!c.json) {
            EXPECT_THAT(first, HasSubstr("INFO command{command=\"package-inspect\"}: starting command"));
            continue;
        }
        // ordered_json keeps the keys in the order they were written, so the key order of the
        // record is checked too.
        auto record = nlohmann::ordered_json::parse(first);
        std::vector<std::string> keys;
        for (const auto& item : record.items()) keys.push_back(item.key());
        EXPECT_THAT(keys, testing::ElementsAre("timestamp", "level", "fields", "span", "spans"));
        EXPECT_EQ(record["level"], "INFO");
        EXPECT_EQ(record["fields"].dump(), R"({"message":"starting command"})");
        EXPECT_EQ(record["span"].dump(), R"({"command":"package-inspect","name":"command"})");
        EXPECT_EQ(record["spans"].dump(), R"([{"command":"package-inspect","name":"command"}])");
    }
}

TEST(Entry, FilterVariable) {
    struct Case {
        std::optional<std::string> filter;
        bool info_lines;
    };
    // An unset or unparsable filter, or "info" with an extra directive, keeps the INFO lines. An
    // empty filter or "error" hides them, while "debug" includes them.
    const Case cases[] = {
        {std::nullopt, true}, {"nonsense level", true}, {"info,ipu_driver=loud", true},
        {"", false},          {"error", false},         {"debug", true},
    };
    for (const auto& c : cases) {
        auto run = run_varnel(kFailingCommand, logging(c.filter));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out.find("starting command") != std::string::npos, c.info_lines)
            << (c.filter ? *c.filter : "<unset>") << ": " << run.out;
        if (!c.info_lines) {
            // When INFO is filtered out, stdout is entirely empty for this failing command.
            EXPECT_EQ(run.out, "");
        }
    }
}

TEST(Entry, ColourUnlessNoColorIsNonEmpty) {
    // Colour stays on when NO_COLOR is unset or empty. Any non-empty value removes every escape
    // sequence.
    auto coloured = run_varnel(kFailingCommand, logging("info", std::nullopt, std::nullopt));
    EXPECT_THAT(coloured.out, HasSubstr("\x1b[32m INFO\x1b[0m"));
    auto empty = run_varnel(kFailingCommand, logging("info", std::nullopt, ""));
    EXPECT_THAT(empty.out, HasSubstr("\x1b[2m"));
    auto plain = run_varnel(kFailingCommand, logging("info", std::nullopt, "yes"));
    EXPECT_THAT(plain.out, testing::Not(HasSubstr("\x1b[")));
}

TEST(Entry, StandardOutputFailuresAndClosedDescriptors) {
    const std::string varnel = varnel::testing::varnel_binary().string();
    // Writes to /dev/full fail with "no space left". The shell passes the binary as $0, so exec
    // runs it with stdout redirected there.
    auto full = run_program("/bin/sh", {"-c", "exec \"$0\" --version > /dev/full", varnel});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "Error: failed to write to standard output: No space left on device (os error 28)\n");

    // A closed stdout is reopened on /dev/null rather than letting the first
    // opened file become descriptor 1.
    auto closed = run_program("/bin/sh", {"-c", "exec \"$0\" --version >&-", varnel});
    EXPECT_EQ(closed.status, 0);
    EXPECT_EQ(closed.err, "");
}

}  // namespace
