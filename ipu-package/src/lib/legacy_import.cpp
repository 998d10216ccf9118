/*
 * Turns a legacy IPUIMG file into an Application. The file holds a 40-byte header, then one
 * 16-byte record per tile, then a template image shared by every tile. Each record points at a
 * list of patches that are applied to a fresh copy of the template, and the patched image must
 * match that record's CRC. Each patched tile becomes a single segment at the linked base address.
 * Every field read goes through legacy_u32 or legacy_u64, which check bounds, and the built
 * application is validated before it is returned.
 */
#include <fmt/format.h>
#include <zlib.h>

#include <cstring>
#include <limits>

#include "ipu/base/bytes.hpp"
#include "ipu/base/log.hpp"
#include "ipu/package/application.hpp"
#include "ipu/package/legacy.hpp"
#include "ipu/package/message.hpp"

namespace ipu::package {

namespace {

// Header words: version at 8, tile count 12, base 16, image size 20, entry point 24, template CRC
// 28, template tile 32, and a word at 36 that must be zero.
constexpr std::uint64_t header_size = 40;
// Each record holds an 8-byte patch offset, a 4-byte patch size and a 4-byte image CRC.
constexpr std::uint64_t record_size = 16;
constexpr char magic[8] = {'I', 'P', 'U', 'I', 'M', 'G', '1', '\0'};
constexpr std::uint32_t format_version = 1;
// What the package builders of this system stamp on every segment.
constexpr std::uint32_t segment_flags = 7;

Unexpected<PackageError> invalid(std::string text) { return fail(PackageError::invalid(std::move(text))); }

Result<Application, PackageError> import(std::span<const std::byte> bytes) {
    // The size test comes first, so memcmp never reads past a short buffer.
    if (bytes.size() < header_size || std::memcmp(bytes.data(), magic, sizeof magic) != 0 ||
        IPU_TRY(legacy_u32(bytes, 8)) != format_version) {
        return invalid("invalid legacy IPUIMG header");
    }
    const std::uint32_t tile_count = IPU_TRY(legacy_u32(bytes, 12));
    const std::uint32_t linked_base_address = IPU_TRY(legacy_u32(bytes, 16));
    const std::uint32_t image_size = IPU_TRY(legacy_u32(bytes, 20));
    const std::uint32_t entry_point = IPU_TRY(legacy_u32(bytes, 24));
    const std::uint32_t template_crc = IPU_TRY(legacy_u32(bytes, 28));
    const std::uint32_t template_tile = IPU_TRY(legacy_u32(bytes, 32));
    if (tile_count == 0 || image_size == 0 || template_tile >= tile_count || IPU_TRY(legacy_u32(bytes, 36)) != 0) {
        return invalid("invalid legacy IPUIMG dimensions");
    }

    // 64-bit sizes: neither sum can wrap.
    const std::uint64_t records_end = header_size + record_size * tile_count;
    const std::uint64_t template_end = records_end + image_size;
    // Passing this test also puts every tile record inside the bytes.
    if (template_end > bytes.size()) return invalid("truncated legacy IPUIMG template");
    const auto template_bytes = bytes.subspan(records_end, image_size);
    if (crc32(template_bytes) != template_crc) return invalid("legacy IPUIMG template checksum");

    // Every tile gets the same segment. When it lies outside tile memory the
    // validation at the end must fail on it, so the images are checked but
    // not kept: a file whose images could never load does not get to fill
    // memory with them first.
    const std::uint64_t segment_end = std::uint64_t{linked_base_address} + image_size;
    // For example, base 0xFFFFF000 with size 0x2000 ends at 0x100001000, which is past 32 bits, so
    // no images are kept.
    const bool keep_images = segment_end <= std::numeric_limits<std::uint32_t>::max() &&
                             linked_base_address >= tile_memory_base && segment_end <= tile_memory_end;
    const auto tile_image = [&](std::uint32_t tile, std::size_t blob) {
        return TileImage{.physical_tile = tile,
                         .entry_point = entry_point,
                         .segments = {Segment{.address = linked_base_address,
                                              .memory_size = image_size,
                                              .blob = blob,
                                              .file_size = image_size,
                                              .flags = segment_flags}}};
    };

    Application application;
    // Reused for each tile. assign restores the template whether or not the last image was moved
    // out.
    Bytes image;
    for (std::uint32_t tile = 0; tile < tile_count; ++tile) {
        const std::uint64_t record = header_size + record_size * tile;
        const std::uint64_t patch_offset = IPU_TRY(legacy_u64(bytes, record));
        const std::uint32_t patch_size = IPU_TRY(legacy_u32(bytes, record + 8));
        const std::uint32_t image_crc = IPU_TRY(legacy_u32(bytes, record + 12));
        // Tests for overflow before the addition, so the sum cannot wrap past the bounds test.
        if (patch_offset > std::numeric_limits<std::uint64_t>::max() - patch_size ||
            patch_offset + patch_size > bytes.size()) {
            return invalid("legacy IPUIMG patch extent");
        }
        const std::uint64_t patch_end = patch_offset + patch_size;

        image.assign(template_bytes.begin(), template_bytes.end());
        std::uint64_t cursor = patch_offset;
        // Each patch is a 4-byte destination offset, a 4-byte size and then that many bytes. For
        // example, an entry at cursor 100 with size 16 copies bytes 108 to 123 and moves the
        // cursor to 124.
        while (cursor < patch_end) {
            const std::uint32_t offset = IPU_TRY(legacy_u32(bytes, cursor));
            const std::uint32_t size = IPU_TRY(legacy_u32(bytes, cursor + 4));
            cursor += 8;
            const std::uint64_t source_end = cursor + size;
            if (source_end > patch_end) return invalid("legacy IPUIMG patch data");
            const std::uint64_t destination_end = std::uint64_t{offset} + size;
            // image.size() is image_size, so a patch can never grow the image.
            if (destination_end > image.size()) return invalid("legacy IPUIMG patch range");
            if (size != 0) std::memcpy(image.data() + offset, bytes.data() + cursor, size);
            cursor = source_end;
        }
        // The CRC covers the whole patched image, not the patch bytes.
        if (crc32(image) != image_crc) return invalid(fmt::format("legacy IPUIMG tile {} checksum", tile));
        if (keep_images) application.tiles.push_back(tile_image(tile, application.add_blob(std::move(image))));
    }

    if (!keep_images) {
        // Tile 0's segment is what validation reports; the other tiles would
        // never be looked at.
        Application rejected;
        rejected.tiles.push_back(tile_image(0, 0));
        IPU_TRY(rejected.validate());
    }
    IPU_TRY(application.validate());
    IPU_INFO("imported legacy IPUIMG", ipu::log::number("tile_count", tile_count),
             ipu::log::number("blobs", application.blobs.size()));
    return application;
}

}  // namespace

Result<std::uint32_t, PackageError> legacy_u32(std::span<const std::byte> bytes, std::uint64_t offset) {
    // Comparing offset first keeps the subtraction from wrapping.
    if (offset > bytes.size() || bytes.size() - offset < 4) return invalid("truncated legacy IPUIMG");
    return bytes::load_u32(bytes, offset);
}

Result<std::uint64_t, PackageError> legacy_u64(std::span<const std::byte> bytes, std::uint64_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 8) return invalid("truncated legacy IPUIMG");
    return bytes::load_u64(bytes, offset);
}

std::uint32_t crc32(std::span<const std::byte> bytes) {
    // The CRC starts from 0 and takes a size_t length, so a large span is handled in a single
    // call.
    return static_cast<std::uint32_t>(
        ::crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

Result<Application, PackageError> Application::import_ipuimg(std::span<const std::byte> bytes) {
    return guarded([&] { return import(bytes); });
}

}  // namespace ipu::package
