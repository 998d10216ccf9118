#pragma once
// Inputs of the device commands for tests: a secondary bootloader ELF file,
// applications the loader accepts, and configuration images.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "ipu/package/application.hpp"

namespace varnel::testing {

// A bootloader ELF file whose one load segment at 0x4c000 holds
// `file_bytes` bytes of noise (and 64 bytes more of memory).
ipu::package::Bytes bootloader_elf(std::size_t file_bytes = 1024);

struct LoadableTiles {
    std::size_t count = 64;
    // Each tile's image length (one segment at 0x4c010 of distinct noise).
    std::function<std::size_t(std::size_t tile)> image_bytes = [](std::size_t) { return std::size_t{256}; };
    // Each tile's physical number; by default its position.
    std::function<std::uint32_t(std::size_t tile)> physical = [](std::size_t tile) {
        return static_cast<std::uint32_t>(tile);
    };
};

// An application with those tiles and nothing else.
ipu::package::Application loadable_application(const LoadableTiles& tiles = {});

// A generated host graph over loadable_application()'s tiles (64 unless
// told otherwise), each with its diagnostic address at 0x4c010:
// - pages 1 (command word at 0, inputs) and 2 (outputs), 4096 bytes each,
//   attached in the order 1, 2;
// - "initialize" (command 1, 1 phase): the 8 resident bytes, one slice at
//   page 1 offset 64;
// - "graph" (command 2, 4 phases, 2 invocations): 16 input bytes at page 1
//   offset 128, 12 output bytes at page 2 offset 0;
// - bindings: input "tokens" (16 bytes on tile 1 at 0x4c100), weight
//   "weights" (8 bytes on tile 2 at 0x4c180), outputs "logits" (12 bytes on
//   tile 3 at 0x4c200) and "runtime-completion" (tile 5 at 0x4c400);
// - two entry points, startup mark 1.
// Its input is 2 x 16 + 8 = 40 bytes; its output 2 x 12 = 24 bytes.
ipu::package::Application host_graph_application(std::size_t tiles = 64);

// The output the device model gives a call for `input` (the call's whole
// input string), worked out here on its own: byte x of the output string is
// x + command + D[x mod L] (mod 256), D being the input string as the slices
// carry it (bytes no slice covers read 0) and L its length; bytes outside
// the output slices are 0.
ipu::package::Bytes expected_call_output(const ipu::package::HostCall& call, const ipu::package::Bytes& input);

// A configuration image ("IPUCFG1", a NUL, the count, the records).
ipu::package::Bytes configuration_image(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records = {});

}  // namespace varnel::testing
