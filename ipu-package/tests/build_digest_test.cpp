#include <gtest/gtest.h>

#include "ipu/package/application.hpp"
#include "package_fixtures.hpp"

namespace ipu::package {
namespace {

Bytes hex_bytes(std::string_view hex) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] == ' ') {
            --i;
            continue;
        }
        bytes.push_back(static_cast<std::byte>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// The stream of the empty application, byte for byte.
Bytes empty_stream() {
    Bytes stream = hex_bytes(
        "02000000 0500000000000000 6970753231 00c00400 00c00900 0500000000000000 302e312e30");
    stream.resize(stream.size() + 96);
    return stream;
}

TEST(BuildDigest, EmptyApplicationStream) {
    const Bytes stream = empty_stream();
    EXPECT_EQ(stream.size(), 134u);
    EXPECT_EQ(Application{}.build_digest(), sha256(stream));
    EXPECT_EQ(hex_digest(Application{}.build_digest()),
              "3e5bef17d444e15d3cb3cee7c393fe79a36a76ca7415f5db9eab3acaf0ab0cd1");
}

TEST(BuildDigest, ExternalSyncsEnterOnlyWhenNotZero) {
    // The entry point count is the second-last count; its entries come
    // before the configuration write count.
    for (std::uint32_t syncs : {0u, 2u}) {
        Application application;
        application.entry_points.push_back(EntryPoint{"main", 1, syncs});
        Bytes stream = empty_stream();
        stream.resize(stream.size() - 16);
        const Bytes count = hex_bytes("0100000000000000");
        stream.insert(stream.end(), count.begin(), count.end());
        const Bytes entry = hex_bytes("0400000000000000 6d61696e 01000000");
        stream.insert(stream.end(), entry.begin(), entry.end());
        if (syncs != 0) {
            const Bytes extra = fixtures::bytes_of("external-syncs");
            stream.insert(stream.end(), extra.begin(), extra.end());
            const Bytes value = hex_bytes("02000000");
            stream.insert(stream.end(), value.begin(), value.end());
        }
        stream.resize(stream.size() + 8);
        EXPECT_EQ(application.build_digest(), sha256(stream)) << syncs;
    }
}

TEST(BuildDigest, FixedForAWholeApplication) {
    // Every kind of field at least once, with distinct values where two
    // fields of one record sit side by side (a tile's entry, command and
    // diagnostic addresses; a segment's sizes): a field hashed out of its
    // place changes this value. Worked out from the stream's layout on its
    // own, not with this code.
    EXPECT_EQ(hex_digest(fixtures::rich_application().build_digest()),
              "05711473e54aef38fac43c501057a64c289aec8190c003e40cdd648c332b30b1");
}

TEST(BuildDigest, ChangesWithListMembershipAndOrder) {
    const Application original = fixtures::rich_application();
    const Digest digest = original.build_digest();

    Application moved = original;
    moved.outputs.push_back(moved.inputs.front());
    moved.inputs.clear();
    EXPECT_NE(moved.build_digest(), digest);

    Application reordered_tiles = original;
    std::swap(reordered_tiles.tiles[0], reordered_tiles.tiles[1]);
    EXPECT_NE(reordered_tiles.build_digest(), digest);

    Application reordered_segments = original;
    std::swap(reordered_segments.tiles[0].segments[0], reordered_segments.tiles[0].segments[1]);
    EXPECT_NE(reordered_segments.build_digest(), digest);

    Application reordered_blobs = original;
    std::swap(reordered_blobs.blobs[0], reordered_blobs.blobs[1]);
    EXPECT_NE(reordered_blobs.build_digest(), digest);

    // Blob bytes enter only through their digests.
    Application same_digests = original;
    for (auto& blob : same_digests.blobs) blob.bytes.clear();
    EXPECT_EQ(same_digests.build_digest(), digest);
}

TEST(BuildDigest, HexDigest) {
    EXPECT_EQ(hex_digest(Digest{}), std::string(64, '0'));
    Digest digest{};
    digest[0] = 0xab;
    digest[1] = 0x05;
    EXPECT_TRUE(hex_digest(digest).starts_with("ab05"));
}

}  // namespace
}  // namespace ipu::package
