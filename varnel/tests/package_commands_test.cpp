// "package-inspect", "package-extract-tile" and "package-import-ipuimg", run
// end to end through the built binary.

#include <gtest/gtest.h>

#include <cstring>

#include "ipu/base/io.hpp"
#include "ipu/package/application.hpp"
#include "varnel/package_files.hpp"
#include "varnel/testing/legacy_image.hpp"
#include "varnel/testing/support.hpp"

namespace {

using ipu::package::Application;
using ipu::package::Binding;
using ipu::package::Bytes;
using ipu::package::RegionSlice;
using ipu::package::Segment;
using ipu::package::TileImage;
using varnel::testing::LegacyFile;
using varnel::testing::read_file;
using varnel::testing::run_varnel;
using varnel::testing::TempDir;
using varnel::testing::write_file;

// Byte i holds i truncated to a byte, so blob 0's bytes equal their own offsets; the word-dump
// values below rely on this.
Bytes counting(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>(i);
    return bytes;
}

// Tile 0: 16 file bytes of a 64-byte segment at the image base. Tile 7: the
// whole 40-byte blob 0 in a 0x100-byte segment, and blob 1, which both tiles
// share, further up.
Application sample() {
    Application application;
    // Blob 0 has 40 counting bytes; blob 1, the next line, has 24 bytes of 0xee. Their 64 bytes
    // together give uncompressedBytes=64 in kSummary.
    application.add_blob(counting(40));
    application.add_blob(Bytes(24, std::byte{0xee}));
    // Tile 0's first segment takes only 16 file bytes from blob 0 into 64 bytes of memory, so 48
    // bytes are a zero-filled tail. Its second segment holds all of blob 1 at 0x60000.
    application.tiles.push_back(TileImage{
        .physical_tile = 0,
        .segments = {Segment{.address = 0x4c010, .memory_size = 64, .blob = 0, .file_size = 16, .flags = 0},
                     Segment{.address = 0x60000, .memory_size = 24, .blob = 1, .file_size = 24, .flags = 7}}});
    // Tile 7 sets the three addresses printed in kTile7, and its second segment takes 16 bytes of
    // blob 1 starting at blob offset 8.
    application.tiles.push_back(TileImage{
        .physical_tile = 7,
        .entry_point = 0x4c010,
        .command_address = 0x4d000,
        .diagnostic_address = 0x4e000,
        .segments = {Segment{.address = 0x4c010, .memory_size = 0x100, .blob = 0, .file_size = 40, .flags = 7},
                     Segment{.address = 0x60000, .memory_size = 24, .blob = 1, .blob_offset = 8, .file_size = 16,
                             .flags = 7}}});
    // The 64-byte input is split into two 32-byte slices on different tiles, at binding offsets 0
    // and 32; the inspect output lists them in this order.
    application.inputs.push_back(Binding{.name = "tokens",
                                         .dtype = "int32",
                                         .shape = {2, 8},
                                         .slices = {RegionSlice{0, 0x80000, 0, 32}, RegionSlice{7, 0x80000, 32, 32}}});
    application.outputs.push_back(
        Binding{.name = "completion", .dtype = "uint32", .slices = {RegionSlice{7, 0x81000, 0, 4}}});
    application.weights.push_back(Binding{.name = "w", .dtype = "float16", .shape = {4}});
    application.entry_points.push_back({"main", 0, 1});
    // This single configuration write gives configWrites=1 in the summary.
    application.device_config_writes.push_back({0x3044, 0x800});
    return application;
}

// OpenSSL set up to load only its null provider, which computes no digests:
// a broken crypto library must fail the command, not yield digests of zeros.
varnel::testing::RunOptions without_sha256(const std::filesystem::path& folder) {
    // The configuration activates only the null provider, so digest fetches fail in the child
    // process.
    write_file(folder / "openssl.cnf",
               "openssl_conf = init\n[init]\nproviders = providers\n[providers]\nnull = null\n[null]\nactivate = 1\n");
    varnel::testing::RunOptions options;
    // The variable is set only in the run's environment, so this test process keeps its own
    // OpenSSL setup.
    options.environment["OPENSSL_CONF"] = (folder / "openssl.cnf").string();
    return options;
}

// Only this prefix is matched, because the rest of OpenSSL's error text is not fixed.
const std::string kNoSha256 = "Error: SHA-256 failed in EVP_MD_fetch: error:";

class PackageCommands : public ::testing::Test {
protected:
    // Each test starts from a freshly written sample package in its own temporary folder, and
    // ASSERT stops the test if writing fails.
    void SetUp() override { ASSERT_TRUE(varnel::write_package(sample(), package_).ok()); }

    TempDir folder_;
    const std::filesystem::path package_ = folder_ / "app.ipupkg";
};

const std::string kSummary =
    "compiler=0.1.0 tiles=2 blobs=2 uncompressedBytes=64 inputs=1 outputs=1 weights=1 entries=1 configWrites=1\n";
// Tile 7's header and segment lines, printed before any word dump of that tile.
const std::string kTile7 =
    "tile=7 entry=0x4c010 command=0x4d000 diagnostic=0x4e000 segments=2\n"
    "segment address=0x4c010 memorySize=256 fileSize=40 flags=0x7 blob=0 blobOffset=0\n"
    "segment address=0x60000 memorySize=24 fileSize=16 flags=0x7 blob=1 blobOffset=8\n";

// With no options only the summary is printed. --bindings adds inputs, outputs and weights, each
// followed by its slices, and --tile then adds the tile. Unset tile addresses print as 0x0, and an
// output with no shape prints [].
TEST_F(PackageCommands, InspectPrintsTheSummaryBindingsAndTile) {
    const auto summary = run_varnel({"package-inspect", package_.string()});
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_EQ(summary.out, kSummary);

    const auto full = run_varnel({"package-inspect", package_.string(), "--bindings", "--tile", "0"});
    EXPECT_EQ(full.status, 0) << full.err;
    EXPECT_EQ(full.out, kSummary +
                            "binding kind=input name=tokens dtype=int32 shape=[2, 8] slices=2\n"
                            "slice binding=tokens index=0 tile=0 address=0x80000 offset=0 size=32\n"
                            "slice binding=tokens index=1 tile=7 address=0x80000 offset=32 size=32\n"
                            "binding kind=output name=completion dtype=uint32 shape=[] slices=1\n"
                            "slice binding=completion index=0 tile=7 address=0x81000 offset=0 size=4\n"
                            "binding kind=weight name=w dtype=float16 shape=[4] slices=0\n"
                            "tile=0 entry=0x0 command=0x0 diagnostic=0x0 segments=2\n"
                            "segment address=0x4c010 memorySize=64 fileSize=16 flags=0x0 blob=0 blobOffset=0\n"
                            "segment address=0x60000 memorySize=24 fileSize=24 flags=0x7 blob=1 blobOffset=0\n");
    EXPECT_EQ(full.err, "");
}

// --address is decimal: 311332 is 0x4c024. Blob 0 ends at 0x4c010+40 = 0x4c038, so 20 bytes
// remain, or five words. Each word is little-endian: blob bytes 20..23 read as 0x17161514.
TEST_F(PackageCommands, InspectDumpsStoredWords) {
    // Twenty bytes before the blob's end (0x4c024): five words.
    const auto five = run_varnel({"package-inspect", package_.string(), "--tile", "7", "--address", "311332"});
    EXPECT_EQ(five.status, 0) << five.err;
    EXPECT_EQ(five.out, kSummary + kTile7 +
                            "word address=0x4c024 value=0x17161514\n"
                            "word address=0x4c028 value=0x1b1a1918\n"
                            "word address=0x4c02c value=0x1f1e1d1c\n"
                            "word address=0x4c030 value=0x23222120\n"
                            "word address=0x4c034 value=0x27262524\n");

    // Three bytes before the end (0x4c035): no whole word, and still a success.
    const auto none = run_varnel({"package-inspect", package_.string(), "--tile", "7", "--address", "311349"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, kSummary + kTile7);

    // Not a multiple of four (0x4c011): words from that byte on; the dump runs past
    // the segment's own bytes to the end of its blob, sixteen words at most.
    const auto odd = run_varnel({"package-inspect", package_.string(), "--tile", "0", "--address", "311313"});
    EXPECT_EQ(odd.status, 0) << odd.err;
    const std::string odd_words = odd.out.substr(odd.out.find("word "));
    EXPECT_TRUE(odd_words.starts_with("word address=0x4c011 value=0x04030201\nword address=0x4c015 value=0x08070605\n"));
    EXPECT_EQ(std::count(odd_words.begin(), odd_words.end(), '\n'), 9);

    // 393224 is 0x60008, offset 8 of tile 0's whole copy of blob 1; 16 bytes remain, giving four
    // words of 0xee.
    const auto zeros = run_varnel({"package-inspect", package_.string(), "--tile", "0", "--address", "393224"});
    EXPECT_EQ(zeros.out.substr(zeros.out.find("word ")),
              "word address=0x60008 value=0xeeeeeeee\n"
              "word address=0x6000c value=0xeeeeeeee\n"
              "word address=0x60010 value=0xeeeeeeee\n"
              "word address=0x60014 value=0xeeeeeeee\n");
}

// Tile 9 is looked up only after the summary and bindings are printed, so those lines stay on
// stdout and the error follows with status 1.
TEST_F(PackageCommands, InspectFailuresAfterTheirLines) {
    const auto missing = run_varnel({"package-inspect", package_.string(), "--bindings", "--tile", "9"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.out.starts_with(kSummary + "binding kind=input")) << missing.out;
    EXPECT_EQ(missing.err, "Error: package has no physical tile 9\n");

    // Past the file bytes, and in the zero-filled tail, nothing is stored.
    // 0x4c020 and 0x4c030 in decimal.
    for (const auto& [address, hex] : {std::pair{"311328", "0x4c020"}, std::pair{"311344", "0x4c030"}}) {
        const auto tail = run_varnel({"package-inspect", package_.string(), "--tile", "0", "--address", address});
        EXPECT_EQ(tail.status, 1);
        EXPECT_EQ(tail.out, kSummary +
                                "tile=0 entry=0x0 command=0x0 diagnostic=0x0 segments=2\n"
                                "segment address=0x4c010 memorySize=64 fileSize=16 flags=0x0 blob=0 blobOffset=0\n"
                                "segment address=0x60000 memorySize=24 fileSize=24 flags=0x7 blob=1 blobOffset=0\n");
        EXPECT_EQ(tail.err, "Error: address " + std::string(hex) + " is not stored for tile 0\n");
    }
}

TEST_F(PackageCommands, ReaderErrorsReachTheUser) {
    // A missing file gives only the OS error: nothing on stdout and no "invalid package" prefix.
    const auto absent = run_varnel({"package-inspect", (folder_ / "absent.ipupkg").string()});
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.out, "");
    EXPECT_EQ(absent.err, "Error: No such file or directory (os error 2)\n");

    // An empty file fails in Cap'n Proto's framing, and that error keeps its "Caused by" chain.
    write_file(folder_ / "empty.ipupkg", "");
    const auto empty = run_varnel({"package-extract-tile", (folder_ / "empty.ipupkg").string(), "0", "-o",
                                   (folder_ / "out.bin").string()});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err,
              "Error: Cap'n Proto error: Message ends prematurely in segment table.\n\nCaused by:\n"
              "    Message ends prematurely in segment table.\n");

    // The stored digest is found by searching the file for the bytes sample() computes; ASSERT
    // makes sure the flip lands inside it.
    std::string damaged = read_file(package_);
    const auto digest_bytes = sample().build_digest();
    const auto stored_digest = damaged.find(std::string(digest_bytes.begin(), digest_bytes.end()));
    ASSERT_NE(stored_digest, std::string::npos);
    damaged[stored_digest + 12] ^= 1;  // inside the stored build digest
    write_file(folder_ / "damaged.ipupkg", damaged);
    const auto digest = run_varnel({"package-inspect", (folder_ / "damaged.ipupkg").string()});
    // The flipped digest bit is reported as an invalid package with no chain of causes.
    EXPECT_EQ(digest.status, 1);
    EXPECT_TRUE(digest.err.starts_with("Error: invalid package: ")) << digest.err;
    EXPECT_EQ(digest.err.find("Caused by"), std::string::npos);
}

TEST_F(PackageCommands, ReadingWithoutSha256Fails) {
    // Reading checks digests, so a missing SHA-256 fails the command before anything is printed.
    const auto result = run_varnel({"package-inspect", package_.string()}, without_sha256(folder_.path()));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(kNoSha256)) << result.err;
}

TEST_F(PackageCommands, ExtractTileWritesTheImage) {
    const auto output = folder_ / "tile0.bin";
    // The long --output spelling is accepted here; the other tests use -o.
    const auto result = run_varnel({"package-extract-tile", package_.string(), "0", "--output", output.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "physicalTile=0 bytes=81928 output=" + output.string() + "\n");
    const std::string image = read_file(output);
    // The image runs from the lowest segment start to the end of the highest segment:
    // 0x60000-0x4c010 = 81904, plus 24, gives the 81928 in the report. It holds 16 counting bytes,
    // zeros up to 0x60000, then 24 bytes of 0xee.
    ASSERT_EQ(image.size(), 0x60000u + 24 - 0x4c010);
    std::string expected(image.size(), '\0');
    for (int i = 0; i < 16; ++i) expected[i] = static_cast<char>(i);
    std::memset(expected.data() + (0x60000 - 0x4c010), 0xee, 24);
    EXPECT_EQ(image, expected);
}

TEST_F(PackageCommands, ExtractTileOfOneSegment) {
    Application application;
    application.add_blob(counting(16));
    application.tiles.push_back(TileImage{
        .physical_tile = 3,
        .segments = {Segment{.address = 0x4c010, .memory_size = 64, .blob = 0, .file_size = 16, .flags = 7}}});
    // Tile 4 has no segments, for the failure case below.
    application.tiles.push_back(TileImage{.physical_tile = 4});
    const auto package = folder_ / "one.ipupkg";
    ASSERT_TRUE(varnel::write_package(application, package).ok());
    const auto output = folder_ / "tile.bin";
    // The existing file must be replaced by the 64-byte image.
    write_file(output, "previous");

    const auto result = run_varnel({"package-extract-tile", package.string(), "3", "-o", output.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    // The size is the segment's memory size, 64, not its 16 file bytes; the rest is zeros.
    EXPECT_EQ(result.out, "physicalTile=3 bytes=64 output=" + output.string() + "\n");
    std::string expected(64, '\0');
    for (int i = 0; i < 16; ++i) expected[i] = static_cast<char>(i);
    EXPECT_EQ(read_file(output), expected);

    // An unknown tile, or one with no segments, is refused as an invalid package, and the earlier
    // file contents stay as they were.
    for (const auto& [tile, message] : {std::pair{"5", "unknown tile 5"}, std::pair{"4", "tile has no loadable segments"}}) {
        write_file(output, "previous");
        const auto failed = run_varnel({"package-extract-tile", package.string(), tile, "-o", output.string()});
        EXPECT_EQ(failed.status, 1);
        EXPECT_EQ(failed.out, "");
        EXPECT_EQ(failed.err, std::string("Error: invalid package: ") + message + "\n");
        EXPECT_EQ(read_file(output), "previous");
    }

    // A missing output folder gives the OS error with no package prefix.
    const auto unwritable =
        run_varnel({"package-extract-tile", package.string(), "3", "-o", (folder_ / "none" / "tile.bin").string()});
    EXPECT_EQ(unwritable.status, 1);
    EXPECT_EQ(unwritable.err, "Error: No such file or directory (os error 2)\n");
}

// Two pages (0 of 4096 bytes, 1 of 64), attached as 1 then 0, plus two calls. The failure cases
// append lines to this text.
std::string kManifest =
    "# host exchange of the sample image\n"
    "IPU-HOST-EXCHANGE 1\n"
    "page 0 4096\n"
    "page 1 64\n"
    "attach 1\n"
    "attach 0\n"
    "command 1 0\n"
    "startup-mark 2\n"
    "call initialize 1 3\n"
    "call graph 2 5\n"
    "input graph 0 0 0 256\n"
    "output graph 0 256 0 128\n";

class ImportCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // A legacy image of three tiles with entry 0x4c020, where tile 1 has one 8-byte patch of
        // 0x01 at offset 0; SetUp writes it next to kManifest.
        LegacyFile legacy;
        legacy.entry = 0x4c020;
        legacy.tiles.resize(3);
        legacy.tiles[1].patches = {{0, Bytes(8, std::byte{1})}};
        write_file(image_, legacy.build());
        write_file(manifest_, kManifest);
    }

    TempDir folder_;
    const std::filesystem::path image_ = folder_ / "image.ipuimg";
    const std::filesystem::path manifest_ = folder_ / "host.manifest";
    const std::filesystem::path output_ = folder_ / "out.ipupkg";
};

TEST_F(ImportCommand, WritesThePackageWithTheManifestsCalls) {
    const auto result = run_varnel({"package-import-ipuimg", image_.string(), manifest_.string(), "-o", output_.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    // calls=2 counts the manifest's call lines.
    EXPECT_EQ(result.out, "tiles=3 blobs=2 calls=2 output=" + output_.string() + "\n");

    auto read = varnel::read_package(output_);
    ASSERT_TRUE(read.ok()) << read.error().message();
    const Application& application = read.value();
    EXPECT_EQ(application.tiles.size(), 3u);
    // The legacy image's entry address is carried onto the imported tile.
    EXPECT_EQ(application.tiles[2].entry_point, 0x4c020u);
    EXPECT_EQ(application.host_exchange.startup_mark, 2u);
    EXPECT_EQ(application.host_exchange.attach_order, (std::vector<std::uint32_t>{1, 0}));
    ASSERT_EQ(application.entry_points.size(), 2u);
    // Each call becomes an entry point in manifest order, keeping the call's name and its two
    // numbers.
    EXPECT_EQ(application.entry_points[0], (ipu::package::EntryPoint{"initialize", 1, 3}));
    EXPECT_EQ(application.entry_points[1], (ipu::package::EntryPoint{"graph", 2, 5}));

    // Log records of the import and the writer come before the report line.
    varnel::testing::RunOptions logged;
    // With info logging in JSON, the import and writer records are printed on stdout before the
    // report line, and EXPECT_LT checks that order.
    logged.environment["VARNEL_LOG"] = "info";
    logged.environment["IPU_LOG_FORMAT"] = "json";
    const auto with_log =
        run_varnel({"package-import-ipuimg", image_.string(), manifest_.string(), "-o", output_.string()}, logged);
    EXPECT_NE(with_log.out.find("imported legacy IPUIMG"), std::string::npos) << with_log.out;
    EXPECT_LT(with_log.out.find("application package written"), with_log.out.find("tiles=3 blobs=2"));
}

TEST_F(ImportCommand, ManifestWithoutCallsGivesNoEntryPoints) {
    // A header-only manifest is enough for an import, and it gives no entry points.
    write_file(manifest_, "IPU-HOST-EXCHANGE 1\n");
    const auto result = run_varnel({"package-import-ipuimg", image_.string(), manifest_.string(), "-o", output_.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "tiles=3 blobs=2 calls=0 output=" + output_.string() + "\n");
    EXPECT_TRUE(varnel::read_package(output_)->entry_points.empty());
}

TEST_F(ImportCommand, FailuresLeaveTheOutputAlone) {
    struct Case {
        std::string name;
        std::function<void()> spoil;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"missing image", [&] { std::filesystem::remove(image_); }, "Error: No such file or directory (os error 2)\n"},
        {"broken image", [&] { write_file(image_, "IPUIMG1"); }, "Error: invalid package: invalid legacy IPUIMG header\n"},
        {"missing manifest", [&] { std::filesystem::remove(manifest_); },
         "Error: No such file or directory (os error 2)\n"},
        {"manifest not UTF-8", [&] { write_file(manifest_, "IPU-HOST-EXCHANGE 1\ncall \xff 1 1\n"); },
         "Error: stream did not contain valid UTF-8\n"},
        {"manifest syntax", [&] { write_file(manifest_, "IPU-HOST-EXCHANGE 1\npage 1\n"); },
         "Error: host manifest line 2: page 1\n"},
        {"slice outside its page", [&] { write_file(manifest_, kManifest + "output graph 1 60 0 8\n"); },
         "Error: invalid package: host call graph exceeds page bounds\n"},
        {"duplicate pages", [&] { write_file(manifest_, kManifest + "page 0 8\n"); },
         "Error: invalid package: invalid host page table\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // SetUp runs again so each case starts from the intact image and manifest, since the case
        // before may have removed or overwritten one.
        SetUp();
        // The output is written beforehand so that each failure can be shown to leave it byte for
        // byte unchanged.
        write_file(output_, "previous package");
        test.spoil();
        const auto result =
            run_varnel({"package-import-ipuimg", image_.string(), manifest_.string(), "-o", output_.string()});
        // Manifest syntax errors pass through with their line prefix. Page-bound and page-table
        // errors come later, as invalid-package errors: for example, a slice at 60 of 8 bytes
        // reaches past page 1's 64 bytes.
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, test.error);
        EXPECT_EQ(read_file(output_), "previous package");
    }
}

TEST_F(ImportCommand, WritingWithoutSha256FailsAndLeavesTheOutputAlone) {
    write_file(output_, "previous package");
    // Writing a package needs SHA-256 too, and failing it must not replace the existing output.
    const auto result = run_varnel({"package-import-ipuimg", image_.string(), manifest_.string(), "-o", output_.string()},
                                   without_sha256(folder_.path()));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(kNoSha256)) << result.err;
    EXPECT_EQ(read_file(output_), "previous package");
}

}  // namespace
