// The device summaries of a failed host run.

#include "ipu/runtime/summaries.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <limits>
#include <string_view>

#include "ipu/base/text.hpp"
#include "ipu/driver/tile_debug.hpp"
#include "ipu/runtime/host_run.hpp"

namespace ipu::runtime {

namespace {

using driver::Device;
using driver::DriverError;
using driver::DriverResult;

// Caps each tile list in the supervisor summary, and the milestone list, at eight entries.
constexpr std::size_t kRecordedTiles = 8;
// Caps the host source summary at 16 entries across all bindings.
constexpr std::size_t kSourceSlices = 16;
// Contexts 1 through 6 are read as workers and context 0 as the supervisor, so active_entry reads
// states 0 through 6.
constexpr std::uint32_t kWorkers = 6;
// The milestone word is read 4 bytes past each tile's diagnostic address.
constexpr std::uint32_t kMilestoneOffset = 4;

// Device operations take the low 16 bits of a package's tile number.
std::uint16_t device_tile(std::uint32_t tile) { return static_cast<std::uint16_t>(tile); }

std::string error_text(const DriverError& error) { return fmt::format("error({})", error.display()); }

// [item, item]: numbers as they are, texts in their quoted form.
template <class Item>
std::string list(const std::vector<Item>& items) {
    // Strings are quoted item by item; any other item type is joined as fmt formats it, so states
    // print as decimal numbers.
    if constexpr (std::is_same_v<Item, std::string>) {
        std::vector<std::string> quoted;
        quoted.reserve(items.size());
        for (const auto& item : items) quoted.push_back(text::quoted(item));
        return fmt::format("[{}]", fmt::join(quoted, ", "));
    } else {
        return fmt::format("[{}]", fmt::join(items, ", "));
    }
}

// A word of tile memory through a context that can be read without
// disturbing the tile: worker 1 while the supervisor is inactive, else the
// supervisor itself.
DriverResult<std::uint32_t> read_word(Device& device, std::uint16_t tile, std::uint64_t address) {
    // Addresses above 32 bits are refused as an invalid driver error before any device access.
    if (address > std::numeric_limits<std::uint32_t>::max()) {
        return fail(DriverError::invalid(fmt::format("invalid tile memory address 0x{:x}", address)));
    }
    // A failed state read is returned as the word's error.
    const std::uint32_t state = IPU_TRY(device.tile_context_state(tile, 0));
    const auto word_address = static_cast<std::uint32_t>(address);
    if (state == driver::context_state::kInactive) return device.read_tile_word_from_inactive_context(tile, 1, word_address);
    return device.read_tile_word(tile, word_address);
}

// Status and program counter are read independently: a good status prints as "5:TEXCPT_NONE@0x0",
// a failed one as "5:status=error(...),pc=...", with the counter or its error either way.
std::string exception_entry(Device& device, std::uint32_t tile) {
    const auto status = device.read_tile_context_status(device_tile(tile), 0);
    const auto counter = device.read_tile_program_counter(device_tile(tile), 0);
    const std::string pc = counter.ok() ? text::hex(*counter) : error_text(counter.error());
    if (!status.ok()) return fmt::format("{}:status={},pc={}", tile, error_text(status.error()), pc);
    return fmt::format("{}:{}@{}", tile, driver::TileException::from_status(*status).architecture_name(), pc);
}

// Reads all seven context states first; any failure reduces the entry to "tile:error(...)".
// Otherwise the entry is "tile:[s0, ..., s6]/[...]", the second list naming each trapped worker's
// exception and counter.
std::string active_entry(Device& device, std::uint32_t tile) {
    std::vector<std::uint32_t> states;
    for (std::uint32_t context = 0; context <= kWorkers; ++context) {
        const auto state = device.tile_context_state(device_tile(tile), context);
        if (!state.ok()) return fmt::format("{}:{}", tile, error_text(state.error()));
        states.push_back(*state);
    }
    std::vector<std::string> workers;
    for (std::uint32_t context = 1; context <= kWorkers; ++context) {
        // Only workers in the trap state get a status and counter read.
        if (states[context] != driver::context_state::kTrap) continue;
        const auto status = device.read_tile_worker_status(device_tile(tile), context);
        const auto counter = device.read_tile_program_counter(device_tile(tile), context);
        if (status.ok() && counter.ok()) {
            workers.push_back(fmt::format("c{}:{}@0x{:x}", context,
                                          driver::TileException::from_status(*status).architecture_name(), *counter));
        } else {
            workers.push_back(fmt::format("c{}:status={},pc={}", context, result_debug_form(status),
                                          result_debug_form(counter)));
        }
    }
    return fmt::format("{}:{}/{}", tile, list(states), list(workers));
}

}  // namespace

// Errors use the driver error's debug form, not its display form.
std::string result_debug_form(const DriverResult<std::uint32_t>& read) {
    return read.ok() ? fmt::format("Ok({})", *read) : fmt::format("Err({})", read.error().debug());
}

std::string result_debug_form(const DriverResult<driver::TileException>& read) {
    return read.ok() ? fmt::format("Ok({})", read->debug_name()) : fmt::format("Err({})", read.error().debug());
}

std::string supervisor_state_summary(Device& device, const package::Application& app) {
    // Indexed by the supervisor state value, so each of states 0 to 3 gets a count and up to eight
    // tile numbers in package order.
    std::array<std::uint64_t, 4> counts{};
    std::array<std::vector<std::uint32_t>, 4> recorded;
    std::uint64_t errors = 0;
    for (const auto& tile : app.tiles) {
        const auto state = device.tile_context_state(device_tile(tile.physical_tile), 0);
        if (!state.ok()) {
            // A tile whose state cannot be read counts only towards errors in this pass.
            ++errors;
            continue;
        }
        ++counts[*state];
        if (recorded[*state].size() < kRecordedTiles) recorded[*state].push_back(tile.physical_tile);
    }

    // Each list reads the states afresh.
    std::vector<std::string> exceptions;
    for (const auto& tile : app.tiles) {
        if (exceptions.size() == kRecordedTiles) break;
        const auto state = device.tile_context_state(device_tile(tile.physical_tile), 0);
        if (state.ok() && *state == driver::context_state::kTrap) exceptions.push_back(exception_entry(device, tile.physical_tile));
    }

    std::vector<std::string> milestones;
    // The first eight tiles of the package whatever their state, each read failure shown in its
    // place.
    for (std::size_t i = 0; i < app.tiles.size() && i < kRecordedTiles; ++i) {
        const auto& tile = app.tiles[i];
        // Widened before adding so the sum cannot wrap at 32 bits; read_word refuses anything
        // above 32 bits.
        const std::uint64_t address = std::uint64_t{tile.diagnostic_address} + kMilestoneOffset;
        const auto word = read_word(device, device_tile(tile.physical_tile), address);
        milestones.push_back(
            fmt::format("{}:{}", tile.physical_tile, word.ok() ? text::hex(*word) : error_text(word.error())));
    }

    std::vector<std::string> active;
    // Active tiles are not capped; each adds all seven context states.
    for (const auto& tile : app.tiles) {
        const auto state = device.tile_context_state(device_tile(tile.physical_tile), 0);
        if (state.ok() && *state == driver::context_state::kActive) active.push_back(active_entry(device, tile.physical_tile));
    }

    return fmt::format("0={} {}, 1={} {}, 2={} {}, 3={} {}, errors={}, supervisor_exceptions={}, "
                       "active_contexts={}, milestones={}",
                       counts[0], list(recorded[0]), counts[1], list(recorded[1]), counts[2], list(recorded[2]),
                       counts[3], list(recorded[3]), errors, list(exceptions), list(active), list(milestones));
}

std::string host_source_summary(Device& device, const package::Application& app) {
    std::vector<std::string> entries;
    // Inputs first, then outputs; the weights are not read.
    for (const auto* bindings : {&app.inputs, &app.outputs}) {
        for (const auto& binding : *bindings) {
            if (binding.name == kCompletionBinding) continue;
            for (const auto& slice : binding.slices) {
                // Leaves only the slice loop; every later binding then breaks at once, so the 16
                // entries are the first in binding order.
                if (entries.size() == kSourceSlices) break;
                const auto word = read_word(device, device_tile(slice.tile), slice.tile_address);
                entries.push_back(fmt::format("{}@{}:0x{:x}={}", binding.name, slice.tile,
                                              slice.tile_address,
                                              word.ok() ? text::hex8(*word) : error_text(word.error())));
            }
        }
    }
    // No bindings to read gives an empty string.
    return fmt::format("{}", fmt::join(entries, ", "));
}

Error with_device_summaries(Device& device, const package::Application& app, std::string_view what) {
    const std::string states = supervisor_state_summary(device, app);
    // The sources name the package's bindings as they stand, for the debug
    // record; an error message shows them visibly.
    const std::string sources = text::visible(host_source_summary(device, app));
    return Error(fmt::format("{}; supervisor states: {}; device outputs: {}", what, states, sources));
}

Error generated_call_error(Device& device, const package::Application& app, const package::HostCall& call,
                           DriverError error) {
    // The driver error enters only as display text, so the result has no causes; the call name is
    // made visible like the sources.
    return with_device_summaries(device, app,
                                 fmt::format("generated host call {}: {}", text::visible(call.name), error.display()));
}

}  // namespace ipu::runtime
