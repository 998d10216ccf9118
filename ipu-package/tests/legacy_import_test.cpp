/*
 * Tests the import of legacy IPUIMG files into an Application. It covers the CRC-32 and
 * little-endian readers the import relies on, how a template image plus per-tile patch lists
 * becomes one segment per tile with identical images sharing a blob, and the message each
 * validation step reports. Files come from LegacyFile, whose fields are changed before build so
 * the rest stays consistent, or whose built bytes are edited when a change must bypass the
 * builder. import_error turns every outcome into one string, so success and failure cases can
 * share a table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "ipu/package/application.hpp"
#include "ipu/package/legacy.hpp"
#include "package_fixtures.hpp"
#include "varnel/testing/legacy_image.hpp"
#include "varnel/testing/support.hpp"

namespace ipu::package {
namespace {

using fixtures::bytes_of;
using varnel::testing::LegacyFile;
using varnel::testing::Patch;

// The fields of each JSON log record, message included.
std::vector<nlohmann::json> events(const varnel::testing::LogCapture& log) {
    std::vector<nlohmann::json> fields;
    std::istringstream lines(log.text());
    // Each captured line is one JSON record; at() throws when a record lacks a fields object, so a
    // malformed log fails the test instead of yielding null.
    for (std::string line; std::getline(lines, line);) fields.push_back(nlohmann::json::parse(line).at("fields"));
    return fields;
}

std::string import_error(const Bytes& file) {
    auto result = Application::import_ipuimg(file);
    if (result.ok()) return "imported";
    // Every rejection in these tests is expected to be of kind Invalid; only the detail text
    // differs between cases.
    EXPECT_EQ(result.error().kind(), PackageError::Kind::Invalid);
    return result.error().detail();
}

TEST(LegacyImport, Crc32IsTheCommonOne) {
    // Nine ASCII digits give the usual CRC-32 check value, and empty input yields 0.
    EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32({}), 0u);
}

TEST(LegacyImport, LittleEndianReads) {
    const Bytes bytes = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4},
                         std::byte{5}, std::byte{6}, std::byte{7}, std::byte{8}};
    EXPECT_EQ(legacy_u32(bytes, 0).value(), 0x04030201u);
    EXPECT_EQ(legacy_u32(bytes, 4).value(), 0x08070605u);
    EXPECT_EQ(legacy_u64(bytes, 0).value(), 0x0807060504030201u);
    // Offset 5 leaves only 3 of the 4 bytes and 9 lies past the 8-byte buffer. For ~0-2, offset +
    // 4 wraps to 1 in 64 bits, which a plain sum-versus-size check would accept.
    for (std::uint64_t offset : {std::uint64_t{5}, std::uint64_t{9}, ~std::uint64_t{0} - 2}) {
        auto read = legacy_u32(bytes, offset);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().display(), "invalid package: truncated legacy IPUIMG");
    }
    // 1 + 8 = 9 exceeds the 8 available bytes.
    EXPECT_FALSE(legacy_u64(bytes, 1).ok());
}

TEST(LegacyImport, BuildsOneSegmentPerTile) {
    LegacyFile file;
    file.entry = 0x4c100;
    file.template_tile = 2;
    file.tiles = {LegacyFile::Tile{{Patch{0, bytes_of("zero")}}}, LegacyFile::Tile{{Patch{8, bytes_of("one")}}},
                  LegacyFile::Tile{}};
    varnel::testing::LogCapture log("trace", true);
    auto result = Application::import_ipuimg(file.build());
    ASSERT_TRUE(result.ok()) << result.error().display();
    const Application& application = result.value();
    EXPECT_EQ(application.compiler_version, "0.1.0");
    ASSERT_EQ(application.tiles.size(), 3u);
    ASSERT_EQ(application.blobs.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        const TileImage& tile = application.tiles[i];
        // Every segment has the same address, size and flags; only the blob index differs, because
        // the three patched images differ and so get blobs 0, 1 and 2.
        EXPECT_EQ(tile, (TileImage{.physical_tile = i,
                                   .entry_point = 0x4c100,
                                   .segments = {Segment{.address = 0x4c010, .memory_size = 0x100, .blob = i,
                                                        .file_size = 0x100, .flags = 7}}}));
        // The stored blob is the template with that tile's patches applied, as LegacyFile::image
        // computes it.
        EXPECT_EQ(application.blobs[i].bytes, file.image(file.tiles[i]));
    }
    // The legacy format carries no bindings, entry points, configuration writes or host exchange,
    // so all of these stay at their defaults.
    EXPECT_TRUE(application.inputs.empty() && application.outputs.empty() && application.weights.empty() &&
                application.entry_points.empty() && application.device_config_writes.empty());
    EXPECT_EQ(application.host_exchange, HostExchange{});
    // Exactly one trace record is logged, counting tiles and distinct blobs.
    ASSERT_EQ(events(log).size(), 1u);
    EXPECT_EQ(events(log)[0],
              (nlohmann::json{{"message", "imported legacy IPUIMG"}, {"tile_count", 3}, {"blobs", 3}}));
}

TEST(LegacyImport, EqualImagesShareOneBlob) {
    LegacyFile file;
    // Tile 1 writes the template's own bytes back: the same image.
    Bytes same(file.template_bytes.begin() + 16, file.template_bytes.begin() + 32);
    // Tile 0 is unpatched and tile 1 rewrites bytes 16 to 32 with their own values, so both images
    // are equal and add_blob keeps a single blob.
    file.tiles = {LegacyFile::Tile{}, LegacyFile::Tile{{Patch{16, same}}}};
    varnel::testing::LogCapture log("trace", true);
    auto result = Application::import_ipuimg(file.build());
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->tiles.size(), 2u);
    EXPECT_EQ(result->blobs.size(), 1u);
    EXPECT_EQ(events(log).at(0).at("blobs"), 1);
}

TEST(LegacyImport, LaterPatchesOverwriteEarlierOnes) {
    LegacyFile file;
    file.tiles = {LegacyFile::Tile{{Patch{4, bytes_of("first")}, Patch{6, bytes_of("SECOND")}}}};
    auto result = Application::import_ipuimg(file.build());
    ASSERT_TRUE(result.ok()) << result.error().display();
    const Bytes& image = result->blobs[0].bytes;
    // Patches apply in list order: "first" covers bytes 4 to 9, then "SECOND" overwrites 6 to 12,
    // leaving "fi" followed by "SECOND".
    EXPECT_EQ(Bytes(image.begin() + 4, image.begin() + 12), bytes_of("fiSECOND"));
}

TEST(LegacyImport, EachStepReportsItsError) {
    struct Case {
        std::string name;
        std::function<Bytes()> file;
        std::string message;
    };
    // built edits LegacyFile before build, so the derived offsets and checksums still match the
    // change.
    const auto built = [](std::function<void(LegacyFile&)> change) {
        return [change] {
            LegacyFile file;
            change(file);
            return file.build();
        };
    };
    // raw edits the built bytes, for damage the builder would otherwise repair.
    const auto raw = [](std::function<void(LegacyFile&, Bytes&)> change) {
        return [change] {
            LegacyFile file;
            Bytes bytes = file.build();
            change(file, bytes);
            return bytes;
        };
    };
    static constexpr std::uint64_t u64_max = ~std::uint64_t{0};
    const std::vector<Case> cases = {
        {"39 bytes", raw([](LegacyFile&, Bytes& b) { b.resize(39); }), "invalid legacy IPUIMG header"},
        {"eighth byte not zero", raw([](LegacyFile&, Bytes& b) { b[7] = std::byte{'!'}; }),
         "invalid legacy IPUIMG header"},
        {"format version 2", built([](LegacyFile& f) { f.version = 2; }), "invalid legacy IPUIMG header"},
        {"no tiles", built([](LegacyFile& f) { f.tile_count = 0; }), "invalid legacy IPUIMG dimensions"},
        {"empty image", built([](LegacyFile& f) { f.image_size = 0; }), "invalid legacy IPUIMG dimensions"},
        {"template tile out of range", built([](LegacyFile& f) { f.template_tile = 1; }),
         "invalid legacy IPUIMG dimensions"},
        {"reserved word", built([](LegacyFile& f) { f.reserved = 1; }), "invalid legacy IPUIMG dimensions"},
        {"template one byte short", raw([](LegacyFile& f, Bytes& b) { b.resize(40 + 16 + f.template_bytes.size() - 1); }),
         "truncated legacy IPUIMG template"},
        {"records past the file", built([](LegacyFile& f) { f.tile_count = 0xffffffff; f.template_tile = 5; }),
         "truncated legacy IPUIMG template"},
        {"template checksum", built([](LegacyFile& f) { f.template_crc = 1; }), "legacy IPUIMG template checksum"},
        {"template image needs the template's checksum",
         built([](LegacyFile& f) { f.tiles[0].image_crc = crc32(f.template_bytes) ^ 1; }),
         "legacy IPUIMG tile 0 checksum"},
        {"patch list one byte past the file",
         built([](LegacyFile& f) {
             f.tiles[0].patches = {Patch{0, bytes_of("abc")}};
             f.tiles[0].patch_size = 12;
         }),
         "legacy IPUIMG patch extent"},
        {"patch end wraps",
         built([](LegacyFile& f) {
             // An offset of u64 max plus a size of 2 wraps to 1, so the extent check must catch
             // the wrap rather than compare the sum.
             f.tiles[0].patch_offset = u64_max;
             f.tiles[0].patch_size = 2;
         }),
         "legacy IPUIMG patch extent"},
        {"four-byte list with bytes after it",
         built([](LegacyFile& f) {
             f.tiles[0].patch_size = 4;
             f.tail = fixtures::repeated(8, 0);  // the list, then four more
         }),
         "legacy IPUIMG patch data"},
        {"four-byte list at the end of the file",
         raw([](LegacyFile& f, Bytes& b) {
             // The list is the last four bytes of the template.
             const std::uint64_t offset = 40 + 16 + f.template_bytes.size() - 4;
             // The first tile record starts at byte 40, with an 8-byte list offset followed by a
             // 4-byte list size; they are written here in host byte order.
             std::memcpy(b.data() + 40, &offset, 8);
             const std::uint32_t size = 4;
             std::memcpy(b.data() + 48, &size, 4);
         }),
         "truncated legacy IPUIMG"},
        {"patch at the image's end with no data",
         built([](LegacyFile& f) { f.tiles[0].patches = {Patch{0x100, {}}}; }), "imported"},
        {"patch one byte past the image",
         built([](LegacyFile& f) {
             f.tiles[0].patches = {Patch{0x100, bytes_of("x")}};
             // The patch range error is still the one reported, so range is checked before the
             // tile checksum.
             f.tiles[0].image_crc = 0;
         }),
         "legacy IPUIMG patch range"},
        {"patch range wraps in 32 bits",
         built([](LegacyFile& f) {
             // 0xffffffff + 2 wraps to 1 in 32 bits, so the check must not rely on the sum.
             f.tiles[0].patches = {Patch{0xffffffff, bytes_of("xy")}};
             f.tiles[0].image_crc = 0;
         }),
         "legacy IPUIMG patch range"},
        {"patch data past its list",
         built([](LegacyFile& f) {
             f.tiles[0].patches = {Patch{0, bytes_of("abcd")}};
             // The declared list size of 10 ends before the patch's four data bytes do.
             f.tiles[0].patch_size = 10;
             f.tail = fixtures::repeated(8, 0);
         }),
         "legacy IPUIMG patch data"},
        {"checksum of tile 3 after tiles 0 to 2",
         built([](LegacyFile& f) {
             f.tiles.resize(5);
             f.tiles[3].image_crc = 7;
             // Tiles are checked in order and checking stops at tile 3, so tile 4's impossible
             // offset is never reported.
             f.tiles[4].patch_offset = u64_max;  // never reached
         }),
         "legacy IPUIMG tile 3 checksum"},
        {"image below tile memory", built([](LegacyFile& f) { f.base = 0x40000; }), "invalid segment on tile 0"},
        {"image past tile memory", built([](LegacyFile& f) { f.base = 0xe7f01; }), "invalid segment on tile 0"},
        {"image address overflow", built([](LegacyFile& f) { f.base = 0xffffff80; }), "segment address overflow"},
        {"bad images are still checked",
         built([](LegacyFile& f) {
             // The base alone would fail as a bad segment, yet tile 1's checksum error wins: every
             // tile's checksum is checked before any segment.
             f.base = 0x40000;
             f.tiles.resize(2);
             f.tiles[1].image_crc = 0;
         }),
         "legacy IPUIMG tile 1 checksum"},
    };
    for (const auto& test : cases) {
        // Labels any failure with the case name, since the table runs in one test.
        SCOPED_TRACE(test.name);
        EXPECT_EQ(import_error(test.file()), test.message);
    }
}

TEST(LegacyImport, PatchListsMayLieAnywhere) {
    LegacyFile file;
    file.tiles = {LegacyFile::Tile{{Patch{0, bytes_of("shared")}}}, LegacyFile::Tile{}};
    Bytes bytes = file.build();
    // Tile 1 reuses tile 0's list.
    std::memcpy(bytes.data() + 56, bytes.data() + 40, 16);
    auto result = Application::import_ipuimg(bytes);
    ASSERT_TRUE(result.ok()) << result.error().display();
    // Tile 1's record is a copy of tile 0's, so both tiles read the same list and get equal
    // images. The physical tile still follows the record's position.
    EXPECT_EQ(result->blobs.size(), 1u);
    EXPECT_EQ(result->tiles[1].physical_tile, 1u);
}

}  // namespace
}  // namespace ipu::package
