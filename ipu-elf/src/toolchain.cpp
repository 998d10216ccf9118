/*
 * Builds kernel objects with popc and pop-objdump into a cache keyed by content. cache_key hashes
 * a fixed tag, the target, the source bytes, the effective flags and the path, size and
 * modification time of both tools. cached_artifact turns that digest into an entry folder under
 * kernel_cache_root. compile reuses an entry whose three files exist and whose object passes
 * inspection; otherwise it runs popc, then pop-objdump extract and metadata, checks the object
 * with inspect_object, and commits the files. KernelArtifact reads its object file back in order
 * to hash it or summarise it.
 */
#include "ipu/elf/toolchain.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "ipu/base/bytes.hpp"
#include "ipu/base/io.hpp"
#include "ipu/base/log.hpp"
#include "ipu/base/text.hpp"

namespace ipu::elf {

namespace fs = std::filesystem;
using package::Sha256;

namespace {

std::string displayed(const fs::path& path) { return ipu::text::lossy(path.native()); }

// The flags as the compiler gets them and the cache key covers them: "-O2"
// first, unless the flags name an optimisation level of their own.
std::vector<std::string> compiler_flags(const std::vector<std::string>& flags) {
    // Any flag starting with "-O" counts, so "-O0" or "-Os" also suppresses the default. For
    // example, ["-g"] becomes ["-O2", "-g"], while ["-O3", "-g"] is left as it is.
    const bool own_level =
        std::any_of(flags.begin(), flags.end(), [](const std::string& flag) { return flag.starts_with("-O"); });
    std::vector<std::string> all;
    if (!own_level) all.push_back("-O2");
    all.insert(all.end(), flags.begin(), flags.end());
    return all;
}

// OpenSSL gives no system error: an unallocatable context counts as ENOMEM,
// any other refusal (such as a configuration without a SHA-256 provider) as
// ENOTSUP.
Result<Digest, ElfError> finish(Sha256& sha) {
    // A failed digest maps to ENOMEM only when the failure is flagged as out of memory; every
    // other failure maps to ENOTSUP.
    auto digest = sha.try_finish();
    if (!digest.ok()) return fail(io::IoError{digest.error().out_of_memory ? ENOMEM : ENOTSUP});
    return digest.value();
}

void feed_text(Sha256& sha, std::string_view text) {
    sha.update(text);
    // The trailing zero byte ends each field, so the pair "ab","c" and the pair "a","bc" feed
    // different byte streams and give different keys.
    sha.update(std::string_view("\0", 1));
}

// The canonical path, size and modification time of an executable: enough
// to notice that a tool was replaced, moved or rebuilt.
Result<void, ElfError> hash_tool_identity(Sha256& sha, const fs::path& path) {
    std::error_code error;
    const fs::path canonical = fs::canonical(path, error);
    // A tool that does not exist or cannot be resolved fails the whole key, so no cache entry is
    // ever named without its tools.
    if (error) return fail(io::IoError{error.value()});
    struct stat info {};
    if (::stat(canonical.c_str(), &info) != 0) return fail(io::IoError{errno});
    std::int64_t seconds = info.st_mtim.tv_sec;
    std::uint32_t nanoseconds = static_cast<std::uint32_t>(info.st_mtim.tv_nsec);
    // A modification time before the epoch is hashed as zero, because the seconds are fed as an
    // unsigned 64-bit value.
    if (seconds < 0) {
        seconds = 0;
        nanoseconds = 0;
    }
    // The canonical path is hashed, so two spellings of the same tool, for example through a
    // symlink, give the same key.
    sha.update(canonical.native());
    sha.update(bytes::little_endian(static_cast<std::uint64_t>(info.st_size)));
    sha.update(bytes::little_endian(static_cast<std::uint64_t>(seconds)));
    sha.update(bytes::little_endian(nanoseconds));
    return {};
}

Result<void, ElfError> make_directories(const fs::path& path) {
    // An empty path, such as the parent of a bare file name, needs no directory, so it succeeds
    // without touching the filesystem.
    if (path.empty()) return {};
    std::error_code error;
    fs::create_directories(path, error);
    if (error) return fail(io::IoError{error.value()});
    return {};
}

bool names_regular_file(const fs::path& path) {
    std::error_code error;
    // Filesystem errors, such as a missing path, read as false, so a missing or unreadable cache
    // file leads to a rebuild rather than a failure.
    return fs::is_regular_file(path, error);
}

}  // namespace

Result<Digest, ElfError> KernelArtifact::digest() const {
    const auto bytes = IPU_TRY(io::read_file(object));
    Sha256 sha;
    sha.update(bytes);
    return finish(sha);
}

Result<ObjectSummary, ElfError> KernelArtifact::inspect() const {
    const auto bytes = IPU_TRY(io::read_file(object));
    return inspect_object(bytes);
}

Toolchain Toolchain::from_sdk(const fs::path& sdk) {
    return Toolchain{.popc = sdk / "bin" / "popc", .pop_objdump = sdk / "bin" / "pop-objdump", .target = "ipu21"};
}

Result<Digest, ElfError> Toolchain::cache_key(const fs::path& source, const std::vector<std::string>& flags) const {
    const auto content = IPU_TRY(io::read_file(source));
    Sha256 sha;
    // A fixed tag leads the hash, so these keys differ from a digest of the same fields without
    // it.
    feed_text(sha, "varnel-kernel-cache-v1");
    feed_text(sha, target);
    sha.update(content);
    // The source ends with its own zero byte, which keeps its bytes from running into the first
    // flag.
    sha.update(std::string_view("\0", 1));
    // Hashing the effective flags gives the same key to [] and ["-O2"], because the compiler
    // receives the same arguments in both cases.
    for (const auto& flag : compiler_flags(flags)) feed_text(sha, flag);
    // Rebuilding, replacing or moving either tool changes the key even when the source and flags
    // are unchanged, so a stale entry is never reused.
    IPU_TRY(hash_tool_identity(sha, popc));
    IPU_TRY(hash_tool_identity(sha, pop_objdump));
    return finish(sha);
}

Result<KernelArtifact, ElfError> Toolchain::cached_artifact(const fs::path& source,
                                                            const std::vector<std::string>& flags) const {
    const Digest key = IPU_TRY(cache_key(source, flags));
    const fs::path entry = kernel_cache_root() / package::hex_digest(key);
    return KernelArtifact{.gp = entry / "kernel.gp", .object = entry / "kernel.o", .metadata = entry / "kernel.json"};
}

Result<KernelArtifact, ElfError> Toolchain::compile(const fs::path& source, const fs::path& output_dir,
                                                    std::string_view name,
                                                    const std::vector<std::string>& flags) const {
    KernelArtifact artifact = IPU_TRY(cached_artifact(source, flags));
    // An entry is reused only when all three files are regular files and the object still passes
    // inspection. A partial or damaged entry falls through to a rebuild in the same folder.
    if (names_regular_file(artifact.object) && names_regular_file(artifact.metadata) &&
        names_regular_file(artifact.gp) &&
        artifact.inspect().ok()) {
        IPU_DEBUG("using cached kernel artifact", ipu::log::formatted("source", displayed(source)),
                  ipu::log::formatted("name", std::string(name)));
        return artifact;
    }
    IPU_INFO("compiling kernel", ipu::log::formatted("source", displayed(source)),
             ipu::log::formatted("name", std::string(name)), ipu::log::formatted("target", target));

    IPU_TRY(make_directories(output_dir));
    // The entry folder is created here; output_dir is created as well, although the artifact files
    // are written under the entry folder.
    IPU_TRY(make_directories(artifact.gp.parent_path()));

    std::vector<std::string> arguments{"--target", target};
    for (auto& flag : compiler_flags(flags)) arguments.push_back(std::move(flag));
    // Each tool writes under a private name in the entry folder; a file takes
    // its final name only once its tool has succeeded, so an interrupted
    // build never leaves a file that looks finished.
    auto gp = IPU_TRY(io::OutputFile::create(artifact.gp));
    // popc reads the source and writes to the private path of the .gp file, not to its final name.
    arguments.insert(arguments.end(), {source.string(), "-o", gp.path().string()});
    IPU_TRY(run({.program = popc, .arguments = arguments}, "popc"));
    // The .gp file is committed before pop-objdump runs, because both pop-objdump commands below
    // read it by its final name, artifact.gp.
    IPU_TRY(gp.commit());

    auto object = IPU_TRY(io::OutputFile::create(artifact.object));
    // The tool's standard output is sent straight into the private object file, so nothing is
    // buffered in memory.
    IPU_TRY(run({.program = pop_objdump,
                 .arguments = {"extract", target, artifact.gp.string()},
                 .standard_output = object.descriptor()},
                "pop-objdump extract"));

    auto metadata = IPU_TRY(io::OutputFile::create(artifact.metadata));
    IPU_TRY(run({.program = pop_objdump,
                 .arguments = {"metadata", target, artifact.gp.string()},
                 .standard_output = metadata.descriptor()},
                "pop-objdump metadata"));

    const auto bytes = IPU_TRY(io::read_file(object.path()));
    // The extracted object is checked while it is still private. If the check fails, neither
    // metadata nor object is committed, and the next call rebuilds the entry.
    IPU_TRY(inspect_object(bytes));
    // The object goes last: an entry counts as built only once it is there.
    IPU_TRY(metadata.commit());
    IPU_TRY(object.commit());

    IPU_INFO("kernel artifact created", ipu::log::formatted("object", displayed(artifact.object)),
             ipu::log::formatted("metadata", displayed(artifact.metadata)));
    return artifact;
}

fs::path kernel_cache_root() {
    // Lookup order: IPU_KERNEL_CACHE as given, then XDG_CACHE_HOME/varnel/kernels, then
    // HOME/.cache/varnel/kernels, and finally varnel-kernels under TMPDIR, or under /tmp when
    // TMPDIR is unset.
    if (const char* root = std::getenv("IPU_KERNEL_CACHE")) return fs::path(root);
    if (const char* cache = std::getenv("XDG_CACHE_HOME")) return fs::path(cache) / "varnel/kernels";
    if (const char* home = std::getenv("HOME")) return fs::path(home) / ".cache/varnel/kernels";
    const char* temporary = std::getenv("TMPDIR");
    return fs::path(temporary != nullptr ? temporary : "/tmp") / "varnel-kernels";
}

}  // namespace ipu::elf
