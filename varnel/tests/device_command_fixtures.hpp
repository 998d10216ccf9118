#pragma once
// End-to-end runs of the device commands through varnel-sim: a folder with
// the package, the bootloader and the configuration image, and one run's
// report lines and log records, the device's traffic and faults.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ipu/package/application.hpp"
#include "varnel/testing/device_fixtures.hpp"
#include "varnel/testing/legacy_image.hpp"
#include "varnel/testing/sim_scenarios.hpp"
#include "varnel/testing/support.hpp"

namespace varnel::test {

using ipu::package::Application;
using Lines = std::vector<std::string>;

// A 64-tile application with one entry point and, on tile 9, the
// completion word of a diagnostic run.
inline Application device_application(std::uint32_t external_syncs = 8, std::size_t tiles = 64) {
    Application application = varnel::testing::loadable_application({.count = tiles});
    application.entry_points.push_back({.name = "main", .command = 1, .external_syncs = external_syncs});
    application.outputs.push_back({.name = "completion", .dtype = "u32", .shape = {1},
                                   .slices = {{.tile = 9, .tile_address = 0x4c100, .file_offset = 0, .size = 4}}});
    return application;
}

struct DeviceRun {
    varnel::testing::RunResult result;
    // Standard output: report lines as printed, log records as "LEVEL
    // message fields" (time stamp and span left out).
    Lines out;
    // The device's traffic, one line per platform call.
    Lines trace;
    std::string faults;

    // The traffic after the last line equal to `marker` (all of it when
    // none is), without sleeps, and with a register read again and again
    // while polling kept once: the steps, whatever the device's timing.
    Lines steps_after(const std::string& marker) const {
        const auto last = std::find(trace.rbegin(), trace.rend(), marker);
        Lines steps;
        for (auto line = last == trace.rend() ? trace.begin() : last.base(); line != trace.end(); ++line) {
            if (line->starts_with("sleep ")) continue;
            if (line->starts_with("read ") && !steps.empty() && steps.back() == *line) continue;
            steps.push_back(*line);
        }
        return steps;
    }
    // What follows the load: the steps after the loader unmapped its
    // transport buffer.
    Lines after_load() const { return steps_after("unmap anonymous length=42213376"); }
    bool opened_device() const { return !trace.empty(); }
};

// The records of the front end at debug level and the driver's warnings.
inline constexpr const char* kFrontEndRecords = "varnel=debug,ipu_driver=warn";

class DeviceCommandTest : public ::testing::Test {
protected:
    DeviceCommandTest() {
        varnel::testing::write_file(bootloader_, varnel::testing::bootloader_elf());
        varnel::testing::write_file(configuration_, varnel::testing::configuration_image({{0x2004, 1}}));
    }

    std::string write_package(const Application& application, const std::string& name = "app.pkg") {
        const auto path = dir_ / name;
        varnel::testing::write_file(path, application.encode().value());
        return path.string();
    }

    // The command's positional files: PACKAGE, BOOTLOADER, CONFIGURATION.
    std::vector<std::string> files(const std::string& package) const {
        return {package, bootloader_.string(), configuration_.string()};
    }

    // COMMAND, the positional files of `package`, then `rest`.
    std::vector<std::string> command_line(const std::string& command, const std::string& package,
                                          const std::vector<std::string>& rest = {}) const {
        std::vector<std::string> args{command};
        for (auto& file : files(package)) args.push_back(std::move(file));
        args.insert(args.end(), rest.begin(), rest.end());
        return args;
    }

    // Runs varnel-sim set up as `scenario`; every run must keep the
    // host-memory rules, whatever the command's outcome.
    DeviceRun run(const std::string& scenario, const std::vector<std::string>& args,
                  varnel::testing::RunOptions options = {}) {
        const auto trace = dir_ / "trace";
        const auto faults = dir_ / "faults";
        std::filesystem::remove(trace);
        options.environment[varnel::testing::kSimTraceVariable] = trace.string();
        options.environment[varnel::testing::kSimFaultsVariable] = faults.string();
        options.environment.try_emplace("VARNEL_LOG", kFrontEndRecords);
        DeviceRun run;
        run.result = varnel::testing::run_varnel_sim(scenario, args, options);
        EXPECT_NE(run.result.status, varnel::testing::kSimViolationStatus) << run.result.err;
        EXPECT_EQ(run.result.err.find("varnel-sim:"), std::string::npos) << run.result.err;
        run.out = records(run.result.out);
        run.trace = split(varnel::testing::read_file(trace));
        run.faults = varnel::testing::read_file(faults);
        return run;
    }

    static Lines split(const std::string& text) {
        Lines lines;
        std::istringstream stream(text);
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
        return lines;
    }

    static Lines records(const std::string& out) {
        static const std::regex record(R"(^\d{4}-\d\d-\d\dT[0-9:.]+Z +([A-Z]+) command\{command="[a-z-]+"\}: (.*)$)");
        Lines lines;
        for (auto& line : split(out)) {
            std::smatch match;
            lines.push_back(std::regex_match(line, match, record) ? match[1].str() + " " + match[2].str() : line);
        }
        return lines;
    }

    varnel::testing::TempDir dir_;
    const std::filesystem::path bootloader_ = dir_ / "bootloader.elf";
    const std::filesystem::path configuration_ = dir_ / "device.ipucfg";
};

// Standard error of a failed command with one message and no cause, or
// with the system error as its one cause (a failed system call).
inline std::string failure(const std::string& message) { return "Error: " + message + "\n"; }
inline std::string failure(const std::string& message, const std::string& cause) {
    return "Error: " + message + "\n\nCaused by:\n    " + cause + "\n";
}
inline std::string io_failure(const std::string& text) {
    return failure(text, text.substr(text.find(": ") + 2));
}

}  // namespace varnel::test
