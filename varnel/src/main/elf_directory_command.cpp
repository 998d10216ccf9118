/*
 * Builds a package from a directory of per-tile ELF files named t_0.elf, t_1.elf and so on, one
 * for every tile of the d600 topology. Each file's non-empty loadable segments at or above the
 * application base become tile segments whose bytes are stored as application blobs. A single
 * entry point named elf-directory carries the requested external sync count. The package is
 * written out, and one line reports the tile, unique blob and sync counts.
 */
#include <elf.h>
#include <fmt/format.h>

#include "ipu/base/io.hpp"
#include "ipu/elf/object.hpp"
#include "ipu/exchange/topology.hpp"
#include "ipu/package/application.hpp"
#include "varnel/arms.hpp"
#include "varnel/package_files.hpp"
#include "varnel/report.hpp"

namespace varnel {

namespace {

// Application tile images begin here; below lies the secondary bootloader.
constexpr std::uint64_t kApplicationBase = 0x4c010;
// Applied unchanged to every imported segment.
constexpr std::uint32_t kSegmentFlags = 7;

}  // namespace

Outcome run_package_elf_directory(PackageElfDirectory command, Context&) {
    ipu::package::Application application;
    // Every tile number needs its file. A missing or unparsable file ends the command before any
    // package is written.
    const std::size_t tile_count = ipu::exchange::Topology::d600().tile_count();
    for (std::size_t tile = 0; tile < tile_count; ++tile) {
        const auto bytes = IPU_TRY(ipu::io::read_file(command.directory / fmt::format("t_{}.elf", tile)));
        const auto object = IPU_TRY(ipu::elf::ObjectFile::parse(bytes));
        ipu::package::TileImage image;
        image.physical_tile = static_cast<std::uint32_t>(tile);
        image.entry_point = static_cast<std::uint32_t>(object.entry());
        for (const auto& segment : object.segments()) {
            if (segment.type != PT_LOAD) continue;
            const auto data = IPU_TRY(object.segment_data(segment));
            // Empty segments and those starting below the application base are skipped, so
            // bootloader segments never enter the package.
            if (data.empty() || segment.virtual_address < kApplicationBase) continue;
            // Identical segment contents share one blob: the application
            // finds them by digest and keeps one copy.
            const std::size_t blob = application.add_blob(ipu::package::Bytes(data.begin(), data.end()));
            // The 64-bit address and memory size are cut to 32 bits. file_size is the number of
            // bytes actually read, and memory_size may exceed it.
            image.segments.push_back({.address = static_cast<std::uint32_t>(segment.virtual_address),
                                      .memory_size = static_cast<std::uint32_t>(segment.memory_size),
                                      .blob = blob,
                                      .blob_offset = 0,
                                      .file_size = static_cast<std::uint32_t>(data.size()),
                                      .flags = kSegmentFlags});
        }
        // Tiles are appended in tile-number order, so tiles[i] holds physical tile i.
        application.tiles.push_back(std::move(image));
    }
    application.entry_points.push_back({.name = "elf-directory", .command = 0, .external_syncs = command.external_syncs});

    IPU_TRY(write_package(application, command.output));
    report::line("tiles={} uniqueBlobs={} externalSyncs={} output={}", application.tiles.size(),
                 application.blobs.size(), command.external_syncs, report::path(command.output));
    return {};
}

}  // namespace varnel
