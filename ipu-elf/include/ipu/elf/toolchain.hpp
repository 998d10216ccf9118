#pragma once
// The vendor kernel toolchain behind the content-addressed kernel cache.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/base/result.hpp"
#include "ipu/elf/error.hpp"
#include "ipu/elf/summary.hpp"
#include "ipu/package/digest.hpp"

namespace ipu::elf {

using Digest = package::Digest;

// The three files of one kernel-cache entry.
struct KernelArtifact {
    std::filesystem::path gp;        // "kernel.gp", written by popc
    std::filesystem::path object;    // "kernel.o", extracted by pop-objdump
    std::filesystem::path metadata;  // "kernel.json", dumped by pop-objdump

    Result<Digest, ElfError> digest() const;
    Result<ObjectSummary, ElfError> inspect() const;
};

struct Toolchain {
    std::filesystem::path popc;
    std::filesystem::path pop_objdump;
    std::string target;

    // The tools in the SDK's "bin" folder, target "ipu21"; checks nothing.
    static Toolchain from_sdk(const std::filesystem::path& sdk);

    // The artifact of the cache entry for `source` and `flags`, built with
    // the tools unless a valid entry is already there. `name` only labels
    // the log records.
    Result<KernelArtifact, ElfError> compile(const std::filesystem::path& source,
                                             const std::filesystem::path& output_dir, std::string_view name,
                                             const std::vector<std::string>& flags) const;

    // The entry's paths; reads the source and the tools' metadata only.
    Result<KernelArtifact, ElfError> cached_artifact(const std::filesystem::path& source,
                                                     const std::vector<std::string>& flags) const;

    // The cache key: a SHA-256 over the target, the source bytes, the flags
    // (with the implied "-O2") and the identities of both tools.
    Result<Digest, ElfError> cache_key(const std::filesystem::path& source,
                                       const std::vector<std::string>& flags) const;
};

// IPU_KERNEL_CACHE, else $XDG_CACHE_HOME/varnel/kernels, else
// $HOME/.cache/varnel/kernels, else the temporary folder's varnel-kernels.
std::filesystem::path kernel_cache_root();

// A child process: the program, its arguments (without the program name)
// and, when given, the descriptor its standard output goes to.
struct ChildCommand {
    std::filesystem::path program;
    std::vector<std::string> arguments{};
    std::optional<int> standard_output{};
};

// Starts the command and waits for it; a start or wait failure is an I/O
// error, any end but exit status 0 "{name} exited with {status}".
Result<void, ElfError> run(const ChildCommand& command, std::string_view name);

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)" when
// a core was dumped, for a wait status.
std::string describe_exit(int wait_status);

}  // namespace ipu::elf
