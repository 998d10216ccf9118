#include "varnel/testing/device_fixtures.hpp"

#include <elf.h>

#include "ipu/base/bytes.hpp"
#include "varnel/testing/elf_builder.hpp"
#include "varnel/testing/legacy_image.hpp"

namespace varnel::testing {

ipu::package::Bytes bootloader_elf(std::size_t file_bytes) {
    elf::ElfBuilder builder;
    builder.object_type(ET_EXEC).entry(0x4c000);
    builder.segment({.vaddr = 0x4c000,
                     .memsz = static_cast<std::uint32_t>(file_bytes + 64),
                     .data = noise(file_bytes, 0xb007)});
    return builder.build();
}

ipu::package::Application loadable_application(const LoadableTiles& tiles) {
    ipu::package::Application application;
    for (std::size_t tile = 0; tile < tiles.count; ++tile) {
        const std::size_t length = tiles.image_bytes(tile);
        const std::size_t blob = application.add_blob(noise(length, static_cast<std::uint32_t>(tile + 1)));
        application.tiles.push_back(ipu::package::TileImage{
            .physical_tile = tiles.physical(tile),
            .entry_point = 0x4c010,
            .segments = {ipu::package::Segment{.address = 0x4c010,
                                               .memory_size = static_cast<std::uint32_t>(length),
                                               .blob = blob,
                                               .file_size = static_cast<std::uint32_t>(length)}}});
    }
    return application;
}

ipu::package::Bytes configuration_image(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records) {
    ipu::package::Bytes bytes(12 + 8 * records.size());
    const char magic[8] = {'I', 'P', 'U', 'C', 'F', 'G', '1', '\0'};
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::byte>(magic[i]);
    ipu::bytes::store_u32(bytes, 8, static_cast<std::uint32_t>(records.size()));
    for (std::size_t i = 0; i < records.size(); ++i) {
        ipu::bytes::store_u32(bytes, 12 + 8 * i, records[i].first);
        ipu::bytes::store_u32(bytes, 16 + 8 * i, records[i].second);
    }
    return bytes;
}

}  // namespace varnel::testing
