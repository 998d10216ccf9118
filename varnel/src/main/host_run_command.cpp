// "host-run": runs host calls of a package and saves what they return.
// A lone "graph" call of a generated host graph is handed whole to the host
// runtime; any other request goes call by call over a host session after
// the device prologue.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include "ipu/base/io.hpp"
#include "ipu/base/text.hpp"
#include "ipu/driver/host_session.hpp"
#include "ipu/driver/tile_debug.hpp"
#include "ipu/runtime/host_run.hpp"
#include "ipu/runtime/summaries.hpp"
#include "varnel/arms.hpp"
#include "varnel/device_prologue.hpp"
#include "varnel/host_run.hpp"
#include "varnel/package_files.hpp"
#include "varnel/report.hpp"

namespace varnel {

namespace {

using ipu::package::Application;
using ipu::package::Bytes;
using CallFiles = std::map<std::string, Path, std::less<>>;

using ipu::runtime::kGraphCall;
using ipu::runtime::kInitializeCall;
constexpr std::size_t kExceptionEntries = 8;

ipu::driver::DriverResult<ipu::driver::TileException> exception_of(
    ipu::driver::DriverResult<std::uint32_t> status) {
    if (!status.ok()) return ipu::fail(status.take_error());
    return ipu::driver::TileException::from_status(*status);
}

// Name to path, the last pair given for a name winning.
CallFiles call_files(const std::vector<std::pair<std::string, Path>>& pairs) {
    CallFiles files;
    for (const auto& [name, path] : pairs) files.insert_or_assign(name, path);
    return files;
}

// The whole run goes to the host runtime only for exactly "graph" of a
// package whose calls are "graph" and at most "initialize" besides.
bool host_runtime_road(const std::vector<std::string>& calls, const Application& application) {
    const auto& host_calls = application.host_exchange.calls;
    if (calls.size() != 1 || calls.front() != kGraphCall) return false;
    if (ipu::driver::find_host_call(application.host_exchange, kGraphCall) == nullptr) return false;
    return std::all_of(host_calls.begin(), host_calls.end(), [](const auto& call) {
        return call.name == kGraphCall || call.name == kInitializeCall;
    });
}

// The call's input file, whole; no bytes when none is named.
ipu::Result<Bytes, ipu::Error> call_input(const CallFiles& inputs, std::string_view name) {
    const auto path = inputs.find(name);
    if (path == inputs.end()) return Bytes{};
    return IPU_TRY(ipu::io::read_file(path->second));
}

// Writes a call's bytes to the file named for it; bytes with nowhere to go
// fail the command.
Outcome save_output(const CallFiles& outputs, std::string_view name, const Bytes& bytes) {
    const auto path = outputs.find(name);
    if (path != outputs.end()) {
        IPU_TRY(ipu::io::write_file(path->second, bytes));
        return {};
    }
    if (!bytes.empty()) {
        return ipu::fail(ipu::Error(
            fmt::format("call {} produced {} bytes without --output", ipu::text::visible(name), bytes.size())));
    }
    return {};
}

Outcome run_whole_graph(const HostRun& command, const Application& application, const DeviceFiles& files,
                        const CallFiles& inputs, const CallFiles& outputs, Context& context) {
    const Bytes input = IPU_TRY(call_input(inputs, kGraphCall));
    auto output = ipu::runtime::run_host_with_options(context.platform, application, files.bootloader,
                                                      files.configuration, command.device, input, {});
    // The runtime's message carries everything; its causes are not shown.
    if (!output.ok()) return ipu::fail(ipu::Error(output.error().message()));
    return save_output(outputs, kGraphCall, *output);
}

Outcome run_calls(const HostRun& command, const Application& application, const DeviceFiles& files,
                  const CallFiles& inputs, const CallFiles& outputs, Context& context) {
    auto device = IPU_TRY(run_device_prologue(context.platform, application, files.bootloader, files.configuration,
                                              command.device, application.host_exchange.startup_mark));
    // Released before the device, on every way out.
    auto session = IPU_TRY(ipu::driver::HostSession::create(device, application.host_exchange));
    IPU_TRY(session.start());
    for (const auto& name : command.calls) {
        const Bytes input = IPU_TRY(call_input(inputs, name));
        auto output = session.invoke(name, input);
        if (!output.ok()) {
            return ipu::fail(ipu::Error(fmt::format("{}; device state: {}", output.error().display(),
                                                    host_run_device_summary(device, application))));
        }
        IPU_TRY(save_output(outputs, name, *output));
    }
    return {};
}

}  // namespace

std::string host_run_device_summary(ipu::driver::Device& device, const Application& application) {
    std::array<std::uint64_t, 4> counts{};
    std::uint64_t read_errors = 0;
    std::vector<std::string> exceptions;
    for (const auto& tile : application.tiles) {
        const auto physical = static_cast<std::uint16_t>(tile.physical_tile);
        const auto state = device.tile_context_state(physical, 0);
        if (!state.ok()) {
            ++read_errors;
            continue;
        }
        ++counts[*state];
        if (*state != ipu::driver::context_state::kTrap || exceptions.size() == kExceptionEntries) continue;
        const auto exception = exception_of(device.read_tile_context_status(physical, 0));
        const auto counter = device.read_tile_program_counter(physical, 0);
        exceptions.push_back(ipu::text::quoted(fmt::format("{}:{}@{}", tile.physical_tile,
                                                           ipu::runtime::result_debug_form(exception),
                                                           ipu::runtime::result_debug_form(counter))));
    }
    return fmt::format("context0=[{}], read_errors={}, supervisor_exceptions=[{}]", fmt::join(counts, ", "),
                       read_errors, fmt::join(exceptions, ", "));
}

Outcome run_host_run(HostRun command, Context& context) {
    const Application application = IPU_TRY(read_package(command.package));
    const CallFiles inputs = call_files(command.input);
    const CallFiles outputs = call_files(command.output);
    const DeviceFiles files = IPU_TRY(read_device_files(command.bootloader, command.configuration));
    if (host_runtime_road(command.calls, application)) {
        IPU_TRY(run_whole_graph(command, application, files, inputs, outputs, context));
    } else {
        IPU_TRY(run_calls(command, application, files, inputs, outputs, context));
    }
    report::line("hostCalls={} directHostRun=PASS", application.entry_points.size());
    return {};
}

}  // namespace varnel
