/*
 * Builds inputs for tests: a bootloader ELF with one noise-filled segment, applications whose tile
 * images are noise blobs, and a host-graph application that adds tensors and a host exchange on
 * top of those tile images. It also builds the bytes a host call is expected to produce from its
 * input, and a configuration image of 32-bit record pairs. host_graph_application starts from
 * loadable_application. expected_call_output takes a HostCall such as those host_graph_application
 * declares and derives its output only from the call's slices, its command number and the input.
 */
#include "varnel/testing/device_fixtures.hpp"

#include <elf.h>

#include <algorithm>

#include "ipu/base/bytes.hpp"
#include "varnel/testing/elf_builder.hpp"
#include "varnel/testing/legacy_image.hpp"

namespace varnel::testing {

// The single segment is loaded at the entry address. Its memory size is 64 bytes larger than its
// file data, so the segment has a tail past what the file carries.
ipu::package::Bytes bootloader_elf(std::size_t file_bytes) {
    elf::ElfBuilder builder;
    builder.object_type(ET_EXEC).entry(0x4c000);
    builder.segment({.vaddr = 0x4c000,
                     .memsz = static_cast<std::uint32_t>(file_bytes + 64),
                     .data = noise(file_bytes, 0xb007)});
    return builder.build();
}

// Each tile gets its own noise blob, seeded with tile + 1 so every tile's bytes come from a
// different seed. It also gets one segment at the entry point whose file and memory sizes both
// equal tiles.image_bytes(tile).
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

ipu::package::Application host_graph_application(std::size_t tiles) {
    using namespace ipu::package;
    Application application = loadable_application({.count = tiles});
    // Every tile gets the same diagnostic address as its entry point.
    for (auto& tile : application.tiles) tile.diagnostic_address = 0x4c010;
    application.inputs.push_back({.name = "tokens", .dtype = "u8", .shape = {16},
                                  .slices = {{.tile = 1, .tile_address = 0x4c100, .size = 16}}});
    application.weights.push_back({.name = "weights", .dtype = "u8", .shape = {8},
                                   .slices = {{.tile = 2, .tile_address = 0x4c180, .size = 8}}});
    application.outputs.push_back({.name = "logits", .dtype = "u8", .shape = {12},
                                   .slices = {{.tile = 3, .tile_address = 0x4c200, .size = 12}}});
    application.outputs.push_back({.name = "runtime-completion", .dtype = "u32", .shape = {1},
                                   .slices = {{.tile = 5, .tile_address = 0x4c400, .size = 4}}});
    HostExchange& exchange = application.host_exchange;
    exchange.startup_mark = 1;
    exchange.command_page = 1;
    exchange.command_offset = 0;
    // The command goes at offset 0 of page 1. The call inputs below sit at offsets 64 and 128 of
    // the same page, and the graph output at offset 0 of page 2.
    exchange.pages = {{.index = 1, .size = 4096}, {.index = 2, .size = 4096}};
    exchange.attach_order = {1, 2};
    // The command numbers 1 and 2 are the ones entry_points names below for the same call names.
    exchange.calls = {
        {.name = "initialize",
         .command = 1,
         .phases = 1,
         .inputs = {{.page = 1, .page_offset = 64, .file_offset = 0, .size = 8}}},
        {.name = "graph",
         .command = 2,
         .phases = 4,
         .inputs = {{.page = 1, .page_offset = 128, .file_offset = 0, .size = 16}},
         .outputs = {{.page = 2, .page_offset = 0, .file_offset = 0, .size = 12}},
         .invocations = 2},
    };
    application.entry_points = {{.name = "initialize", .command = 1}, {.name = "graph", .command = 2}};
    return application;
}

// Rebuilds the call's input in a buffer as long as the furthest input slice end, copying each
// slice from the same file offset of input. It then sets every byte x of each output slice to the
// low byte of x + command + read[x mod read size]. For the graph call (command 2, 16 input bytes),
// output byte 5 is 5 + 2 + input[5], cut to a byte. input must cover every input slice, since
// copy_n does not check its length.
ipu::package::Bytes expected_call_output(const ipu::package::HostCall& call, const ipu::package::Bytes& input) {
    auto end = [](const std::vector<ipu::package::HostSlice>& slices) {
        std::uint64_t end = 0;
        for (const auto& slice : slices) end = std::max(end, slice.file_offset + slice.size);
        return end;
    };
    ipu::package::Bytes read(end(call.inputs));
    for (const auto& slice : call.inputs) {
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(slice.file_offset), slice.size,
                    read.begin() + static_cast<std::ptrdiff_t>(slice.file_offset));
    }
    ipu::package::Bytes output(end(call.outputs));
    for (const auto& slice : call.outputs) {
        for (std::uint64_t x = slice.file_offset; x < slice.file_offset + slice.size; ++x) {
            // A call without inputs leaves read empty, and d is then 0, so the modulo never
            // divides by zero.
            const std::uint64_t d = read.empty() ? 0 : std::to_integer<std::uint64_t>(read[x % read.size()]);
            output[x] = static_cast<std::byte>(x + call.command + d);
        }
    }
    return output;
}

ipu::package::Bytes configuration_image(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records) {
    // The layout is an 8-byte magic, the record count at offset 8, then each record as two 32-bit
    // words from offset 12. Two records give 12 + 16 = 28 bytes.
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
