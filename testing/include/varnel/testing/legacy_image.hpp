#pragma once
// Legacy "IPUIMG1" tile images for tests: built field by field, each field
// can be spoiled on its own. Header-only, so that tests built with their own
// copy of the package library can use it too.

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "ipu/base/bytes.hpp"
#include "ipu/package/application.hpp"
#include "ipu/package/legacy.hpp"

namespace varnel::testing {

using ipu::package::Bytes;
using ipu::package::crc32;

inline Bytes noise(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (auto& byte : bytes) byte = static_cast<std::byte>(generator());
    return bytes;
}

struct Patch {
    std::uint32_t offset;
    Bytes data;
};

// Defaults: one tile, no patches, a 0x100-byte template linked at 0x4c010.
struct LegacyFile {
    std::uint32_t version = 1;
    std::uint32_t base = 0x4c010;
    std::uint32_t entry = 0x4c010;
    std::uint32_t template_tile = 0;
    std::uint32_t reserved = 0;
    std::optional<std::uint32_t> tile_count;   // default: tiles.size()
    std::optional<std::uint32_t> image_size;   // default: the template's length
    std::optional<std::uint32_t> template_crc;  // default: the right one
    Bytes template_bytes = noise(0x100, 9);
    struct Tile {
        std::vector<Patch> patches;
        std::optional<std::uint64_t> patch_offset{};  // default: where the list was put
        std::optional<std::uint32_t> patch_size{};
        std::optional<std::uint32_t> image_crc{};
    };
    std::vector<Tile> tiles = {Tile{}};
    Bytes tail;  // bytes after the patch lists

    // The image a tile should end up with.
    Bytes image(const Tile& tile) const {
        Bytes image = template_bytes;
        for (const auto& patch : tile.patches) std::memcpy(image.data() + patch.offset, patch.data.data(), patch.data.size());
        return image;
    }

    Bytes build() const {
        Bytes file;
        auto append = [](Bytes& to, auto value) {
            const auto bytes = ipu::bytes::little_endian(value);
            to.insert(to.end(), bytes.begin(), bytes.end());
        };
        auto put32 = [&](std::uint32_t value) { append(file, value); };
        auto put64 = [&](std::uint64_t value) { append(file, value); };
        const Bytes magic = Bytes{std::byte{'I'}, std::byte{'P'}, std::byte{'U'}, std::byte{'I'}, std::byte{'M'}, std::byte{'G'}, std::byte{'1'}, std::byte{0}};
        file.insert(file.end(), magic.begin(), magic.end());
        put32(version);
        put32(tile_count.value_or(static_cast<std::uint32_t>(tiles.size())));
        put32(base);
        put32(image_size.value_or(static_cast<std::uint32_t>(template_bytes.size())));
        put32(entry);
        put32(template_crc.value_or(crc32(template_bytes)));
        put32(template_tile);
        put32(reserved);
        std::vector<Bytes> lists;
        for (const auto& tile : tiles) {
            Bytes list;
            for (const auto& patch : tile.patches) {
                for (std::uint32_t value : {patch.offset, static_cast<std::uint32_t>(patch.data.size())}) append(list, value);
                list.insert(list.end(), patch.data.begin(), patch.data.end());
            }
            lists.push_back(std::move(list));
        }
        std::uint64_t offset = 40 + 16 * tiles.size() + template_bytes.size();
        for (std::size_t i = 0; i < tiles.size(); ++i) {
            put64(tiles[i].patch_offset.value_or(offset));
            put32(tiles[i].patch_size.value_or(static_cast<std::uint32_t>(lists[i].size())));
            put32(tiles[i].image_crc ? *tiles[i].image_crc : crc32(image(tiles[i])));
            offset += lists[i].size();
        }
        file.insert(file.end(), template_bytes.begin(), template_bytes.end());
        for (const auto& list : lists) file.insert(file.end(), list.begin(), list.end());
        file.insert(file.end(), tail.begin(), tail.end());
        return file;
    }
};

}  // namespace varnel::testing
