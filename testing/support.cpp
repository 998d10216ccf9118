/*
 * Test helpers around processes, files and logging. run_program copies this process's environment,
 * applies per-run overrides, spawns the program with pipes on stdin, stdout and stderr and every
 * signal at its default, then polls until both output pipes close before it collects the exit
 * status. run_varnel and run_varnel_sim locate binaries under binary_dir() and quiet logging
 * unless the caller chose otherwise. TempDir owns a fresh directory and removes its whole tree on
 * destruction. LogCapture installs a logger configuration for its lifetime and installs a silenced
 * one when destroyed; its records accumulate in a shared string that lines() splits.
 */
#include "varnel/testing/support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ipu/base/log.hpp"
#include "varnel/testing/sim_scenarios.hpp"

// The process environment, copied by run_program as the base of each child's environment.
extern char** environ;

namespace varnel::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so after the call the string holds the path
    // of the created directory.
    std::string pattern = (fs::temp_directory_path() / "varnel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Every filesystem error lands in ignored, so the destructor never throws, even when the tree
    // is already gone.
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        // Permissions are added before increment descends into the entry, so a directory lacking
        // read or execute can still be entered and emptied; add keeps the bits already set.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(path_, ignored);
}

RunResult run_program(const fs::path& program, const std::vector<std::string>& args, const RunOptions& options) {
    std::map<std::string, std::string> environment;
    // Entries without '=' are skipped; a later duplicate name overwrites an earlier one in the
    // map.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : options.environment) {
        // An override with a value replaces the inherited one, while nullopt removes the variable
        // from the child's environment.
        if (value) environment[name] = *value;
        else environment.erase(name);
    }
    // env_text is filled completely before any pointer into it is taken, and outlives the spawn,
    // so the char* in envp stay valid; the child sees its variables sorted by name.
    std::vector<std::string> env_text;
    for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);

    // argv[0] is the program's own path, followed by args unchanged.
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Every pipe end is close-on-exec, so the child keeps only the copies placed on descriptors 0,
    // 1 and 2, and the parent's ends never leak into it.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads stdin from the read end of in_pipe and writes stdout and stderr to the write
    // ends of the other two.
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (options.working_directory) {
        posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());
    }
    // The program starts as a shell would start it, whatever the test runner
    // left behind (a hang-up ignored under nohup, say): every signal at its
    // default action and none blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The two flags are what make the spawn apply the default-signal set and the mask; without
    // them the attributes set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno, which is why spawned goes
    // straight to strerror below.
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // On failure the parent's remaining ends are closed before throwing, so no descriptor is left
    // open.
    if (spawned != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(spawned));
    }

    RunResult result;
    std::size_t input_written = 0;
    int input_fd = in_pipe[1];
    // With no input the child's stdin is closed at once and it reads end of file; otherwise writes
    // are non-blocking so a child that is not reading cannot stall the loop while its output also
    // needs draining.
    if (options.input.empty()) {
        ::close(input_fd);
        input_fd = -1;
    } else {
        ::fcntl(input_fd, F_SETFL, O_NONBLOCK);
    }
    bool out_open = true, err_open = true;
    char buffer[65536];
    // Loops until both output pipes have reached end of file; stdin is polled for writability only
    // while input remains.
    while (out_open || err_open) {
        pollfd fds[3];
        int count = 0;
        if (out_open) fds[count++] = {out_pipe[0], POLLIN, 0};
        if (err_open) fds[count++] = {err_pipe[0], POLLIN, 0};
        if (input_fd >= 0) fds[count++] = {input_fd, POLLOUT, 0};
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (::poll(fds, count, -1) < 0) continue;
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == input_fd) {
                // A partial write advances input_written, and the next POLLOUT resumes from there;
                // a write error or the last byte closes stdin so the child sees end of file.
                ssize_t n = ::write(input_fd, options.input.data() + input_written, options.input.size() - input_written);
                if (n > 0) input_written += static_cast<std::size_t>(n);
                if (n < 0 || input_written == options.input.size()) {
                    ::close(input_fd);
                    input_fd = -1;
                }
                continue;
            }
            // Any event, including a hang-up, leads to a read; zero bytes (end of file) or an
            // error marks that stream closed, and data goes to out or err by descriptor.
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            bool is_out = fds[i].fd == out_pipe[0];
            if (n <= 0) {
                (is_out ? out_open : err_open) = false;
            } else {
                (is_out ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    // Input can still be open when the child closed its outputs before taking all of it.
    if (input_fd >= 0) ::close(input_fd);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A normal exit gives its code; death by signal gives 128 plus the signal number, as shells
    // report it. Example: a child killed by signal 9 yields 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

fs::path binary_dir() {
    // A non-empty VARNEL_BINARY_DIR in the environment wins over the directory built into the
    // tests.
    const char* dir = std::getenv("VARNEL_BINARY_DIR");
    if (dir != nullptr && *dir != '\0') return dir;
    return VARNEL_BINARY_DIR;
}

fs::path varnel_binary() { return binary_dir() / "varnel" / "varnel"; }
fs::path varnel_sim_binary() { return binary_dir() / "testing" / "varnel-sim"; }
fs::path package_probe_binary() { return binary_dir() / "testing" / "package-probe"; }

void install_standin_tools(const fs::path& sdk) {
    fs::create_directories(sdk / "bin");
    // Copies popc and pop-objdump from the build's testing folder into sdk/bin; copy_file with
    // default options throws if a tool is already there.
    for (const char* tool : {"popc", "pop-objdump"}) fs::copy_file(binary_dir() / "testing" / tool, sdk / "bin" / tool);
}

namespace {

RunOptions quiet(RunOptions options) {
    // try_emplace keeps any value the caller set, so these are only defaults: logging off, no
    // colour, and IPU_LOG_FORMAT removed from the child's environment.
    options.environment.try_emplace("VARNEL_LOG", "off");
    options.environment.try_emplace("NO_COLOR", "1");
    options.environment.try_emplace("IPU_LOG_FORMAT", std::nullopt);
    return options;
}

}  // namespace

RunResult run_varnel(const std::vector<std::string>& args, RunOptions options) {
    return run_program(varnel_binary(), args, quiet(std::move(options)));
}

RunResult run_varnel_sim(const std::string& scenario, const std::vector<std::string>& args, RunOptions options) {
    // insert_or_assign makes the scenario argument win over any value the caller put under the
    // same variable.
    options.environment.insert_or_assign(kSimScenarioVariable, scenario);
    return run_program(varnel_sim_binary(), args, quiet(std::move(options)));
}

LogCapture::LogCapture(const std::string& filter, bool json) : records_(std::make_shared<std::string>()) {
    ipu::log::Config config;
    config.format = json ? ipu::log::Format::Json : ipu::log::Format::Text;
    // An unparsable filter throws at construction rather than leaving the previous logger
    // installed.
    auto parsed = ipu::log::Filter::parse(filter);
    if (!parsed) throw std::runtime_error("bad log filter in test: " + filter);
    config.filter = std::move(*parsed);
    config.color = false;
    // The sink lambda holds its own reference to the record string, so records can be appended
    // wherever the logger keeps the sink.
    config.sink = [records = records_](std::string_view record) { records->append(record); };
    // A fixed clock gives every record the same time stamp on every run, which keeps captured text
    // comparable.
    config.clock = [] { return std::chrono::system_clock::time_point(std::chrono::microseconds(1796924648123456LL)); };
    ipu::log::install(std::move(config));
}

LogCapture::~LogCapture() {
    // Installs a configuration that filters everything off and discards records, so logging after
    // the capture is neither recorded nor printed.
    ipu::log::Config quiet;
    quiet.filter = *ipu::log::Filter::parse("off");
    quiet.sink = [](std::string_view) {};
    ipu::log::install(std::move(quiet));
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> lines;
    std::istringstream records(*records_);
    for (std::string line; std::getline(records, line);) {
        // The time stamp ends at the first blank; the level follows its padding.
        const auto level = line.find_first_not_of(' ', line.find(' '));
        lines.push_back(level == std::string::npos ? line : line.substr(level));
    }
    return lines;
}

std::string read_file(const fs::path& path) {
    // Binary mode so the content is returned byte for byte, with no line-ending translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const fs::path& path, std::span<const std::byte> bytes) {
    // The file is truncated first; the stream state is checked only after the write, so an open
    // failure and a write failure both throw here.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Views the string's characters as bytes and writes them through the span overload.
void write_file(const fs::path& path, const std::string& bytes) { write_file(path, std::as_bytes(std::span(bytes))); }

}  // namespace varnel::testing
