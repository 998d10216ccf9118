// "kernel-compile", "object-inspect" and "object-link", run end to end
// through the built binary with the stand-in vendor tools.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ipu/elf/toolchain.hpp"
#include "varnel/testing/elf_builder.hpp"
#include "varnel/testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnel::testing::elf;
using varnel::testing::read_file;
using varnel::testing::RunOptions;
using varnel::testing::RunResult;
using varnel::testing::TempDir;
using varnel::testing::write_file;

std::size_t line_count(const fs::path& path) {
    std::ifstream in(path);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
}

class KernelCompileCommand : public ::testing::Test {
protected:
    // The source defines `main` and `Entry`, declares `helper` and lists relocation types 9 then
    // 6. The report lists them sorted, as `defined=Entry,main` and `relocations=[6, 9]`.
    void SetUp() override {
        varnel::testing::install_standin_tools(sdk);
        write_file(source, "function main\nfunction Entry\nextern helper\nreloc 9 helper\nreloc 6 main\n");
    }

    // `try_emplace` lets a test's own settings win. Leaving `IPU_SDK_ENABLED` without a value
    // means that, unless a test sets it, the SDK comes only from `--sdk`.
    RunResult run(std::vector<std::string> args, RunOptions options = {}) {
        options.environment.try_emplace("IPU_KERNEL_CACHE", cache.string());
        options.environment.try_emplace("VARNEL_STANDIN_LOG", log.string());
        options.environment.try_emplace("IPU_SDK_ENABLED", std::nullopt);
        args.insert(args.begin(), "kernel-compile");
        return varnel::testing::run_varnel(args, options);
    }

    // The five report lines for the one cache entry under `root`.
    std::string expected_lines(const fs::path& root, const std::string& defined = "Entry,main",
                               const std::string& relocations = "[6, 9]") {
        // Cache entries are folders whose names are 64 characters long, the length of a SHA-256
        // digest in hex.
        std::vector<fs::path> entries;
        // An empty root stands for a relative cache: entries are looked for under the run's
        // working folder `cwd`, and the report shows their paths relative to it.
        for (const auto& entry : fs::directory_iterator(root.empty() ? dir.path() / "cwd" : root)) {
            if (entry.is_directory() && entry.path().filename().string().size() == 64) entries.push_back(entry.path());
        }
        // Exactly one entry is expected. Returning "" when none exist makes the caller's
        // comparison fail instead of indexing an empty vector.
        EXPECT_EQ(entries.size(), 1u);
        if (entries.empty()) return "";
        const fs::path entry = root.empty() ? fs::path(entries[0].filename()) : entries[0];
        // The digest is recomputed from the three files on disk, so the report's `sha256=` line is
        // checked against what was actually written.
        ipu::elf::KernelArtifact artifact{.gp = entries[0] / "kernel.gp", .object = entries[0] / "kernel.o",
                                          .metadata = entries[0] / "kernel.json"};
        std::string hex;
        // Two lowercase hex digits per byte, matching the report's format.
        for (auto byte : artifact.digest().value()) hex += fmt::format("{:02x}", byte);
        // The exact five lines and their order; callers compare whole output, so any extra line
        // fails.
        return "object=" + (entry / "kernel.o").string() + "\nmetadata=" + (entry / "kernel.json").string() +
               "\nsha256=" + hex + "\ndefined=" + defined + "\nrelocations=" + relocations + "\n";
    }

    TempDir dir;
    fs::path sdk = dir / "sdk";
    fs::path cache = dir / "cache";
    fs::path log = dir / "tools.log";
    fs::path source = dir / "kernel.cpp";
    fs::path out = dir / "out";
};

// A fresh build runs three tools and creates the output folder.
TEST_F(KernelCompileCommand, BuildsThenReusesTheCachedKernel) {
    const auto first = run({source.string(), out.string(), "--sdk", sdk.string()});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, expected_lines(cache));
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(line_count(log), 3u);
    EXPECT_TRUE(fs::is_directory(out));

    // Same bytes elsewhere, another name, another output folder: the same
    // entry, no tool, no folder.
    const fs::path copy = dir / "elsewhere.cpp";
    // The cache is keyed by content: a renamed copy, another `--name` and another output folder
    // still hit the first entry, so the log stays at 3 lines and `out2` is never made.
    fs::copy_file(source, copy);
    const auto second = run({copy.string(), (dir / "out2").string(), "--sdk", sdk.string(), "--name", "other"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(line_count(log), 3u);
    EXPECT_FALSE(fs::exists(dir / "out2"));
}

TEST_F(KernelCompileCommand, ASignalDuringTheBuildLeavesNoTemporary) {
    // A compiler that writes half of its output file (the build's
    // temporary), then sends the build the signal.
    const fs::path tools = dir / "signalling-sdk";
    fs::create_directories(tools / "bin");
    // The expected status is 128 plus the signal number, for example 143 for SIGTERM where SIGTERM
    // is 15.
    const std::pair<const char*, int> signals[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}};
    for (const auto& [name, signal] : signals) {
        SCOPED_TRACE(name);
        // `for last; do :; done` leaves `last` set to the final argument, which is the output path
        // placed after `-o`. The script writes there and then signals its parent, the running
        // build.
        write_file(tools / "bin" / "popc", fmt::format("#!/bin/sh\nfor last; do :; done\nprintf half > \"$last\"\n"
                                                       "kill -s {} $PPID\n",
                                                       name));
        write_file(tools / "bin" / "pop-objdump", "#!/bin/sh\nexit 1\n");
        fs::permissions(tools / "bin" / "popc", fs::perms(0755));
        fs::permissions(tools / "bin" / "pop-objdump", fs::perms(0755));
        const auto result = run({source.string(), out.string(), "--sdk", tools.string()});
        EXPECT_EQ(result.status, 128 + signal) << result.err;
        // The cache entry folder was made, and holds nothing.
        ASSERT_TRUE(fs::is_directory(cache));
        std::size_t files = 0;
        // Counts only regular files, so the empty entry folder itself does not count.
        for (const auto& entry : fs::recursive_directory_iterator(cache)) files += entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, 0u);
    }
}

// Only the null provider is activated, so no SHA-256 implementation can be fetched.
TEST_F(KernelCompileCommand, UnavailableDigestFailsBeforeAnyBuild) {
    // An OpenSSL configuration that offers no SHA-256: the cache key cannot
    // be computed, and a made-up one must not name an entry.
    const fs::path config = dir / "openssl.cnf";
    write_file(config,
               "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
               "[provider_sect]\nnull = null_sect\n[null_sect]\nactivate = 1\n");
    RunOptions options;
    options.environment["OPENSSL_CONF"] = config.string();
    const auto result = run({source.string(), out.string(), "--sdk", sdk.string()}, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Error: I/O error: Operation not supported (os error 95)\n\nCaused by:\n"
              "    Operation not supported (os error 95)\n");
    // No tool log and no cache folder show the run stopped before any tool or entry was made.
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(fs::exists(cache));
}

// With `IPU_SDK_ENABLED` set and no `--sdk`, the SDK comes from the environment. Arguments after
// `--` reach popc after the `ipu21` target and before the source, as the first log line shows.
TEST_F(KernelCompileCommand, SdkFromTheEnvironmentAndTrailingFlags) {
    RunOptions options;
    options.environment["IPU_SDK_ENABLED"] = sdk.string();
    const auto result = run({source.string(), out.string(), "--", "-O0", "-g"}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    std::ifstream in(log);
    std::string popc_line;
    std::getline(in, popc_line);
    EXPECT_NE(popc_line.find("\"ipu21\",\"-O0\",\"-g\",\"" + source.string() + "\",\"-o\""), std::string::npos)
        << popc_line;
}

// An empty `IPU_KERNEL_CACHE` makes the cache relative to the working folder, so
// `expected_lines("")` reads entries from `cwd` and expects relative paths. `object table` yields
// one definition and no relocations.
TEST_F(KernelCompileCommand, EmptyListsAndRelativeCache) {
    write_file(source, "object table\n");
    fs::create_directories(dir / "cwd");
    RunOptions options;
    options.environment["IPU_KERNEL_CACHE"] = "";
    options.working_directory = dir / "cwd";
    const auto result = run({source.string(), out.string(), "--sdk", sdk.string()}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected_lines("", "table", "[]"));

    // This run uses the fixture's cache again. With only an undeclared name, both lists print
    // empty.
    write_file(source, "extern only\n");
    const auto undefined_only = run({source.string(), out.string(), "--sdk", sdk.string()});
    ASSERT_EQ(undefined_only.status, 0) << undefined_only.err;
    EXPECT_NE(undefined_only.out.find("\ndefined=\nrelocations=[]\n"), std::string::npos) << undefined_only.out;
}

// With JSON logging, popc's own output must appear on standard output between the log records that
// surround the build.
TEST_F(KernelCompileCommand, ToolOutputKeepsItsPlaceAmongTheRecords) {
    RunOptions options;
    options.environment["VARNEL_LOG"] = "info";
    options.environment["IPU_LOG_FORMAT"] = "json";
    options.environment["VARNEL_STANDIN_SAY"] = "popc says hello";
    const auto result = run({source.string(), out.string(), "--sdk", sdk.string()}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    const auto compiling = result.out.find("compiling kernel");
    const auto said = result.out.find("popc says hello");
    const auto created = result.out.find("kernel artifact created");
    ASSERT_NE(compiling, std::string::npos) << result.out;
    // If `said` were npos this check would still pass, but the next one then fails.
    EXPECT_LT(compiling, said);
    EXPECT_LT(said, created);
}

// A missing source fails before any tool runs, leaving neither an output folder nor a tool log.
TEST_F(KernelCompileCommand, Failures) {
    const auto missing = run({(dir / "absent.cpp").string(), out.string(), "--sdk", sdk.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err,
              "Error: I/O error: No such file or directory (os error 2)\n\nCaused by:\n"
              "    No such file or directory (os error 2)\n");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(log));

    RunOptions failing;
    failing.environment["VARNEL_STANDIN_FAIL"] = "metadata";
    failing.environment["VARNEL_STANDIN_STATUS"] = "4";
    const auto tool = run({source.string(), out.string(), "--sdk", sdk.string()}, failing);
    EXPECT_EQ(tool.status, 1);
    EXPECT_EQ(tool.out, "");
    EXPECT_EQ(tool.err, "metadata: failing as asked\nError: tool failed: pop-objdump metadata exited with exit status: 4\n");

    RunOptions bad;
    bad.environment["VARNEL_STANDIN_OBJECT"] = "garbage";
    const auto object = run({source.string(), out.string(), "--sdk", sdk.string()}, bad);
    EXPECT_EQ(object.status, 1);
    EXPECT_EQ(object.err, "Error: link error: kernel object is not little-endian ELF32\n");

    // The failures left nothing that a later run accepts.
    const auto good = run({source.string(), out.string(), "--sdk", sdk.string()});
    ASSERT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, expected_lines(cache));
}

// One function `start` with a type 4 relocation at offset 4 against the undefined `table`. The
// summary reports these as defined, undefined and relocation types.
Bytes sample_object() {
    ElfBuilder builder;
    const auto text = builder.text(".text", words({0, 0}));
    builder.function("start", text);
    builder.relocations(text, {{.offset = 4, .symbol = builder.undefined("table"), .type = 4}});
    return builder.build();
}

TEST(ObjectInspectCommand, PrintsTheSummary) {
    TempDir dir;
    write_file(dir / "k.o", sample_object());
    const auto result = varnel::testing::run_varnel({"object-inspect", (dir / "k.o").string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "{\n"
              "  \"architecture\": \"Colossus\",\n"
              "  \"sections\": [\n"
              "    \".text\",\n"
              "    \".rela.text\",\n"
              "    \".symtab\",\n"
              "    \".strtab\",\n"
              "    \".shstrtab\"\n"
              "  ],\n"
              "  \"defined_symbols\": [\n"
              "    \"start\"\n"
              "  ],\n"
              "  \"undefined_symbols\": [\n"
              "    \"table\"\n"
              "  ],\n"
              "  \"relocation_types\": [\n"
              "    4\n"
              "  ]\n"
              "}\n");
}

TEST(ObjectInspectCommand, Failures) {
    TempDir dir;
    Bytes wide = sample_object();
    // Marks the header as 64-bit, which the ELF32 check rejects.
    wide[EI_CLASS] = std::byte{ELFCLASS64};
    Bytes other = sample_object();
    // Offset 18 is the ELF header's `e_machine` field; 3 is the i386 machine number, hence the
    // case name.
    put_u16(other, 18, 3);
    struct Case {
        const char* name;
        Bytes bytes;
        std::string err;
    };
    const Case cases[] = {
        {"text", bytes("plain text\n"), "Error: link error: kernel object is not little-endian ELF32\n"},
        {"wide", wide, "Error: link error: kernel object is not little-endian ELF32\n"},
        {"i386", other, "Error: link error: ELF machine 0x3 is not Colossus\n"},
    };
    for (const auto& c : cases) {
        write_file(dir / c.name, c.bytes);
        const auto result = varnel::testing::run_varnel({"object-inspect", (dir / c.name).string()});
        EXPECT_EQ(result.status, 1) << c.name;
        EXPECT_EQ(result.out, "") << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
    }
    // A missing file's error names the path and gives the OS error as its cause.
    const auto missing = varnel::testing::run_varnel({"object-inspect", (dir / "absent.o").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: read " + (dir / "absent.o").string() +
                               "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

class ObjectLinkCommand : public ::testing::Test {
protected:
    // `first.o` holds two words at `start` with type 4 relocations against `a` at offset 0 and
    // `helper` at offset 4. `second.o` defines `helper` as the single word 0xCAFE. `a` is never
    // defined, so each link needs `--symbol a=...`.
    void SetUp() override {
        ElfBuilder first;
        const auto text = first.text(".text", words({0, 0}));
        first.function("start", text);
        first.relocations(text, {{.offset = 0, .symbol = first.undefined("a"), .type = 4},
                                 {.offset = 4, .symbol = first.undefined("helper"), .type = 4}});
        write_file(dir / "first.o", first.build());
        ElfBuilder second;
        second.function("helper", second.text(".text", words({0xCAFE})));
        write_file(dir / "second.o", second.build());
    }
    // Extra arguments go after the fixed ones.
    RunResult link(std::vector<std::string> extra) {
        std::vector<std::string> args{"object-link", (dir / "first.o").string(), (dir / "second.o").string(),
                                      "-o", output.string(), "--entry", "start"};
        args.insert(args.end(), extra.begin(), extra.end());
        return varnel::testing::run_varnel(args);
    }
    TempDir dir;
    fs::path output = dir / "image.bin";
};

TEST_F(ObjectLinkCommand, WritesTheImageAndOneLine) {
    // The later `a=0x10` overrides `a=1`. Laid out from 0x4c000, `first.o` takes 8 bytes, so
    // `helper` sits at 0x4c008. The image is three words: 0x10, 0x4c008 and 0xCAFE, 12 bytes in
    // all, with 3 symbols: start, helper and a.
    const auto result = link({"--symbol", "a=1", "--symbol", "a=0x10"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "base=0x4c000 entry=0x4c000 bytes=12 symbols=3\n");
    const std::string image = read_file(output);
    Bytes image_bytes(reinterpret_cast<const std::byte*>(image.data()),
                      reinterpret_cast<const std::byte*>(image.data()) + image.size());
    EXPECT_EQ(image_bytes, words({0x10, 0x4c008, 0xCAFE}));

    // `--base` moves both the base and the entry point.
    const auto based = link({"--symbol", "a=1", "--base", "0x50000"});
    ASSERT_EQ(based.status, 0) << based.err;
    EXPECT_EQ(based.out, "base=0x50000 entry=0x50000 bytes=12 symbols=3\n");
}

TEST_F(ObjectLinkCommand, FailuresLeaveTheOutputAlone) {
    // Each failure below must leave this content untouched.
    write_file(output, "previous");
    // A base at the top of the 32-bit range is refused as an invalid region.
    const auto region = link({"--symbol", "a=1", "--base", "0xffffffff"});
    EXPECT_EQ(region.status, 1);
    EXPECT_EQ(region.err, "Error: link error: invalid executable region\n");

    // With no `--symbol`, `a` stays undefined.
    const auto undefined = link({});
    EXPECT_EQ(undefined.err, "Error: link error: undefined symbol a\n");
    EXPECT_EQ(read_file(output), "previous");

    fs::remove(dir / "second.o");
    const auto missing = link({"--symbol", "a=1"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: read " + (dir / "second.o").string() +
                               "\n\nCaused by:\n    No such file or directory (os error 2)\n");
    EXPECT_EQ(read_file(output), "previous");

    // Only the error's prefix and cause layout are checked, not the parser's wording.
    write_file(dir / "second.o", bytes("junk"));
    const auto junk = link({"--symbol", "a=1"});
    EXPECT_EQ(junk.status, 1);
    EXPECT_TRUE(junk.err.starts_with("Error: object error: ")) << junk.err;
    EXPECT_NE(junk.err.find("\n\nCaused by:\n    "), std::string::npos) << junk.err;

    // A valid `second.o` again, so the only failure left is the output folder that does not exist.
    // That error carries no prefix.
    ElfBuilder helper;
    helper.function("helper", helper.text(".text", words({0})));
    write_file(dir / "second.o", helper.build());
    output = dir / "no-such-folder" / "image.bin";
    const auto unwritable = link({"--symbol", "a=1"});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.out, "");
    EXPECT_EQ(unwritable.err, "Error: No such file or directory (os error 2)\n");
}

}  // namespace
