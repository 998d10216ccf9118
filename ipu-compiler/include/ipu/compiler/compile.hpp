#pragma once
// Compilation of a validated graph into a tile schedule.

#include <cstdint>
#include <string_view>

#include "ipu/compiler/error.hpp"
#include "ipu/compiler/graph.hpp"
#include "ipu/compiler/schedule.hpp"

namespace ipu::compiler {

// Layouts, phases, planned tile memory and peak use per tile. Pure apart
// from its log events.
CompileResult<Schedule> compile(const Graph& graph, const CompilerOptions& options);

// The options' own consistency: a non-zero tile count, the exchange window
// inside 0x50000..0x58000, and sorted, non-overlapping data arenas above it.
bool options_valid(const CompilerOptions& options);

// One tile per started KiB of the tensor, at least one, at most `tile_count`.
Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

// The tensor's bytes divided by the layout's tile count, rounded up.
std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout);

// local_bytes as the 32-bit count that transfers and allocations hold; a
// larger slice is a Memory error.
CompileResult<std::uint32_t> slice_bytes(const Tensor& tensor, const Layout& layout);

// "matmul", "add", "mul", "reshape", "transpose", "layer_norm", "softmax",
// "gelu".
std::string_view operation_name(const OpKind& kind);

// 6 for outputs of at least 96 elements, else 1.
std::uint8_t worker_count(const Tensor& tensor);

}  // namespace ipu::compiler
