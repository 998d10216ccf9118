#pragma once
// The full-size package the package benchmarks share: its tile images, and
// the package written and read whole.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ipu/base/io.hpp"
#include "ipu/package/application.hpp"

namespace bench {

// Hands `take` each of `tiles` tile-image-like images of `size` bytes, in
// tile order: mostly words from a small instruction vocabulary, a quarter of
// them random operands, each image stamped with its tile. The generator's
// seed is fixed, so every benchmark sees the same bytes.
template <class Take>
void tile_images(std::uint32_t tiles, std::uint32_t size, Take&& take) {
    std::mt19937 random(1472);
    std::vector<std::uint32_t> vocabulary(256);
    for (auto& word : vocabulary) word = random();
    for (std::uint32_t tile = 0; tile < tiles; ++tile) {
        ipu::package::Bytes bytes(size);
        for (std::size_t offset = 0; offset < size; offset += 4) {
            const std::uint32_t word = random() % 4 == 0 ? random() : vocabulary[random() % vocabulary.size()];
            std::memcpy(bytes.data() + offset, &word, 4);
        }
        std::memcpy(bytes.data(), &tile, 4);
        take(tile, std::move(bytes));
    }
}

// Those images as an application: one blob and one tile per image, its one
// segment at 0x4c010 over the whole blob.
inline ipu::package::Application image_application(std::uint32_t tiles, std::uint32_t size) {
    ipu::package::Application application;
    tile_images(tiles, size, [&](std::uint32_t tile, ipu::package::Bytes bytes) {
        const std::size_t blob = application.add_blob(std::move(bytes));
        application.tiles.push_back(ipu::package::TileImage{
            .physical_tile = tile,
            .entry_point = 0x4c010,
            .segments = {ipu::package::Segment{.address = 0x4c010, .memory_size = size, .blob = blob, .file_size = size}}});
    });
    return application;
}

inline void write_package(const ipu::package::Application& application, const std::filesystem::path& path) {
    auto file = ipu::io::OutputFile::create(path);
    if (!file.ok()) throw std::runtime_error(file.error().text());
    auto result = application.write(file.take());
    if (!result.ok()) throw std::runtime_error(result.error().display());
}

inline ipu::package::Application read_package(const std::filesystem::path& path) {
    auto file = ipu::io::InputFile::open(path);
    if (!file.ok()) throw std::runtime_error(file.error().text());
    auto application = ipu::package::Application::read(file.take());
    if (!application.ok()) throw std::runtime_error(application.error().display());
    return application.take();
}

}  // namespace bench
