// The whole host run: bring-up, the generated calls, the closing handshake
// and the completion check.

#include "ipu/runtime/host_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>

#include "ipu/base/log.hpp"
#include "ipu/driver/host_session.hpp"
#include "ipu/driver/loader.hpp"
#include "ipu/driver/tile_debug.hpp"
#include "ipu/runtime/summaries.hpp"

namespace ipu::runtime {

namespace {

using namespace std::chrono_literals;
using driver::Device;
using driver::HostSession;
using package::Application;
using package::Bytes;
using package::HostCall;

// Upper bound for every overflow check below: each product or sum is compared against kMax divided
// by, or minus, one operand before it is formed.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Each wait for the device gets this long: once per final acknowledgement in finish_host_graph and
// once in verify_runtime_completion, so a run that never completes can wait close to three limits.
constexpr auto kCheckLimit = 1s;
constexpr auto kPollInterval = 100us;
// At most two final acknowledgements are written; the tests show a graph completing after the
// first, and runs failing after one or two.
constexpr unsigned kFinalAttempts = 2;

// Builds an Error from the message alone, so these failures carry no causes and no device
// summaries.
Unexpected<Error> failure(std::string message) { return fail(Error(std::move(message))); }

// The first slice of the first "runtime-completion" output binding.
RunResult<const package::RegionSlice*> completion_slice(const Application& app) {
    for (const auto& binding : app.outputs) {
        if (binding.name != kCompletionBinding) continue;
        // An empty first completion binding ends the search with the failure below instead of
        // falling through to a later binding of the same name.
        if (binding.slices.empty()) break;
        return &binding.slices.front();
    }
    return failure("application has no runtime completion binding");
}

// The run after the device is open; the caller releases the device.
RunResult<Bytes> run_on(Device& device, const Application& app, std::span<const std::byte> bootloader,
                        std::span<const std::byte> configuration, std::span<const std::byte> input,
                        const HostRunOptions& options) {
    // Bring-up order is device initialization, configuration replay, load, then the package's
    // configuration writes; a failure at any step returns at once through IPU_TRY, without device
    // summaries.
    IPU_TRY(device.initialize());
    IPU_TRY(device.replay_configuration(configuration));
    {
        // The braces end the loader's lifetime before the package's configuration writes, an order
        // the tests check in the device trace.
        driver::Loader loader = IPU_TRY(driver::Loader::create(device, bootloader));
        IPU_TRY(loader.load(app, app.host_exchange.startup_mark));
    }
    for (const auto& write : app.device_config_writes) IPU_TRY(device.write_config(write.offset, write.value));

    // The session is made only after every configuration write, and its startup is the first step
    // whose failure carries device summaries.
    HostSession session = IPU_TRY(HostSession::create(device, app.host_exchange));
    if (options.write_jitter) {
        const auto& jitter = *options.write_jitter;
        // Logged in whole microseconds, truncated, and passed as formatted text: 1500us logs as
        // 1500, and 0 is still logged.
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(jitter.max_delay).count();
        IPU_INFO("enabling host acknowledgement jitter", log::number("seed", jitter.seed),
                 log::formatted("max_delay_us", fmt::format("{}", micros)));
        session.set_write_jitter(jitter.seed, jitter.max_delay);
    }
    if (auto started = session.start(); !started.ok()) {
        return fail(with_device_summaries(
            device, app, fmt::format("generated host startup rendezvous: {}", started.error().display())));
    }

    // Looked up only after the session has started, so a package without a graph call is refused
    // with the rendezvous already done.
    const HostCall* graph = driver::find_host_call(app.host_exchange, kGraphCall);
    if (graph == nullptr) return failure("application has no generated graph call");
    // For the test package, 16 bytes per invocation, 8 resident bytes and 2 invocations make the
    // expected input exactly 2 * 16 + 8 = 40 bytes.
    const std::uint64_t output_end = IPU_TRY(driver::host_call_output_end(*graph));
    const std::uint64_t invocation_size = IPU_TRY(bindings_size(app.inputs));
    const std::uint64_t resident_size = IPU_TRY(bindings_size(app.weights));
    const std::uint64_t invocations = graph->invocations;
    if (invocations != 0 && invocation_size > kMax / invocations) return failure("batched host input size overflow");
    const std::uint64_t batched = invocation_size * invocations;
    if (resident_size > kMax - batched) return failure("host input size overflow");
    const std::uint64_t expected = batched + resident_size;
    // Checked only after startup, so a wrong length still leaves the rendezvous completed.
    if (input.size() != expected) {
        return failure(fmt::format(
            "application expects {} input bytes ({} invocations of {} bytes, {} resident), got {}", expected,
            invocations, invocation_size, resident_size, input.size()));
    }
    // All invocation regions come first, back to back; the resident bytes are whatever follows
    // them.
    const std::span<const std::byte> regions = input.first(batched);
    const std::span<const std::byte> resident = input.subspan(batched);

    // The initialize call is optional, but the resident bytes stay part of the expected length
    // either way.
    if (const HostCall* initialize = driver::find_host_call(app.host_exchange, kInitializeCall)) {
        const auto weights = IPU_TRY(call_input(*initialize, resident));
        auto streamed = session.invoke_streaming_deferred(initialize->name, weights);
        // A streaming call that cannot start carries the device summaries; a failure in collect
        // passes through IPU_TRY without them.
        if (!streamed.ok()) return fail(generated_call_error(device, app, *initialize, streamed.take_error()));
        IPU_TRY(session.collect(*streamed));
    }

    // With output_end 0 the check is skipped, nothing is reserved and every invocation still runs,
    // appending nothing.
    if (output_end != 0 && invocations > kMax / output_end) return failure("host output size overflow");
    Bytes result;
    // reserve can throw length_error past the vector's max_size or bad_alloc; either becomes a
    // failure naming the byte count, e.g. 2 * (2^62 + 12) = 2^63 + 24.
    try {
        result.reserve(output_end * invocations);
    } catch (const std::exception&) {  // more than the system or the vector can hold
        return failure(fmt::format("host output of {} bytes cannot be allocated", output_end * invocations));
    }
    for (std::uint64_t i = 0; i < invocations; ++i) {
        // Invocation i takes bytes [i * invocation_size, (i + 1) * invocation_size) of regions;
        // the length check above keeps this in range.
        const auto region = regions.subspan(i * invocation_size, invocation_size);
        const auto graph_input = IPU_TRY(call_input(*graph, region));
        auto streamed = session.invoke_streaming_deferred(graph->name, graph_input);
        if (!streamed.ok()) return fail(generated_call_error(device, app, *graph, streamed.take_error()));
        // The last invocation closes the graph before its last outputs are
        // read from the pages.
        if (i + 1 == invocations) {
            // Only the last invocation runs the closing handshake and the completion check, and
            // only before its collect; earlier ones are collected directly.
            IPU_TRY(finish_host_graph(device, app));
            IPU_TRY(verify_runtime_completion(device, app));
        }
        const Bytes output = IPU_TRY(session.collect(*streamed));
        // Only the first output_end bytes of each collected output are appended, so two
        // invocations of 12 bytes give 24.
        result.insert(result.end(), output.begin(), output.begin() + static_cast<std::ptrdiff_t>(output_end));
    }

    // Both summaries read the device; the tests show those reads happen only when debug records
    // pass the log filter.
    IPU_DEBUG("host exchange supervisor states", log::formatted("states", supervisor_state_summary(device, app)));
    IPU_DEBUG("host exchange device sources", log::formatted("sources", host_source_summary(device, app)));
    return result;
}

}  // namespace

// A binding's size is the furthest end among its slices, not their sum: slices (8, 8) and (0, 4)
// give max(16, 4) = 16, and no slices give 0.
RunResult<std::uint64_t> binding_size(const package::Binding& binding) {
    std::uint64_t size = 0;
    for (const auto& slice : binding.slices) {
        // Checked before adding, so offset 2^64 - 1 with size 1 fails instead of wrapping to 0.
        if (slice.size > kMax - slice.file_offset) return failure("host binding size overflow");
        size = std::max(size, slice.file_offset + slice.size);
    }
    return size;
}

// Sums the bindings' sizes: (0, 5) and (10, 2) give 5 + 12 = 17; a binding's own overflow error is
// returned unchanged.
RunResult<std::uint64_t> bindings_size(const std::vector<package::Binding>& bindings) {
    std::uint64_t total = 0;
    for (const auto& binding : bindings) {
        const std::uint64_t size = IPU_TRY(binding_size(binding));
        if (size > kMax - total) return failure("binding set size overflow");
        total += size;
    }
    return total;
}

// A view of the region's first bytes up to the call's input end, not a copy: an input at offset 2
// of size 3 takes 5 bytes, and a call without inputs takes none.
RunResult<std::span<const std::byte>> call_input(const HostCall& call, std::span<const std::byte> region) {
    const std::uint64_t end = IPU_TRY(driver::host_call_input_end(call));
    if (end > region.size()) return failure("host input is shorter than generated call range");
    return region.first(end);
}

// Completion means the tile's context 0 is in the trap state; a failed state read is passed on.
driver::DriverResult<bool> completion_reached(Device& device, std::uint16_t tile) {
    const std::uint32_t state = IPU_TRY(device.tile_context_state(tile, 0));
    return state == driver::context_state::kTrap;
}

// If the completion tile has not trapped, writes one acknowledgement and waits for the device to
// consume it, at most twice; finding the trap at any check ends it successfully.
RunResult<void> finish_host_graph(Device& device, const Application& app) {
    const auto tile = static_cast<std::uint16_t>(IPU_TRY(completion_slice(app))->tile);
    driver::Platform& platform = device.platform();
    for (unsigned attempt = 0; attempt < kFinalAttempts; ++attempt) {
        // Checked before each write, so a graph that has already completed gets no final
        // acknowledgement.
        if (IPU_TRY(completion_reached(device, tile))) return {};
        // Written by the run itself, never delayed.
        IPU_TRY(device.write_sync_mark(driver::reg::kHostSyncCredits, driver::host_exchange::kAcknowledge));
        const auto deadline = platform.now() + kCheckLimit;
        while (true) {
            if (IPU_TRY(completion_reached(device, tile))) return {};
            // The credits register reading 0 means the acknowledgement was consumed; the next
            // attempt writes another, or the loop ends after two.
            if (IPU_TRY(device.read_config(driver::reg::kHostSyncCredits)) == 0) break;
            // A pending acknowledgement at the deadline fails without device summaries.
            if (platform.now() >= deadline) return failure("host graph did not consume its final acknowledgement");
            platform.sleep(kPollInterval);
        }
    }
    // Both consumed without completion: the completion check decides.
    return {};
}

// Waits up to kCheckLimit for the trap, then requires the completion slice's word to be exactly 1;
// 0 and 2 both fail at once.
RunResult<void> verify_runtime_completion(Device& device, const Application& app) {
    const package::RegionSlice& slice = *IPU_TRY(completion_slice(app));
    const auto tile = static_cast<std::uint16_t>(slice.tile);
    driver::Platform& platform = device.platform();
    const auto deadline = platform.now() + kCheckLimit;
    while (true) {
        if (IPU_TRY(completion_reached(device, tile))) {
            if (IPU_TRY(device.read_tile_word(tile, slice.tile_address)) == 1) return {};
            return failure("host graph reached its completion trap before storing completion");
        }
        if (platform.now() >= deadline) {
            // Both registers are read whether or not either read fails, and result_debug_form puts
            // each in as Ok(value) or Err(...), e.g. GS1=Ok(0) GS2=Ok(0).
            const auto gs1 = device.read_config(driver::reg::kHostSyncMark);
            const auto gs2 = device.read_config(driver::reg::kHostSyncCredits);
            return fail(with_device_summaries(device, app,
                                              fmt::format("host graph did not complete; HSP GS1={} GS2={}",
                                                          result_debug_form(gs1), result_debug_form(gs2))));
        }
        platform.sleep(kPollInterval);
    }
}

// The device is local, so once it is opened its lifetime ends on every path out of run_on.
RunResult<Bytes> run_host_with_options(driver::Platform& platform, const Application& app,
                                       std::span<const std::byte> bootloader, std::span<const std::byte> configuration,
                                       std::string_view device_path, std::span<const std::byte> input,
                                       HostRunOptions options) {
    // Refused before any signal is blocked or the device is opened.
    if (app.host_exchange.calls.empty()) return failure("application has no generated host graph call");
    // Signals are blocked before the device node is opened, as the first line of the tests' trace
    // shows.
    IPU_TRY(driver::block_device_interrupt_signals());
    Device device = IPU_TRY(Device::open(platform, device_path));
    return run_on(device, app, bootloader, configuration, input, options);
}

}  // namespace ipu::runtime
