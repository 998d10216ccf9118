// varnel-samples DIR: writes a small set of input files for trying the
// program without hardware or the vendor SDK: a legacy tile image with its
// host-exchange manifest, a folder of per-tile ELF files, two relocatable
// kernel objects, a cycle profile and a memory profile; and for the device
// commands a secondary bootloader, a configuration image, a diagnostic
// package with a completion binding, and a generated host graph package
// with its input.

#include <elf.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ipu/package/application.hpp"
#include "ipu/package/memory_profile.hpp"
#include "varnel/testing/device_fixtures.hpp"
#include "varnel/testing/elf_builder.hpp"
#include "varnel/testing/legacy_image.hpp"
#include "varnel/testing/profiles.hpp"
#include "varnel/testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using varnel::testing::elf::ElfBuilder;
using varnel::testing::elf::words;

void legacy_image(const fs::path& dir) {
    varnel::testing::LegacyFile legacy;
    legacy.template_bytes = varnel::testing::noise(0x400, 7);
    legacy.tiles.resize(64);
    for (std::uint32_t tile = 0; tile < 64; tile += 8) {
        legacy.tiles[tile].patches = {{0x40, words({tile, tile + 1, tile + 2, tile + 3})}};
    }
    varnel::testing::write_file(dir / "app.ipuimg", legacy.build());
    varnel::testing::write_file(dir / "app.manifest",
                                "# host exchange of the sample application\n"
                                "IPU-HOST-EXCHANGE 1\n"
                                "page 0 4096\n"
                                "page 1 64\n"
                                "attach 1\n"
                                "attach 0\n"
                                "command 1 0\n"
                                "startup-mark 2\n"
                                "call initialize 1 3\n"
                                "call graph 2 5\n"
                                "input graph 0 0 0 256\n"
                                "output graph 0 256 0 128\n");
}

void tile_directory(const fs::path& dir) {
    const fs::path tiles = dir / "tiles";
    fs::create_directories(tiles);
    for (std::uint32_t tile = 0; tile < 1472; ++tile) {
        ElfBuilder builder;
        builder.object_type(ET_EXEC).entry(0x4c010);
        // Most tiles share their code; every 16th tile has its own.
        builder.segment({.vaddr = 0x4c010, .memsz = 0x100, .data = words({0x1234, tile % 16 == 0 ? tile : 0u})});
        varnel::testing::write_file(tiles / ("t_" + std::to_string(tile) + ".elf"), builder.build());
    }
}

void kernel_objects(const fs::path& dir) {
    ElfBuilder main_object;
    main_object.function("main", main_object.text(".text", words({0, 0, 0})));
    varnel::testing::write_file(dir / "main.o", main_object.build());

    ElfBuilder helper;
    helper.function("helper", helper.text(".text", words({1, 2})));
    varnel::testing::write_file(dir / "helper.o", helper.build());

    varnel::testing::write_file(dir / "kernel.c", "void kernel(void) {}\n");
}

void profiles(const fs::path& dir) {
    varnel::testing::write_synthetic_profile(dir / "cycles.capnp", 16, 4000, 3);

    ipu::package::MemoryProfile memory;
    memory.memory_base = 0x4c000;
    memory.memory_size = 0x9c000;
    for (std::uint16_t tile = 0; tile < 2; ++tile) {
        ipu::package::TileMemory entry;
        entry.logical_tile = tile;
        entry.physical_tile = static_cast<std::uint16_t>(tile * 2);
        entry.regions.push_back({.address = 0x4c010, .size = 0x400, .category = "code", .name = "kernel",
                                 .tensor = std::nullopt, .live_from = 0, .live_until = ~std::uint64_t{0}});
        entry.regions.push_back({.address = 0x58000, .size = 0x800, .category = "tensor", .name = "q",
                                 .tensor = 3, .live_from = 1, .live_until = 6});
        memory.tiles.push_back(std::move(entry));
    }
    varnel::testing::write_file(dir / "memory.capnp", varnel::testing::encode_memory_profile(memory));
}

// What the device commands take besides a package, and a package that
// "run-diagnostic" and "run-output" can run: 64 tiles, a completion word on
// tile 9, three 32-bit values on tiles 1 to 3, and an entry point with the
// eight external syncs of an output run.
void device_inputs(const fs::path& dir) {
    varnel::testing::write_file(dir / "bootloader.elf", varnel::testing::bootloader_elf());
    varnel::testing::write_file(dir / "device.ipucfg", varnel::testing::configuration_image({{0x2004, 1}, {0x302c, 7}}));

    ipu::package::Application diagnostic = varnel::testing::loadable_application();
    diagnostic.entry_points.push_back({.name = "main", .command = 1, .external_syncs = 8});
    diagnostic.outputs.push_back({.name = "completion", .dtype = "u32", .shape = {1},
                                  .slices = {{.tile = 9, .tile_address = 0x4c100, .file_offset = 0, .size = 4}}});
    ipu::package::Binding values{.name = "values", .dtype = "u32", .shape = {3}};
    for (std::uint32_t tile = 1; tile <= 3; ++tile) {
        values.slices.push_back({.tile = tile, .tile_address = 0x4c010 + 4 * tile, .file_offset = 4 * (tile - 1), .size = 4});
    }
    diagnostic.outputs.push_back(std::move(values));
    varnel::testing::write_file(dir / "diagnostic.pkg", diagnostic.encode().value());

    // A generated host graph for "host-run" and its input: two invocations
    // of 16 bytes and 8 resident bytes (see device_fixtures.hpp).
    varnel::testing::write_file(dir / "graph.pkg", varnel::testing::host_graph_application().encode().value());
    std::string input;
    for (int i = 0; i < 40; ++i) input.push_back(static_cast<char>('a' + i % 26));
    varnel::testing::write_file(dir / "graph.in", input);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: varnel-samples DIR\n");
        return 2;
    }
    const fs::path dir = argv[1];
    fs::create_directories(dir);
    legacy_image(dir);
    tile_directory(dir);
    kernel_objects(dir);
    profiles(dir);
    device_inputs(dir);
    return 0;
}
