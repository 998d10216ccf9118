#pragma once
// Shared by the stand-ins for the vendor tools `popc` and `pop-objdump`.
//
// The test steers them through the environment:
//   VARNEL_STANDIN_LOG     a file that gets one JSON array per invocation:
//                          the tool's name and its arguments
//   VARNEL_STANDIN_FAIL    "popc", "extract" or "metadata": that step writes
//                          part of its output, then exits with
//                          VARNEL_STANDIN_STATUS (default 1)
//   VARNEL_STANDIN_SIGNAL  "step:number": that step writes part of its
//                          output, then kills itself with the signal
//   VARNEL_STANDIN_OBJECT  "garbage" or "x86": the kernel holds bytes that
//                          are not an ELF object, or an x86-64 ELF32 object
//   VARNEL_STANDIN_SAY     popc prints this line on its standard output
//
// The "kernel.gp" they exchange is "POPC-GP 1", the target, the flags as a
// JSON array, the source path and the object's size on lines of their own,
// followed by the object's bytes.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace standin {

inline std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? "" : value;
}

inline void log_invocation(const std::string& tool, int argc, char** argv) {
    const std::string path = environment("VARNEL_STANDIN_LOG");
    if (path.empty()) return;
    nlohmann::json line = nlohmann::json::array({tool});
    for (int i = 1; i < argc; ++i) line.push_back(argv[i]);
    std::ofstream(path, std::ios::app) << line.dump() << '\n';
}

// Ends the process the way the test asked for `step`, if it asked.
inline void maybe_fail(const std::string& step, const std::function<void()>& write_partial) {
    const std::string signal = environment("VARNEL_STANDIN_SIGNAL");
    if (signal.starts_with(step + ":")) {
        write_partial();
        std::fflush(stdout);
        ::kill(::getpid(), std::stoi(signal.substr(step.size() + 1)));
        ::pause();
    }
    if (environment("VARNEL_STANDIN_FAIL") == step) {
        write_partial();
        std::fprintf(stderr, "%s: failing as asked\n", step.c_str());
        const std::string status = environment("VARNEL_STANDIN_STATUS");
        std::exit(status.empty() ? 1 : std::stoi(status));
    }
}

[[noreturn]] inline void usage(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::exit(2);
}

}  // namespace standin
