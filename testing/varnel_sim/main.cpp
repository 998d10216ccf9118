// varnel-sim: the front end over the simulated device, for end-to-end tests
// of the device commands. Never installed; `varnel` itself links only the
// real system.
//
// The device knows the package of the command it serves: the PACKAGE
// argument of "load", "run-diagnostic", "run-output" and "host-run" is read
// with the package reader before the command runs (a package that cannot be
// read leaves the device without one; the command reports why). Its
// application takes one initial synchronization mark: the one the command
// sends, unless a scenario chose another. See sim_scenarios.hpp for the
// environment variables and testing/README.md.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ipu/base/io.hpp"
#include "ipu/package/application.hpp"
#include "varnel/cli.hpp"
#include "varnel/context.hpp"
#include "varnel/entry.hpp"
#include "varnel/testing/sim_device.hpp"
#include "varnel/testing/sim_scenarios.hpp"

namespace {

namespace fs = std::filesystem;
using ipu::package::Application;

const char* environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// The package a device command loads, read as the command will read it,
// and the initial synchronization mark the command sends: "load" its final
// mark and "host-run" the package's startup mark, each when not 0;
// otherwise, and for "run-diagnostic" and "run-output", the tile count / 64.
struct DeviceCommand {
    Application package;
    std::uint32_t initial_mark;
};

std::optional<DeviceCommand> device_command(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = varnel::parse_arguments(args, std::getenv("IPU_SDK_ENABLED"));
    const auto* arguments = std::get_if<varnel::Arguments>(&parsed);
    if (arguments == nullptr) return std::nullopt;
    struct Loading {
        const fs::path* package = nullptr;
        std::uint32_t final_mark = 0;
        bool sends_startup_mark = false;  // the package's startup mark, in place of a final mark
    };
    const Loading loading = std::visit(
        [](const auto& command) -> Loading {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, varnel::Load>) {
                return {&command.package, command.final_mark};
            } else if constexpr (std::is_same_v<T, varnel::RunDiagnostic> || std::is_same_v<T, varnel::RunOutput>) {
                return {&command.package};
            } else if constexpr (std::is_same_v<T, varnel::HostRun>) {
                return {&command.package, 0, true};
            } else {
                return {};
            }
        },
        arguments->command.value);
    if (loading.package == nullptr) return std::nullopt;
    auto file = ipu::io::InputFile::open(*loading.package);
    if (!file.ok()) return std::nullopt;
    auto application = Application::read(file.take());
    if (!application.ok()) return std::nullopt;
    std::uint32_t mark = loading.sends_startup_mark ? application->host_exchange.startup_mark : loading.final_mark;
    if (mark == 0) mark = static_cast<std::uint32_t>(application->tiles.size() / 64);
    return DeviceCommand{application.take(), mark};
}

}  // namespace

int main(int argc, char** argv) {
    varnel::prepare_process();
    using namespace varnel::testing;

    SimDevice device;
    if (const char* scenario = environment(kSimScenarioVariable)) {
        if (const auto refused = apply_sim_scenarios(scenario, device)) {
            std::fprintf(stderr, "varnel-sim: %s\n", refused->c_str());
            return kSimSetUpStatus;
        }
    }
    const std::optional<DeviceCommand> command = device_command(argc, argv);
    if (command) {
        device.know_application(command->package);
        if (!device.behaviour().sync_mark) device.behaviour().sync_mark = command->initial_mark;
    }

    varnel::Context context{device};
    int status = varnel::main(argc, argv, context);

    if (const char* trace = environment(kSimTraceVariable)) device.write_trace(trace);
    if (const char* faults = environment(kSimFaultsVariable)) {
        std::string text;
        for (const auto& fault : device.faults()) text += fault + '\n';
        if (!ipu::io::write_file(faults, text).ok()) status = kSimSetUpStatus;
    }
    if (const char* folder = environment(kSimTileMemoryVariable); folder != nullptr && command) {
        if (const auto failed = write_loaded_tile_memory(device, command->package, folder)) {
            std::fprintf(stderr, "varnel-sim: %s\n", failed->c_str());
            status = kSimSetUpStatus;
        }
    }
    for (const auto& violation : device.violations()) {
        std::fprintf(stderr, "varnel-sim: host memory violation: %s\n", violation.c_str());
        status = kSimViolationStatus;
    }
    return status;
}
