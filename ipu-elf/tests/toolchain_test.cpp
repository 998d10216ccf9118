// The vendor toolchain behind the kernel cache, run with the stand-in tools.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "ipu/elf/toolchain.hpp"
#include "varnel/testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using ipu::elf::ElfError;
using ipu::elf::KernelArtifact;
using ipu::elf::Toolchain;
using varnel::testing::TempDir;

// Environment variables the tests use to steer the installed tools. They are cleared in both SetUp
// and TearDown, so a value one test sets cannot reach the next test.
const char* const kSteering[] = {"VARNEL_STANDIN_FAIL", "VARNEL_STANDIN_STATUS", "VARNEL_STANDIN_SIGNAL",
                                 "VARNEL_STANDIN_OBJECT", "VARNEL_STANDIN_SAY"};

// Each test gets a fresh TempDir holding the SDK, the cache root, the tool log, the kernel source
// and the output folder. IPU_KERNEL_CACHE points at that cache, so compile and cache_key never
// touch a shared cache.
class ToolchainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tools are installed first, so the paths that from_sdk names exist by the time any
        // test runs them.
        varnel::testing::install_standin_tools(sdk);
        toolchain = Toolchain::from_sdk(sdk);
        ::setenv("IPU_KERNEL_CACHE", cache.c_str(), 1);
        ::setenv("VARNEL_STANDIN_LOG", log.c_str(), 1);
        for (const char* name : kSteering) ::unsetenv(name);
        // The source defines main, declares helper as extern and carries relocations of types 6
        // and 9. BuildsAndThenReusesTheEntry reads exactly these back through inspect().
        varnel::testing::write_file(source, "function main\nextern helper\nreloc 6 helper\nreloc 9 main\n");
    }
    void TearDown() override {
        for (const char* name : kSteering) ::unsetenv(name);
        ::unsetenv("VARNEL_STANDIN_LOG");
        ::unsetenv("IPU_KERNEL_CACHE");
    }

    // Every tool invocation so far: the tool's name and its arguments.
    std::vector<std::vector<std::string>> invocations() const {
        // Each log line is one JSON array of strings: the tool name, then its arguments. If the
        // log does not exist, the stream fails, getline stops at once and the result is empty.
        std::vector<std::vector<std::string>> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    ipu::Result<KernelArtifact, ElfError> compile(const std::vector<std::string>& flags = {}) {
        // Output goes to `out`, which starts out missing. Tests check that compile creates it but
        // leaves it empty, because the artifact lives in the cache entry.
        return toolchain.compile(source, out, "kernel", flags);
    }

    // On failure this records a non-fatal test failure and returns a value-initialized Digest, so
    // the caller's comparison still runs and reports.
    ipu::elf::Digest key(const std::vector<std::string>& flags = {}) {
        auto result = toolchain.cache_key(source, flags);
        EXPECT_TRUE(result.ok()) << result.error().display();
        return result.ok() ? result.value() : ipu::elf::Digest{};
    }

    static std::set<std::string> files(const fs::path& folder) {
        std::set<std::string> names;
        // Lists only one folder level, without recursion. This is enough to prove exactly which
        // files a cache entry holds, including leftover temporary names.
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }

    TempDir dir;
    fs::path sdk = dir / "sdk";
    fs::path cache = dir / "cache";
    fs::path log = dir / "tools.log";
    fs::path source = dir / "kernel.src";
    // Two levels deep, so a passing build also shows that compile creates missing parent folders.
    fs::path out = dir / "out" / "nested";
    Toolchain toolchain;
};

TEST_F(ToolchainTest, FromSdkNamesTheTools) {
    EXPECT_EQ(toolchain.popc, sdk / "bin" / "popc");
    EXPECT_EQ(toolchain.pop_objdump, sdk / "bin" / "pop-objdump");
    // Without an explicit target, from_sdk uses "ipu21", and both tools sit under sdk/bin.
    EXPECT_EQ(toolchain.target, "ipu21");
}

// Rebuilds the tool part of the cache key: the canonical path bytes, then st_size as 8
// little-endian bytes, mtime seconds as 8 and nanoseconds as 4. For example, a size of 300 (0x12C)
// appends 2C 01 00 00 00 00 00 00. Canonicalizing makes a symbolic link hash like its target.
std::string identity(const fs::path& tool) {
    const fs::path canonical = fs::canonical(tool);
    struct stat info {};
    EXPECT_EQ(::stat(canonical.c_str(), &info), 0);
    std::string bytes = canonical.native();
    auto append = [&](std::uint64_t value, int size) {
        // Shifting by 8*i emits the low byte first. Nanoseconds stay below 1e9, so the 4-byte
        // field loses nothing.
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
    };
    append(static_cast<std::uint64_t>(info.st_size), 8);
    append(static_cast<std::uint64_t>(info.st_mtim.tv_sec), 8);
    append(static_cast<std::uint64_t>(info.st_mtim.tv_nsec), 4);
    return bytes;
}

ipu::elf::Digest sha256(const std::string& bytes) {
    ipu::elf::Digest digest{};
    // One-shot SHA-256 writes its 32-byte result straight into the Digest. The size out-parameter
    // and the engine are both left null.
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
    return digest;
}

TEST_F(ToolchainTest, CacheKeyBytes) {
    using namespace std::string_literals;
    const std::string tools = identity(toolchain.popc) + identity(toolchain.pop_objdump);
    // The key hashes, in this order: a version tag, the target, the source bytes (each
    // NUL-terminated), then every flag NUL-terminated, then both tool identities. The `s` suffix
    // keeps the embedded NULs, where a plain literal would end at the first one.
    const std::string head = "varnel-kernel-cache-v1\0ipu21\0"s + varnel::testing::read_file(source) + '\0';
    // With no -O flag, "-O2" is hashed as if given. An explicit level replaces it, and other flags
    // follow after the implied one.
    EXPECT_EQ(key(), sha256(head + "-O2\0"s + tools));
    EXPECT_EQ(key({"-O0"}), sha256(head + "-O0\0"s + tools));
    EXPECT_EQ(key({"-g"}), sha256(head + "-O2\0-g\0"s + tools));

    // Only paths are computed here, so this succeeds before any build. The entry folder is named
    // by the key in lowercase hex, two digits per byte, and holds kernel.gp, kernel.o and
    // kernel.json.
    auto artifact = toolchain.cached_artifact(source, {});
    ASSERT_TRUE(artifact.ok());
    std::string hex;
    for (auto byte : key()) hex += fmt::format("{:02x}", byte);
    EXPECT_EQ(artifact->gp, cache / hex / "kernel.gp");
    EXPECT_EQ(artifact->object, cache / hex / "kernel.o");
    EXPECT_EQ(artifact->metadata, cache / hex / "kernel.json");
}

TEST_F(ToolchainTest, CacheKeyFollowsItsInputs) {
    const auto base = key();
    EXPECT_EQ(key({"-O2"}), base);
    // Spelling out the default changes nothing, but flag order does: the flags are hashed as a
    // sequence, not as a set.
    EXPECT_EQ(key({"-O2", "-g"}), key({"-g"}));
    EXPECT_NE(key({"-g", "-DX"}), key({"-DX", "-g"}));
    EXPECT_NE(key({"-O3"}), base);
    // Flags that do not begin with "-O" leave the implied "-O2" in place.
    for (const char* flag : {"-fno-O", "--O2", "-o"}) EXPECT_EQ(key({flag}), key({"-O2", flag})) << flag;
    // The test is the "-O" prefix, so "--O2", "-fno-O" and "-o" keep the implied level, while a
    // bare "-O" replaces it.
    EXPECT_NE(key({"-O"}), base);  // "-O" alone names a level: no implied "-O2"

    // A copy that differs only in target shows that the target is part of the key.
    Toolchain other_target = toolchain;
    other_target.target = "ipu2";
    EXPECT_NE(other_target.cache_key(source, {}).value(), base);

    varnel::testing::write_file(source, "function main\n");
    EXPECT_NE(key(), base);
}

TEST_F(ToolchainTest, CacheKeyFollowsTheTools) {
    const auto base = key();
    // The same file through a symbolic link keeps its identity.
    fs::create_directories(dir / "links");
    // The link canonicalizes to the same file, giving the same identity bytes and therefore the
    // same key.
    fs::create_symlink(toolchain.popc, dir / "links" / "popc");
    Toolchain linked = toolchain;
    linked.popc = dir / "links" / "popc";
    EXPECT_EQ(linked.cache_key(source, {}).value(), base);

    // A copy elsewhere is another tool.
    fs::copy_file(toolchain.popc, dir / "links" / "popc-copy", fs::copy_options::copy_symlinks);
    linked.popc = dir / "links" / "popc-copy";
    EXPECT_NE(linked.cache_key(source, {}).value(), base);

    const auto time = fs::last_write_time(toolchain.pop_objdump);
    // A 1000 ns shift only changes tv_nsec, which is enough to change the key.
    fs::last_write_time(toolchain.pop_objdump, time + std::chrono::nanoseconds(1000));
    const auto touched = key();
    EXPECT_NE(touched, base);
    // Appending a byte also rewrites mtime, so the same timestamp is restored afterwards; the key
    // still moves, which shows st_size alone is enough.
    std::ofstream(toolchain.pop_objdump, std::ios::app) << '\0';
    fs::last_write_time(toolchain.pop_objdump, time + std::chrono::nanoseconds(1000));
    EXPECT_NE(key(), touched);
}

TEST_F(ToolchainTest, BuildsAndThenReusesTheEntry) {
    auto built = compile();
    ASSERT_TRUE(built.ok()) << built.error().display();
    const auto calls = invocations();
    // Three runs: popc to a private name, then pop-objdump extract and pop-objdump metadata. Both
    // of the latter see the final kernel.gp, so popc's output has been moved there before they
    // start.
    ASSERT_EQ(calls.size(), 3u);
    // popc writes under a private name in the entry; the tools never see
    // the final object name before it is complete.
    ASSERT_EQ(calls[0].size(), 7u);
    EXPECT_EQ(std::vector<std::string>(calls[0].begin(), calls[0].begin() + 6),
              (std::vector<std::string>{"popc", "--target", "ipu21", "-O2", source.string(), "-o"}));
    // The argument after "-o" is the private output path, with seven arguments in all.
    const fs::path popc_output = calls[0][6];
    EXPECT_EQ(popc_output.parent_path(), built->gp.parent_path());
    EXPECT_NE(popc_output, built->gp);
    EXPECT_EQ(popc_output.extension(), ".gp");
    EXPECT_TRUE(popc_output.filename().string().starts_with(".kernel.")) << popc_output;
    EXPECT_EQ(calls[1], (std::vector<std::string>{"pop-objdump", "extract", "ipu21", built->gp.string()}));
    EXPECT_EQ(calls[2], (std::vector<std::string>{"pop-objdump", "metadata", "ipu21", built->gp.string()}));
    // Exactly the three final files remain, so the private popc output did not survive the move.
    EXPECT_EQ(files(built->gp.parent_path()), (std::set<std::string>{"kernel.gp", "kernel.json", "kernel.o"}));
    EXPECT_TRUE(fs::is_directory(out));
    EXPECT_TRUE(fs::is_empty(out));

    auto summary = built->inspect();
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->defined_symbols, std::vector<std::string>{"main"});
    EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{6, 9}));

    // A second build reads the inputs only: no tool, no folder.
    fs::remove_all(dir / "out");
    auto again = compile();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->object, built->object);
    EXPECT_EQ(invocations().size(), 3u);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(ToolchainTest, LogsNamesAsFormattedValues) {
    std::string records;
    {
        // Captures at debug level across two compiles: the first logs a build, the second a cache
        // hit.
        varnel::testing::LogCapture capture("debug");
        ASSERT_TRUE(compile().ok());
        ASSERT_TRUE(compile().ok());
        records = capture.text();
    }
    const auto compiling = records.find("compiling kernel");
    const auto cached = records.find("using cached kernel artifact");
    ASSERT_NE(compiling, std::string::npos) << records;
    ASSERT_NE(cached, std::string::npos) << records;
    // Each search starts at its own message, so the fields are attributed to the right record. The
    // build carries name and target, the hit only the name, and the values appear unquoted.
    EXPECT_NE(records.find(" name=kernel target=ipu21\n", compiling), std::string::npos) << records;
    EXPECT_NE(records.find(" name=kernel\n", cached), std::string::npos) << records;
}

TEST_F(ToolchainTest, FlagsReachTheCompilerInOrder) {
    ASSERT_TRUE(compile({"-O0"}).ok());
    ASSERT_TRUE(compile({"-g", "-DX=1"}).ok());
    const auto calls = invocations();
    ASSERT_EQ(calls.size(), 6u);
    // Each compile makes three calls, so calls[3] is the second popc. The slices drop the tool
    // name and the trailing "-o path".
    EXPECT_EQ(std::vector<std::string>(calls[0].begin() + 1, calls[0].end() - 2),
              (std::vector<std::string>{"--target", "ipu21", "-O0", source.string()}));
    EXPECT_EQ(std::vector<std::string>(calls[3].begin() + 1, calls[3].end() - 2),
              (std::vector<std::string>{"--target", "ipu21", "-O2", "-g", "-DX=1", source.string()}));
}

TEST_F(ToolchainTest, IncompleteEntriesAreRebuilt) {
    auto built = compile();
    ASSERT_TRUE(built.ok());
    // A corrupt object makes the entry unacceptable, so the next compile reruns all three tools
    // (six calls) and leaves an object that parses.
    varnel::testing::write_file(built->object, "not an object");
    ASSERT_TRUE(compile().ok());
    EXPECT_EQ(invocations().size(), 6u);
    EXPECT_TRUE(built->inspect().ok());

    // A missing metadata file triggers another full rebuild: three more calls.
    fs::remove(built->metadata);
    ASSERT_TRUE(compile().ok());
    EXPECT_EQ(invocations().size(), 9u);
    EXPECT_TRUE(fs::is_regular_file(built->metadata));
}

TEST_F(ToolchainTest, MissingOrUnusableTools) {
    fs::remove(toolchain.popc);
    auto missing = compile();
    ASSERT_FALSE(missing.ok());
    // A missing tool is an I/O error with OS errno 2 and one cause. Neither the output folder nor
    // the cache root gets created.
    EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(fs::exists(cache));

    varnel::testing::write_file(toolchain.popc, "#!/bin/sh\nexit 0\n");
    // Owner read and write without execute makes starting the tool fail with errno 13.
    fs::permissions(toolchain.popc, fs::perms::owner_read | fs::perms::owner_write);
    auto unusable = compile();
    ASSERT_FALSE(unusable.ok());
    EXPECT_EQ(unusable.error().display(), "I/O error: Permission denied (os error 13)");

    fs::remove(source);
    // popc is still not executable, yet the missing source is what gets reported, so the source is
    // read before any tool starts.
    EXPECT_EQ(compile().error().display(), "I/O error: No such file or directory (os error 2)");
}

TEST_F(ToolchainTest, FailedStepsLeaveNoAcceptableEntry) {
    struct Case {
        const char* variable;
        const char* value;
        std::string message;
    };
    const Case cases[] = {
        {"VARNEL_STANDIN_FAIL", "popc", "tool failed: popc exited with exit status: 1"},
        {"VARNEL_STANDIN_SIGNAL", "popc:15", "tool failed: popc exited with signal: 15 (SIGTERM)"},
        {"VARNEL_STANDIN_FAIL", "extract", "tool failed: pop-objdump extract exited with exit status: 1"},
        {"VARNEL_STANDIN_SIGNAL", "extract:9", "tool failed: pop-objdump extract exited with signal: 9 (SIGKILL)"},
        {"VARNEL_STANDIN_FAIL", "metadata", "tool failed: pop-objdump metadata exited with exit status: 1"},
        {"VARNEL_STANDIN_OBJECT", "garbage", "link error: kernel object is not little-endian ELF32"},
        {"VARNEL_STANDIN_OBJECT", "x86", "link error: ELF machine 0x3e is not Colossus"},
    };
    // Flags and tools stay the same across every case and the steering variables are not hashed,
    // so one entry path serves the whole loop.
    const auto entry = toolchain.cached_artifact(source, {}).value();
    for (const auto& c : cases) {
        ::setenv(c.variable, c.value, 1);
        auto result = compile();
        ::unsetenv(c.variable);
        ASSERT_FALSE(result.ok()) << c.value;
        EXPECT_EQ(result.error().display(), c.message);
        // Tool and link failures carry no cause chain, unlike the I/O errors above.
        EXPECT_TRUE(result.error().causes().empty());
        // No half-written file under a final name, and nothing left over.
        EXPECT_FALSE(fs::exists(entry.object)) << c.value;
        // Whatever step failed, only a complete kernel.gp or kernel.json may remain, never
        // kernel.o or a private temporary file.
        for (const auto& name : files(entry.gp.parent_path())) {
            EXPECT_TRUE(name == "kernel.gp" || name == "kernel.json") << c.value << " left " << name;
        }
    }
    ::setenv("VARNEL_STANDIN_STATUS", "7", 1);
    ::setenv("VARNEL_STANDIN_FAIL", "popc", 1);
    // VARNEL_STANDIN_STATUS sets the exit code used by a forced failure. It stays set afterwards
    // until TearDown, which does no harm once FAIL is cleared.
    EXPECT_EQ(compile().error().display(), "tool failed: popc exited with exit status: 7");
    ::unsetenv("VARNEL_STANDIN_FAIL");

    // The rebuild after the failures restores the full three-file entry.
    ASSERT_TRUE(compile().ok());
    EXPECT_EQ(files(entry.gp.parent_path()), (std::set<std::string>{"kernel.gp", "kernel.json", "kernel.o"}));
}

TEST(ExitStatus, PlatformWording) {
    // describe_exit takes a raw wait status. 3<<8 = 768 is a normal exit with status 3; 9 is
    // termination by signal 9; 11|0x80 = 139 is signal 11 with the core-dump bit set.
    EXPECT_EQ(ipu::elf::describe_exit(3 << 8), "exit status: 3");
    EXPECT_EQ(ipu::elf::describe_exit(9), "signal: 9 (SIGKILL)");
    EXPECT_EQ(ipu::elf::describe_exit(11 | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(RunTool, UnusableRedirectionIsAnIoError) {
    EXPECT_TRUE(ipu::elf::run({.program = "/bin/true"}, "true").ok());
    // A descriptor of -1 makes setting up the redirection fail with EBADF, and that is reported as
    // an I/O error rather than a tool failure.
    auto result = ipu::elf::run({.program = "/bin/true", .standard_output = -1}, "true");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "I/O error: Bad file descriptor (os error 9)");
}

class CacheRoot : public ::testing::Test {
protected:
    // Saves and clears the four variables, then restores them in TearDown. Each test starts with
    // none set and leaves the process environment as it found it.
    void SetUp() override {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            if (value != nullptr) saved_[name] = value;
            ::unsetenv(name);
        }
    }
    void TearDown() override {
        for (const char* name : kNames) {
            if (saved_.contains(name)) ::setenv(name, saved_[name].c_str(), 1);
            else ::unsetenv(name);
        }
    }
    static constexpr const char* kNames[] = {"IPU_KERNEL_CACHE", "XDG_CACHE_HOME", "HOME", "TMPDIR"};
    std::map<std::string, std::string> saved_;
};

// The first variable set, empty or not, decides. IPU_KERNEL_CACHE is used verbatim. XDG_CACHE_HOME
// gets varnel/kernels appended, so an empty value yields a relative path. HOME gets
// .cache/varnel/kernels, TMPDIR gets varnel-kernels, and /tmp is the last resort.
TEST_F(CacheRoot, FirstSetVariableWins) {
    EXPECT_EQ(ipu::elf::kernel_cache_root(), fs::path("/tmp/varnel-kernels"));
    ::setenv("TMPDIR", "/scratch/", 1);
    EXPECT_EQ(ipu::elf::kernel_cache_root(), fs::path("/scratch/varnel-kernels"));
    ::setenv("HOME", "/home/dev", 1);
    EXPECT_EQ(ipu::elf::kernel_cache_root(), fs::path("/home/dev/.cache/varnel/kernels"));
    ::setenv("XDG_CACHE_HOME", "", 1);
    EXPECT_EQ(ipu::elf::kernel_cache_root(), fs::path("varnel/kernels"));
    ::setenv("XDG_CACHE_HOME", "rel/", 1);
    EXPECT_EQ(ipu::elf::kernel_cache_root(), fs::path("rel/varnel/kernels"));
    ::setenv("IPU_KERNEL_CACHE", "", 1);
    EXPECT_EQ(ipu::elf::kernel_cache_root(), fs::path(""));
    ::setenv("IPU_KERNEL_CACHE", "/kc/", 1);
    EXPECT_EQ(ipu::elf::kernel_cache_root(), fs::path("/kc/"));
}

}  // namespace
