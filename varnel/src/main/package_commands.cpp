/*
 * Handles two package commands. Inspection reads a package and reports totals for its blobs,
 * bindings, entry points and config writes. It can also list every binding with its slices. For
 * one physical tile it lists that tile's segments and may dump words stored at an address through
 * the segment's blob. Extraction writes the image the package gives for a physical tile to a file.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "ipu/base/bytes.hpp"
#include "ipu/base/io.hpp"
#include "ipu/base/text.hpp"
#include "varnel/arms.hpp"
#include "varnel/package_files.hpp"
#include "varnel/report.hpp"

namespace varnel {

namespace {

using ipu::package::Application;
using ipu::package::Binding;
using ipu::package::TileImage;

// The most words one --address dump prints.
constexpr std::size_t dump_words = 16;

void report_bindings(const Application& application) {
    // The three binding lists are walked in a fixed order (input, output, weight) through
    // pointers, so one loop prints them all with their kind label.
    const std::array<std::pair<const char*, const std::vector<Binding>*>, 3> lists = {{
        {"input", &application.inputs},
        {"output", &application.outputs},
        {"weight", &application.weights},
    }};
    for (const auto& [kind, bindings] : lists) {
        for (const Binding& binding : *bindings) {
            // The visible name is computed once and reused on each slice line, so slices can be
            // matched to their binding.
            const std::string name = ipu::text::visible(binding.name);
            report::line("binding kind={} name={} dtype={} shape=[{}] slices={}", kind, name,
                         ipu::text::visible(binding.dtype), fmt::join(binding.shape, ", "), binding.slices.size());
            for (std::size_t index = 0; index < binding.slices.size(); ++index) {
                const auto& slice = binding.slices[index];
                // index is the slice's position in its binding's list, counted from 0.
                report::line("slice binding={} index={} tile={} address={:#x} offset={} size={}", name, index,
                             slice.tile, slice.tile_address, slice.file_offset, slice.size);
            }
        }
    }
}

// Up to sixteen words of the blob bytes stored for `address`, read on to the
// end of the blob even past the segment's own bytes.
Outcome report_words(const Application& application, const TileImage& tile, std::uint32_t address) {
    // A segment holds address when address lies in [segment address, segment address + file_size).
    // The sum is taken in 64 bits so that a segment ending at 2^32 does not wrap. An address past
    // file_size but inside memory_size is reported as not stored.
    const auto segment = std::find_if(tile.segments.begin(), tile.segments.end(), [&](const auto& candidate) {
        return candidate.address <= address &&
               std::uint64_t{address} < std::uint64_t{candidate.address} + candidate.file_size;
    });
    if (segment == tile.segments.end()) {
        return ipu::fail(ipu::Error(fmt::format("address {:#x} is not stored for tile {}", address, tile.physical_tile)));
    }
    const auto& bytes = application.blobs[segment->blob].bytes;
    // This is the address's byte in the blob. For example, blob_offset 0x100, segment address
    // 0x1000 and address 0x1008 give 0x108.
    const std::uint64_t start = segment->blob_offset + (address - segment->address);
    // Only whole words are printed. With 10 bytes left after start, 2 words are printed; with
    // fewer than 4 bytes left, nothing is printed and the command still succeeds.
    const std::size_t words = std::min<std::size_t>(dump_words, (bytes.size() - start) / 4);
    for (std::size_t i = 0; i < words; ++i) {
        const std::uint32_t value = ipu::bytes::load_u32(bytes, start + 4 * i);
        report::line("word address={:#x} value={:#010x}", std::uint64_t{address} + 4 * i, value);
    }
    return {};
}

}  // namespace

Outcome run_package_inspect(PackageInspect command, Context&) {
    const Application application = IPU_TRY(read_package(command.package));
    std::uint64_t uncompressed_bytes = 0;
    // The reported uncompressed size is the sum of the byte sizes of all blobs.
    for (const auto& blob : application.blobs) uncompressed_bytes += blob.bytes.size();
    report::line("compiler={} tiles={} blobs={} uncompressedBytes={} inputs={} outputs={} weights={} entries={} "
                 "configWrites={}",
                 ipu::text::visible(application.compiler_version), application.tiles.size(), application.blobs.size(),
                 uncompressed_bytes, application.inputs.size(), application.outputs.size(), application.weights.size(),
                 application.entry_points.size(), application.device_config_writes.size());
    if (command.bindings) report_bindings(application);
    // Without a tile the command ends after the summary and bindings, and an address is looked at
    // only once a tile is chosen.
    if (!command.tile) return {};

    const auto tile = std::find_if(application.tiles.begin(), application.tiles.end(),
                                   [&](const TileImage& image) { return image.physical_tile == *command.tile; });
    if (tile == application.tiles.end()) {
        return ipu::fail(ipu::Error(fmt::format("package has no physical tile {}", *command.tile)));
    }
    report::line("tile={} entry={:#x} command={:#x} diagnostic={:#x} segments={}", tile->physical_tile,
                 tile->entry_point, tile->command_address, tile->diagnostic_address, tile->segments.size());
    for (const auto& segment : tile->segments) {
        report::line("segment address={:#x} memorySize={} fileSize={} flags={:#x} blob={} blobOffset={}",
                     segment.address, segment.memory_size, segment.file_size, segment.flags, segment.blob,
                     segment.blob_offset);
    }
    if (command.address) return report_words(application, *tile, *command.address);
    return {};
}

Outcome run_package_extract_tile(PackageExtractTile command, Context&) {
    const Application application = IPU_TRY(read_package(command.package));
    // The image comes from the package itself, a failure stops the command, and the file is
    // written before the summary line.
    const auto image = IPU_TRY(application.tile_image(command.physical_tile));
    IPU_TRY(ipu::io::write_file(command.output, image));
    report::line("physicalTile={} bytes={} output={}", command.physical_tile, image.size(),
                 report::path(command.output));
    return {};
}

}  // namespace varnel
