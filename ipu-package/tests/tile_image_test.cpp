/*
 * Checks how tile_image turns a tile's segments into one buffer: it runs from the lowest segment
 * address to the highest segment end, takes each segment's file bytes from its blob, and leaves
 * the rest zero.
 */
#include <gtest/gtest.h>

#include "ipu/package/application.hpp"
#include "package_fixtures.hpp"

namespace ipu::package {
namespace {

// Blob 0 holds 0x100 bytes and blob 1 holds 0x10; the tile defaults to 3, the one the tests ask
// for.
Application with_segments(std::vector<Segment> segments, std::uint32_t tile = 3) {
    Application application;
    application.add_blob(fixtures::noise(0x100, 1));
    application.add_blob(fixtures::noise(0x10, 2));
    application.tiles.push_back(TileImage{.physical_tile = tile, .segments = std::move(segments)});
    return application;
}

Bytes slice(const Bytes& bytes, std::size_t offset, std::size_t length) {
    return Bytes(bytes.begin() + offset, bytes.begin() + offset + length);
}

// low takes only its first 0x40 of 0x100 bytes from blob 0, and high takes all of blob 1.
const Segment low{.address = 0x4c010, .memory_size = 0x100, .blob = 0, .file_size = 0x40};
const Segment high{.address = 0x4d000, .memory_size = 0x10, .blob = 1, .file_size = 0x10};

TEST(TileImageTest, FileBytesThenZeros) {
    const Application application = with_segments({low});
    const Bytes image = application.tile_image(3).take();
    // The image starts at low's address, not at tile memory's start, so its size is low's memory
    // size.
    ASSERT_EQ(image.size(), 0x100u);
    EXPECT_EQ(slice(image, 0, 0x40), slice(application.blobs[0].bytes, 0, 0x40));
    EXPECT_EQ(slice(image, 0x40, 0xc0), Bytes(0xc0));
}

TEST(TileImageTest, GapsAreZeroAndOrderDoesNotMatter) {
    const Application forward = with_segments({low, high});
    const Application backward = with_segments({high, low});
    const Bytes image = forward.tile_image(3).take();
    // 0x4d010 - 0x4c010 = 0x1000: low fills 0..0x100, zeros follow up to 0xff0, and high's 0x10
    // bytes end it.
    ASSERT_EQ(image.size(), 0x1000u);
    EXPECT_EQ(slice(image, 0x100, 0xef0), Bytes(0xef0));
    EXPECT_EQ(slice(image, 0xff0, 0x10), forward.blobs[1].bytes);
    EXPECT_EQ(backward.tile_image(3).take(), image);
}

TEST(TileImageTest, EmptySegmentsMoveTheBase) {
    const Segment empty{.address = 0x4c000, .memory_size = 0, .blob = 0};
    const Segment small{.address = 0x4c010, .memory_size = 0x10, .blob = 1, .file_size = 0x10};
    const Application application = with_segments({empty, small});
    const Bytes image = application.tile_image(3).take();
    // The empty segment at 0x4c000 lowers the start although it holds nothing, so small lands at
    // offset 0x10.
    ASSERT_EQ(image.size(), 0x20u);
    EXPECT_EQ(slice(image, 0, 0x10), Bytes(0x10));
    EXPECT_EQ(slice(image, 0x10, 0x10), application.blobs[1].bytes);

    // A tile whose only segment is empty gives an empty image, not the no-segments error.
    EXPECT_EQ(with_segments({empty}).tile_image(3).take().size(), 0u);
}

TEST(TileImageTest, SharedBlobsAndBlobOffsets) {
    Application application = with_segments({low});
    application.tiles.push_back(TileImage{
        .physical_tile = 9,
        .segments = {Segment{.address = 0x4c010, .memory_size = 0x20, .blob = 0, .blob_offset = 0x20, .file_size = 0x20}}});
    const Bytes first = application.tile_image(3).take();
    const Bytes second = application.tile_image(9).take();
    // Tile 9 reads blob 0 from offset 0x20, the bytes tile 3 placed at 0x20..0x40.
    EXPECT_EQ(slice(second, 0, 0x20), slice(first, 0x20, 0x20));
}

TEST(TileImageTest, Errors) {
    const Application application = with_segments({low});
    auto unknown = application.tile_image(4);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().display(), "invalid package: unknown tile 4");

    auto empty = with_segments({}).tile_image(3);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().display(), "invalid package: tile has no loadable segments");

    // Not validated: still nothing is read outside the blob.
    auto outside = with_segments({Segment{.address = 0x4c010, .memory_size = 0x200, .blob = 1, .file_size = 0x200}})
                       .tile_image(3);
    // The segment asks 0x200 file bytes of the 0x10-byte blob 1, and tile_image reports that
    // instead of reading them.
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.error().display(), "invalid package: invalid segment on tile 3");
}

}  // namespace
}  // namespace ipu::package
