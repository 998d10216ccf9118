#pragma once
// Shared test support: temporary folders and running the program's
// executables with captured output.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace varnel::testing {

// A fresh folder under the temporary directory, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct RunResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

struct RunOptions {
    // Variables to set (a value) or remove (nothing) on top of the test's own
    // environment.
    std::map<std::string, std::optional<std::string>> environment;
    std::optional<std::filesystem::path> working_directory;
    std::string input;  // standard input
};

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// The built executables: in the build tree the test support was built in,
// or under VARNEL_BINARY_DIR where that is set.
std::filesystem::path binary_dir();
std::filesystem::path varnel_binary();
std::filesystem::path varnel_sim_binary();
// The package library in a process of its own (testing/tools/package_probe.cpp).
std::filesystem::path package_probe_binary();
// Gives `sdk` a "bin" folder holding copies of the stand-in vendor tools
// popc and pop-objdump, as an SDK installation would.
void install_standin_tools(const std::filesystem::path& sdk);

// Runs `varnel` with a quiet, colourless, fixed-format logger unless the
// options say otherwise: VARNEL_LOG defaults to "off".
RunResult run_varnel(const std::vector<std::string>& args, RunOptions options = {});
// The same for `varnel-sim`, the front end over the simulated device, set
// up as the named scenario (see sim_scenarios.hpp).
RunResult run_varnel_sim(const std::string& scenario, const std::vector<std::string>& args, RunOptions options = {});

// Captures the records of the process-wide logger for its lifetime (plain
// text, no colour, fixed clock), then switches logging off again, also when
// the test fails early.
class LogCapture {
public:
    explicit LogCapture(const std::string& filter = "trace", bool json = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    const std::string& text() const { return *records_; }
    // The plain-text records without their time stamps, one per line, e.g.
    // "INFO compiling graph operations=1".
    std::vector<std::string> lines() const;

private:
    std::shared_ptr<std::string> records_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);
void write_file(const std::filesystem::path& path, std::span<const std::byte> bytes);

}  // namespace varnel::testing
