// Reads or writes one package in a process of its own, for tests that must
// see what the package library does to a process it starts its worker
// threads in (a test process has started them long before, and a forked copy
// of it cannot use them at all):
//
//   package-probe read FILE
//       reads the package; prints "peak_kib N", what the read added to the
//       process's peak resident memory
//   package-probe write FILE BLOBS [SIGNAL]
//       writes a package of BLOBS distinct compressible blobs of 256 KiB; with
//       SIGNAL (a number), the process sends itself that signal as soon as
//       the first blob is encoded, while the others are being compressed
//
// Both then print "result ok" or "result " and the error, and one line
// "thread main|worker MASK" per thread of the process once they have settled
// (no thread starting or changing its mask for 20 ms), MASK being the
// hexadecimal set of signals it blocks, as /proc shows it. Exit status 0, 2
// on a usage error.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ipu/base/io.hpp"
#include "ipu/base/log.hpp"
#include "ipu/package/application.hpp"

namespace {

namespace fs = std::filesystem;
using ipu::package::Application;

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string read_outcome(const fs::path& path) {
    auto file = ipu::io::InputFile::open(path);
    if (!file.ok()) return file.error().text();
    auto application = Application::read(file.take());
    return application.ok() ? "ok" : application.error().display();
}

Application compressible_blobs(int count) {
    std::mt19937 random(static_cast<unsigned>(count));
    std::vector<std::uint32_t> vocabulary(64);
    for (auto& word : vocabulary) word = random();
    Application application;
    for (int blob = 0; blob < count; ++blob) {
        ipu::package::Bytes bytes(256 * 1024);
        for (std::size_t at = 0; at < bytes.size(); at += 4) {
            const std::uint32_t word = vocabulary[random() % vocabulary.size()];
            std::memcpy(bytes.data() + at, &word, 4);
        }
        std::memcpy(bytes.data(), &blob, sizeof blob);
        const std::size_t index = application.add_blob(std::move(bytes));
        application.tiles.push_back(ipu::package::TileImage{
            .physical_tile = static_cast<std::uint32_t>(blob),
            .segments = {ipu::package::Segment{.address = 0x4c010, .memory_size = 16, .blob = index, .file_size = 16}}});
    }
    return application;
}

// Sends `signal` to the process at the first blob encoded.
void signal_at_first_blob(int signal) {
    ipu::log::Config config;
    config.filter = *ipu::log::Filter::parse("debug");
    config.sink = [signal, sent = false](std::string_view record) mutable {
        if (!sent && record.find("encoded package blob") != std::string_view::npos) {
            sent = true;
            ::kill(::getpid(), signal);
        }
    };
    ipu::log::install(std::move(config));
}

std::string write_outcome(const fs::path& path, int blobs, int signal) {
    const Application application = compressible_blobs(blobs);
    if (signal != 0) signal_at_first_blob(signal);
    auto file = ipu::io::OutputFile::create(path);
    if (!file.ok()) return file.error().text();
    auto written = application.write(file.take());
    return written.ok() ? "ok" : written.error().display();
}

// Each thread's id and blocked signals, as /proc shows them.
std::map<std::string, std::string> thread_masks() {
    std::map<std::string, std::string> masks;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("SigBlk:")) masks[task.path().filename()] = line.substr(line.find_first_not_of(" \t", 7));
        }
    }
    return masks;
}

// The threads once they have settled: workers may still be starting when the
// work is done, and a thread that is starting blocks every signal until it
// takes the mask of the thread that made it.
void print_threads() {
    auto masks = thread_masks();
    for (int tries = 0; tries < 100; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto again = thread_masks();
        if (again == masks) break;
        masks = std::move(again);
    }
    for (const auto& [thread, mask] : masks) {
        std::printf("thread %s %s\n", thread == std::to_string(::getpid()) ? "main" : "worker", mask.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string outcome;
    if (args.size() == 2 && args[0] == "read") {
        const long before = peak_kib();
        outcome = read_outcome(args[1]);
        std::printf("peak_kib %ld\n", peak_kib() - before);
    } else if ((args.size() == 3 || args.size() == 4) && args[0] == "write") {
        outcome = write_outcome(args[1], std::atoi(args[2].c_str()), args.size() == 4 ? std::atoi(args[3].c_str()) : 0);
    } else {
        std::fprintf(stderr, "usage: package-probe read FILE | write FILE BLOBS [SIGNAL]\n");
        return 2;
    }
    std::printf("result %s\n", outcome.c_str());
    print_threads();
    return 0;
}
