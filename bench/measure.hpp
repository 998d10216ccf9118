#pragma once
// What the benchmarks that time their own rounds share: the time since a
// start, the median over the rounds, the machine's load to print beside the
// figures, and a case run in a process of its own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The middle value, or the mean of the two middle ones: one round slowed by
// the shared machine does not move it.
inline double median(std::vector<double> values) {
    std::ranges::sort(values);
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The load average over 1, 5 and 15 minutes as the kernel shows it, or
// "unknown".
inline std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(file >> one >> five >> fifteen)) return "unknown";
    return one + " " + five + " " + fifteen;
}

// A case's figures by name.
using Results = std::map<std::string, double>;

// Runs `work` in a forked child, so that its peak resident memory is its
// own: its results, and that peak as "peak_mib".
inline Results in_child(const std::function<Results()>& work) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe");
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        int status = 0;
        std::string text;
        try {
            for (const auto& [name, value] : work()) text += fmt::format("{} {:.9f}\n", name, value);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "benchmark case: %s\n", error.what());
            status = 1;
        }
        if (::write(pipe_ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) status = 1;
        ::_exit(status);
    }
    ::close(pipe_ends[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("a benchmark child failed");
    Results results;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        const std::size_t blank = line.find(' ');
        results[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
        at = end + 1;
    }
    results["peak_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return results;
}

}  // namespace bench
