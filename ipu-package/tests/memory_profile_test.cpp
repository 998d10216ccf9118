// The memory-profile reader over messages made with the generated builders.

#include <capnp/any.h>
#include <capnp/message.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

#include "ipu/package/memory_profile.hpp"
#include "ipu/package/schema/memory_profile.capnp.h"
#include "varnel/testing/profiles.hpp"

namespace ipu::package {
namespace {

using varnel::testing::encode_memory_profile;

// The largest u64, used to show that a 64-bit region field round-trips at its top value.
constexpr std::uint64_t to_the_end = std::numeric_limits<std::uint64_t>::max();

Result<MemoryProfile, PackageError> read_profile(const std::vector<std::byte>& bytes) {
    return MemoryProfile::read(std::span<const std::byte>(bytes));
}

// Every message starts at schema version 1, so only the fields that fill sets differ, and unset
// fields read as Cap'n Proto defaults.
std::vector<std::byte> built(const std::function<void(schema::MemoryProfile::Builder)>& fill) {
    capnp::MallocMessageBuilder builder;
    auto root = builder.initRoot<schema::MemoryProfile>();
    root.setSchemaVersion(1);
    fill(root);
    return varnel::testing::message_bytes(builder);
}

// Regions that overlap, leave the window, are empty or live backwards are
// all carried as written.
MemoryProfile sample_profile() {
    MemoryProfile profile;
    profile.memory_base = 0x4c000;
    profile.memory_size = 0x9c000;
    profile.tiles.push_back(TileMemory{
        3,
        1471,
        {MemoryRegion{0x4c010, 0x100, "code", "encoder", std::nullopt, 0, to_the_end},
         MemoryRegion{0x4c080, 0, "tensor", "x \"y\"", 0, 7, 3},
         MemoryRegion{0x10, 0xfffffff0, "stack", "", 42, 1, 2}}});
    // A second tile has the largest 16-bit tile numbers and no regions.
    profile.tiles.push_back(TileMemory{65535, 0, {}});
    return profile;
}

TEST(MemoryProfileReader, ReadsEveryFieldInFileOrder) {
    auto read = read_profile(encode_memory_profile(sample_profile()));
    ASSERT_TRUE(read.ok()) << read.error().display();
    // The whole profile must come back unchanged, with tiles and regions in their written order.
    EXPECT_EQ(read.value(), sample_profile());

    // A profile with no tiles must also round-trip, keeping its base and size.
    MemoryProfile empty;
    empty.memory_base = 7;
    empty.memory_size = 9;
    read = read_profile(encode_memory_profile(empty));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), empty);
}

TEST(MemoryProfileReader, OnlyVersionOne) {
    // Both 0, which an unset field also reads as, and 2 are rejected; only version 1 is read.
    for (std::uint32_t version : {0u, 2u}) {
        auto read = read_profile(encode_memory_profile(sample_profile(), version));
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().kind(), PackageError::Kind::Invalid);
        EXPECT_EQ(read.error().display(),
                  "invalid package: unsupported memory profile schema version " + std::to_string(version));
    }
}

TEST(MemoryProfileReader, TileNumbersMustFitSixteenBits) {
    struct Case {
        std::uint32_t logical;
        std::uint32_t physical;
        std::string outcome;
    };
    // 65535 is the largest accepted value and 65536 the first rejected one. When both numbers are
    // too large, the logical tile is reported, so it is checked first.
    const Case cases[] = {
        {65535, 65535, "read"},
        {65536, 0, "invalid package: logical tile exceeds u16"},
        {0, 65536, "invalid package: physical tile exceeds u16"},
        {0xffffffff, 0xffffffff, "invalid package: logical tile exceeds u16"},
    };
    for (const auto& c : cases) {
        auto read = read_profile(built([&](schema::MemoryProfile::Builder root) {
            // Tile 0 stays at its defaults, so any rejection comes from tile 1.
            auto tiles = root.initTiles(2);
            tiles[1].setLogicalTile(c.logical);
            tiles[1].setPhysicalTile(c.physical);
        }));
        EXPECT_EQ(read.ok() ? "read" : read.error().display(), c.outcome) << c.logical << " " << c.physical;
        if (read.ok()) {
            EXPECT_EQ(read.value().tiles[1].logical_tile, 65535);
            EXPECT_EQ(read.value().tiles[1].physical_tile, 65535);
        }
    }
}

TEST(MemoryProfileReader, TensorOnlyWithItsFlag) {
    auto read = read_profile(built([](schema::MemoryProfile::Builder root) {
        auto regions = root.initTiles(1)[0].initRegions(2);
        // A tensor value without its flag reads as absent, while a flag with tensor 0 reads as
        // present, so zero and absence stay distinct.
        regions[0].setTensor(7);
        regions[1].setHasTensor(true);
        regions[1].setTensor(0);
    }));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().tiles[0].regions[0].tensor, std::nullopt);
    EXPECT_EQ(read.value().tiles[0].regions[1].tensor, std::optional<std::uint64_t>(0));
}

// Regions written with a smaller struct than the schema's must still read, with the fields they
// lack taking their defaults.
TEST(MemoryProfileReader, ShortRegionsReadTheirMissingFieldsAsDefaults) {
    auto read = read_profile(built([](schema::MemoryProfile::Builder root) {
        auto tile = root.initTiles(1)[0];
        // The region list is laid out by hand through the tile's untyped first pointer, instead of
        // through the generated builder.
        auto regions = capnp::AnyStruct::Builder(kj::mv(tile)).getPointerSection()[0].initAsListOfAnyStruct(2, 1, 2);
        for (unsigned i = 0; i < 2; ++i) {
            auto data = regions[i].getDataSection();
            const std::uint32_t address = 0x5000 + i, size = 16;
            std::memcpy(data.begin(), &address, 4);
            std::memcpy(data.begin() + 4, &size, 4);
            data[8] = static_cast<kj::byte>(i);  // hasTensor on the second
            regions[i].getPointerSection()[0].setAs<capnp::Text>("heap");
        }
    }));
    ASSERT_TRUE(read.ok()) << read.error().display();
    const auto& regions = read.value().tiles[0].regions;
    EXPECT_EQ(regions[0], (MemoryRegion{0x5000, 16, "heap", "", std::nullopt, 0, 0}));
    EXPECT_EQ(regions[1], (MemoryRegion{0x5001, 16, "heap", "", 0, 0, 0}));
}

TEST(MemoryProfileReader, DamagedAndNonUtf8) {
    // Each bad string is tried once as a category and once as a name, the two text fields the
    // reader decodes.
    for (const std::string_view bad : {std::string_view("cat\xff"), std::string_view("\xe2\x82")}) {
        MemoryProfile profile = sample_profile();
        profile.tiles[0].regions[1].category = std::string(bad);
        auto read = read_profile(encode_memory_profile(profile));
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().kind(), PackageError::Kind::Utf8);
        profile = sample_profile();
        profile.tiles[0].regions[2].name = std::string(bad);
        read = read_profile(encode_memory_profile(profile));
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().kind(), PackageError::Kind::Utf8);
    }
    MemoryProfile profile = sample_profile();
    profile.tiles[0].regions[0].name = "\xc3(";
    // The message gives the length of the bad sequence and the index where it starts.
    EXPECT_EQ(read_profile(encode_memory_profile(profile)).error().display(),
              "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 0");

    auto bytes = encode_memory_profile(sample_profile());
    // Cutting the last 16 bytes leaves the message's segment table promising more than is there,
    // which is reported as a Cap'n Proto error rather than a UTF-8 or Invalid one.
    bytes.resize(bytes.size() - 16);
    auto read = read_profile(bytes);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), PackageError::Kind::Capnp);
    // Empty input is also a Cap'n Proto error.
    EXPECT_EQ(read_profile({}).error().kind(), PackageError::Kind::Capnp);
}

}  // namespace
}  // namespace ipu::package
