// "package-elf-directory", run end to end over a folder of 1472 tile files.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "ipu/package/application.hpp"
#include "varnel/testing/elf_builder.hpp"
#include "varnel/testing/legacy_image.hpp"
#include "varnel/testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varnel::testing::elf;
using varnel::testing::run_varnel;
using varnel::testing::TempDir;

constexpr std::uint32_t kTiles = 1472;

// Fixture for the tile-folder tests. Each test writes tile files into `folder`, runs the command,
// and may read the written package back from `output`.
class ElfDirectoryCommand : public ::testing::Test {
protected:
    // Writes t_0.elf ... t_1471.elf, each made by `make`.
    void write_tiles(const std::function<Bytes(std::uint32_t)>& make) {
        fs::create_directories(folder);
        // `make` is called once per tile number, so a generator can vary a tile's contents by its
        // number, as `typical_tile` and the noise generator do.
        for (std::uint32_t tile = 0; tile < kTiles; ++tile) write_tile(tile, make(tile));
    }
    void write_tile(std::uint32_t tile, const Bytes& bytes) {
        // Writing a tile that already exists replaces its file. FailuresLeaveNoPackage relies on
        // this to break one tile and then restore it.
        varnel::testing::write_file(folder / ("t_" + std::to_string(tile) + ".elf"), bytes);
    }
    varnel::testing::RunResult run(std::vector<std::string> extra = {}) {
        // Any extra arguments are appended after the output option.
        std::vector<std::string> args{"package-elf-directory", folder.string(), "-o", output.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_varnel(args);
    }
    ipu::package::Application read_package() {
        auto file = ipu::io::InputFile::open(output);
        // EXPECT rather than ASSERT, because this helper returns a value. A failure is recorded
        // and the code still reaches `take()`.
        EXPECT_TRUE(file.ok());
        auto application = ipu::package::Application::read(file.take());
        EXPECT_TRUE(application.ok()) << application.error().display();
        return application.take();
    }

    // Members are initialised in declaration order. `dir` must stay declared first, because
    // `folder` and `output` are built from it.
    TempDir dir;
    fs::path folder = dir / "tiles";
    fs::path output = dir / "app.pkg";
};

// Every tile: the bootloader's segment (dropped), a shared code segment, a
// zero-filled one without file bytes (dropped), a note (ignored) and, on
// even tiles, data of its own.
Bytes typical_tile(std::uint32_t tile) {
    ElfBuilder builder;
    // The entry differs per tile. For example, tile 6 gets 0x4c010 + 4 * 6 = 0x4c028, which
    // BuildsOnePackageWithSharedBlobs checks.
    builder.object_type(ET_EXEC).entry(0x4c010 + 4 * tile);
    builder.segment({.vaddr = 0x4c000, .memsz = 16, .data = bytes("bootloader code!")});
    builder.segment({.vaddr = 0x4c010, .memsz = 0x20, .data = words({0x11, 0x22, 0x33, 0x44})});
    builder.segment({.vaddr = 0x60000, .memsz = 0x100, .data = {}});
    builder.segment({.type = PT_NOTE, .vaddr = 0x70000, .memsz = 4, .data = bytes("note")});
    // Each even tile's data carries its own tile number, so every even tile adds a distinct blob.
    // Odd tiles add none.
    if (tile % 2 == 0) builder.segment({.vaddr = 0x50000, .memsz = 8, .data = words({tile, 0x5a5a5a5a})});
    return builder.build();
}

TEST_F(ElfDirectoryCommand, BuildsOnePackageWithSharedBlobs) {
    write_tiles(typical_tile);
    varnel::testing::write_file(folder / "README", "ignored");
    // The value passed here is echoed as externalSyncs=0. Runs without the option report
    // externalSyncs=1.
    const auto result = run({"--external-syncs", "0"});
    ASSERT_EQ(result.status, 0) << result.err;
    // 737 unique blobs is one code blob shared by all tiles plus one data blob for each of the 736
    // even tiles (1472 / 2).
    EXPECT_EQ(result.out, "tiles=1472 uniqueBlobs=737 externalSyncs=0 output=" + output.string() + "\n");

    const auto application = read_package();
    ASSERT_EQ(application.tiles.size(), kTiles);
    ASSERT_EQ(application.blobs.size(), 737u);
    EXPECT_EQ(application.compiler_version, "0.1.0");
    ASSERT_EQ(application.entry_points.size(), 1u);
    EXPECT_EQ(application.entry_points[0], (ipu::package::EntryPoint{"elf-directory", 0, 0}));

    const auto& even = application.tiles[6];
    EXPECT_EQ(even.physical_tile, 6u);
    EXPECT_EQ(even.entry_point, 0x4c028u);
    EXPECT_EQ(even.command_address, 0u);
    EXPECT_EQ(even.diagnostic_address, 0u);
    // Two of tile 6's five segments remain. The segment at the bootloader address, the zero-filled
    // one without file bytes and the note are all absent.
    ASSERT_EQ(even.segments.size(), 2u);
    // file_size is 16 because the segment holds four 4-byte words. memory_size keeps the full 0x20
    // from the ELF.
    EXPECT_EQ(even.segments[0], (ipu::package::Segment{.address = 0x4c010, .memory_size = 0x20, .blob = 0,
                                                       .blob_offset = 0, .file_size = 16, .flags = 7}));
    // Blob 4 follows from first-appearance order: shared code is 0, then the data of tiles 0, 2, 4
    // and 6 become blobs 1, 2, 3 and 4.
    EXPECT_EQ(even.segments[1], (ipu::package::Segment{.address = 0x50000, .memory_size = 8, .blob = 4,
                                                       .blob_offset = 0, .file_size = 8, .flags = 7}));
    EXPECT_EQ(application.blobs[4].bytes, words({6, 0x5a5a5a5a}));
    // Blobs in order of first appearance: tile 0's shared code, then its data.
    EXPECT_EQ(application.blobs[0].bytes, words({0x11, 0x22, 0x33, 0x44}));
    // Blob 1 is tile 0's data, so its first word is 0.
    EXPECT_EQ(application.blobs[1].bytes, words({0, 0x5a5a5a5a}));
    // Odd tiles have no data segment, so only the shared code segment is left.
    EXPECT_EQ(application.tiles[7].segments.size(), 1u);
}

// Each distinct segment is held once while the package is built: 1472
// distinct 64 KiB segments must not cost a second copy each. The blobs and
// the encoded package take about two copies; a third would pass 2.5. The
// contents are random so that no compression shrinks the encoded copy.
TEST_F(ElfDirectoryCommand, DistinctSegmentsEachMakeABlob) {
    // At 64 KiB per tile, one copy of all 1472 segments is 92 MiB.
    constexpr std::size_t kSegment = 64 * 1024;
    write_tiles([](std::uint32_t tile) {
        ElfBuilder builder;
        builder.object_type(ET_EXEC).entry(0x4c010);
        // The noise is seeded by the tile number, so no two segments match and each becomes its
        // own blob (uniqueBlobs=1472).
        builder.segment({.vaddr = 0x4c010, .memsz = kSegment, .data = varnel::testing::noise(kSegment, tile)});
        return builder.build();
    });
    const auto result = run();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "tiles=1472 uniqueBlobs=1472 externalSyncs=1 output=" + output.string() + "\n");
}

TEST_F(ElfDirectoryCommand, TilesWithoutKeptSegments) {
    write_tiles([](std::uint32_t tile) {
        ElfBuilder builder;
        // No object type is set here. The entry is the tile number, checked on tile 100.
        builder.entry(tile);
        // The only segment sits at the bootloader address, so it is dropped. No tile keeps a
        // segment and uniqueBlobs is 0.
        builder.segment({.vaddr = 0x4c000, .memsz = 4, .data = words({1})});
        return builder.build();
    });
    const auto result = run();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "tiles=1472 uniqueBlobs=0 externalSyncs=1 output=" + output.string() + "\n");
    const auto application = read_package();
    EXPECT_TRUE(application.tiles[100].segments.empty());
    EXPECT_EQ(application.tiles[100].entry_point, 100u);
    // Without --external-syncs the entry point records 1.
    EXPECT_EQ(application.entry_points[0].external_syncs, 1u);
}

TEST_F(ElfDirectoryCommand, FailuresLeaveNoPackage) {
    write_tiles(typical_tile);
    struct Case {
        const char* what;
        std::uint32_t tile;
        Bytes contents;
        std::string err;
    };
    ElfBuilder outside;
    // The segment claims 16 file bytes at offset 0x10000, which lies past the end of the small
    // file this builder produces.
    outside.segment({.vaddr = 0x4c010, .memsz = 16, .offset = 0x10000, .filesz = 16});
    ElfBuilder too_big;
    // Two words give 8 file bytes in a segment with a memory size of only 4.
    too_big.segment({.vaddr = 0x4c010, .memsz = 4, .data = words({1, 2})});
    ElfBuilder beyond;
    // The segment would end at 0xe7ffc + 8 = 0xe8004, which the command rejects as past tile
    // memory.
    beyond.segment({.vaddr = 0xe7ffc, .memsz = 8, .data = words({1})});
    ElfBuilder overlap;
    // The second segment begins 8 bytes into the first. The error names both ranges:
    // 0x4c010..0x4c020 and 0x4c018..0x4c028.
    overlap.segment({.vaddr = 0x4c010, .memsz = 0x10, .data = words({1})});
    overlap.segment({.vaddr = 0x4c018, .memsz = 0x10, .data = words({2})});
    const Case cases[] = {
        {"outside", 9, outside.build(), "Error: ELF segment data lies outside the file\n"},
        {"not ELF", 9, bytes("garbage"), "Error: unsupported object file format\n"},
        {"file bytes past memory", 3, too_big.build(), "Error: invalid package: invalid segment on tile 3\n"},
        {"past tile memory", 5, beyond.build(), "Error: invalid package: invalid segment on tile 5\n"},
        {"overlap", 8, overlap.build(),
         "Error: invalid package: overlapping segments on tile 8: 0x4c010..0x4c020 and 0x4c018..0x4c028\n"},
    };
    // Each case breaks a single tile and then restores it, so the next case sees only its own
    // fault.
    for (const auto& c : cases) {
        write_tile(c.tile, c.contents);
        const auto result = run();
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_EQ(result.err, c.err) << c.what;
        // A failed run leaves no partial package at the output path.
        EXPECT_FALSE(fs::exists(output)) << c.what;
        write_tile(c.tile, typical_tile(c.tile));
    }

    // Tiles are read in number order: the lowest broken one decides.
    fs::remove(folder / "t_1000.elf");
    // Tile 1000 is missing and tile 1200 is garbage. The missing tile is reported because it has
    // the lower number.
    write_tile(1200, bytes("garbage"));
    const auto missing = run();
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: No such file or directory (os error 2)\n");
    // Garbage in tile 500 now comes before the missing tile 1000, so the format error is reported
    // instead.
    write_tile(500, bytes("garbage"));
    EXPECT_EQ(run().err, "Error: unsupported object file format\n");
    EXPECT_FALSE(fs::exists(output));
}

}  // namespace
