// "run-diagnostic": loads a diagnostic package, releases it, waits for its
// completion binding to say it has finished, and prints the 32-bit values of
// one output binding. A completion that does not come is reported with a
// snapshot of the device's tile contexts.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <chrono>
#include <numeric>
#include <tuple>
#include <vector>

#include "ipu/base/log.hpp"
#include "ipu/base/text.hpp"
#include "ipu/driver/device.hpp"
#include "ipu/driver/tile_debug.hpp"
#include "varnel/arms.hpp"
#include "varnel/device_prologue.hpp"
#include "varnel/package_files.hpp"
#include "varnel/report.hpp"

namespace varnel {

namespace {

using ipu::driver::Device;
using ipu::driver::DriverResult;
using ipu::package::Application;
using ipu::package::Binding;
namespace reg = ipu::driver::reg;
namespace context_state = ipu::driver::context_state;

constexpr std::chrono::seconds kCompletionLimit{10};
constexpr std::chrono::microseconds kCompletionPoll{100};
constexpr std::uint32_t kContexts = 7;
constexpr std::uint32_t kContextStates = 4;
// Fixed, whatever tiles the package uses.
constexpr std::array<std::uint16_t, 5> kDiagnosticTiles{0, 2, 32, 53, 63};

// Device operations take the low 16 bits of a package's tile numbers.
std::uint16_t device_tile(std::uint32_t tile) { return static_cast<std::uint16_t>(tile); }

const Binding* find_output(const Application& application, std::string_view name) {
    for (const auto& binding : application.outputs) {
        if (binding.name == name) return &binding;
    }
    return nullptr;
}

// One context found stopped on a diagnostic tile: tile, context, exception
// code, program counter, $m1, $m15.
using ContextDiagnostic =
    std::tuple<std::uint16_t, std::int32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;

// What the timeout record shows: how many contexts of each number are in
// each state over the package's tiles, and the stopped contexts 0 and 1 of
// the diagnostic tiles.
struct Snapshot {
    std::array<std::array<std::size_t, kContextStates>, kContexts> states{};
    std::vector<ContextDiagnostic> contexts;
};

DriverResult<Snapshot> take_snapshot(Device& device, const Application& application) {
    Snapshot snapshot;
    for (const auto& tile : application.tiles) {
        for (std::uint32_t context = 0; context < kContexts; ++context) {
            const std::uint32_t state = IPU_TRY(device.tile_context_state(device_tile(tile.physical_tile), context));
            ++snapshot.states[context][state];
        }
    }
    for (const std::uint16_t tile : kDiagnosticTiles) {
        if (context_state::stopped(IPU_TRY(device.tile_context_state(tile, 0)))) {
            const std::uint32_t pc = IPU_TRY(device.read_tile_program_counter(tile, 0));
            snapshot.contexts.emplace_back(tile, 0, 0, pc, 0, 0);
        }
        if (context_state::stopped(IPU_TRY(device.tile_context_state(tile, 1)))) {
            const std::uint32_t status = IPU_TRY(device.read_tile_worker_status(tile, 1));
            const auto exception = ipu::driver::TileException::from_status(status);
            const std::uint32_t pc = IPU_TRY(device.read_tile_program_counter(tile, 1));
            const std::uint32_t m1 = IPU_TRY(device.read_tile_m_register(tile, 1, 1));
            const std::uint32_t m15 = IPU_TRY(device.read_tile_m_register(tile, 1, 15));
            snapshot.contexts.emplace_back(tile, 1, exception.kind(), pc, m1, m15);
        }
    }
    return snapshot;
}

// The timeout's error, after the record with the device's snapshot; a read
// that fails while taking the snapshot is the error instead, without the
// record.
ipu::Error completion_timeout(Device& device, const Application& application) {
    auto snapshot = take_snapshot(device, application);
    if (!snapshot.ok()) return ipu::Error(snapshot.error());
    ipu::Error timeout("diagnostic completion timed out");
    IPU_ERROR("diagnostic application did not complete",
              ipu::log::formatted("states", fmt::format("{}", snapshot->states)),
              ipu::log::formatted("context_diagnostics", fmt::format("{}", snapshot->contexts)),
              ipu::log::formatted("error", timeout.message()));
    return timeout;
}

}  // namespace

Outcome run_run_diagnostic(RunDiagnostic command, Context& context) {
    const auto application = IPU_TRY(read_package(command.package));
    const ipu::package::EntryPoint& entry = *IPU_TRY(choose_entry_point(application, std::nullopt));
    const Binding* binding = find_output(application, command.binding);
    if (binding == nullptr) return ipu::fail(ipu::Error("unknown output binding " + command.binding));
    std::vector<std::size_t> slices = std::move(command.slice);
    if (slices.empty()) {
        slices.resize(binding->slices.size());
        std::iota(slices.begin(), slices.end(), std::size_t{0});
    }

    const DeviceFiles files = IPU_TRY(read_device_files(command.bootloader, command.configuration));
    auto device = IPU_TRY(
        run_device_prologue(context.platform, application, files.bootloader, files.configuration, command.device, 0));
    for (const std::uint16_t tile : command.break_on_sync_tile) IPU_TRY(device.set_break_on_sync(tile, true));
    IPU_TRY(device.write_config(reg::kHostNotice, reg::kHostNoticeValue));
    IPU_TRY(device.write_config(reg::kHostSyncCredits, entry.external_syncs));
    IPU_TRY(device.set_mark(1));

    const Binding* completion = find_output(application, "completion");
    if (completion == nullptr || completion->slices.empty()) {
        return ipu::fail(ipu::Error("package has no completion binding"));
    }
    const std::uint16_t completion_tile = device_tile(completion->slices.front().tile);
    ipu::driver::Platform& platform = device.platform();
    const auto deadline = platform.now() + kCompletionLimit;
    while (IPU_TRY(device.tile_context_state(completion_tile, 0)) != context_state::kTrap) {
        if (platform.now() >= deadline) return ipu::fail(completion_timeout(device, application));
        platform.sleep(kCompletionPoll);
    }
    if (IPU_TRY(device.read_tile_word(completion_tile, completion->slices.front().tile_address)) != 1) {
        return ipu::fail(ipu::Error("coordinator trapped before storing completion"));
    }

    const std::string name = ipu::text::visible(binding->name);
    for (const std::size_t index : slices) {
        if (index >= binding->slices.size()) {
            return ipu::fail(ipu::Error(fmt::format("binding slice {} is out of range", index)));
        }
        const auto& slice = binding->slices[index];
        if (slice.size != 4) return ipu::fail(ipu::Error("diagnostic binding slices must contain one u32"));
        const std::uint32_t value = IPU_TRY(device.read_tile_word(device_tile(slice.tile), slice.tile_address));
        report::line("binding={} slice={} physicalTile={} value={}", name, index, slice.tile, value);
    }
    return {};
}

}  // namespace varnel
