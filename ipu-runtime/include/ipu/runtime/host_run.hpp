#pragma once
// The whole run of a package's generated host graph on one device: bring-up,
// the startup rendezvous, "initialize" with the resident bytes, one "graph"
// call per invocation, the closing handshake and the completion check, and
// the output bytes of every invocation.
//
// The run owns the device and its host session from opening to release.
// Its errors are general errors: the run's own messages, some carrying the
// device summaries (summaries.hpp), or a driver error passed on unchanged.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ipu/base/error.hpp"
#include "ipu/driver/device.hpp"
#include "ipu/driver/platform.hpp"
#include "ipu/package/application.hpp"

namespace ipu::runtime {

template <class T>
using RunResult = Result<T, Error>;

// What makes a package a generated host graph: the call run once per
// invocation, the call given the resident bytes first, and the output
// binding whose first slice says where the device reports completion.
inline constexpr std::string_view kGraphCall = "graph";
inline constexpr std::string_view kInitializeCall = "initialize";
inline constexpr std::string_view kCompletionBinding = "runtime-completion";

// A requested host-write jitter: the host session sleeps 0 to `max_delay`
// (whole microseconds), drawn from a generator seeded with `seed`, before
// each of its synchronization writes.
struct HostWriteJitter {
    std::uint64_t seed = 0;
    driver::Device::Duration max_delay{};
};

struct HostRunOptions {
    std::optional<HostWriteJitter> write_jitter;  // default: none
};

// Runs the generated host graph of `app` on the device at `device_path`,
// reached through `platform`, and returns the output bytes of all its
// invocations. `input` holds every invocation's input region followed by
// the resident (weight) bytes.
RunResult<package::Bytes> run_host_with_options(driver::Platform& platform, const package::Application& app,
                                                std::span<const std::byte> bootloader,
                                                std::span<const std::byte> configuration,
                                                std::string_view device_path, std::span<const std::byte> input,
                                                HostRunOptions options);

// The largest file_offset + size of the binding's region slices (0 without
// any); "host binding size overflow" when a sum does not fit in 64 bits.
RunResult<std::uint64_t> binding_size(const package::Binding& binding);
// The sum of the bindings' sizes; "binding set size overflow".
RunResult<std::uint64_t> bindings_size(const std::vector<package::Binding>& bindings);
// The first input-end bytes of `region`, the call's input; "host input is
// shorter than generated call range" when the region is shorter.
RunResult<std::span<const std::byte>> call_input(const package::HostCall& call, std::span<const std::byte> region);

// Context 0 of the tile is in state 3, its completion trap.
driver::DriverResult<bool> completion_reached(driver::Device& device, std::uint16_t tile);
// After the last invocation's phases: the final acknowledgement, at most
// twice, until the graph completes or has consumed both.
RunResult<void> finish_host_graph(driver::Device& device, const package::Application& app);
// Completion within 1 s, with the completion word 1 stored.
RunResult<void> verify_runtime_completion(driver::Device& device, const package::Application& app);

}  // namespace ipu::runtime
