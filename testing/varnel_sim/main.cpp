// varnel-sim: the front end over the simulated device, for end-to-end tests
// of the device commands. Never installed; `varnel` itself links only the
// real system.
//
// The device knows the package of the command it serves: the PACKAGE
// argument of "load", "run-diagnostic", "run-output" and "host-run" is read
// with the package reader before the command runs (a package that cannot be
// read leaves the device without one; the command reports why). See
// sim_scenarios.hpp for the environment variables and testing/README.md.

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

// The package of a device command, read as the command will read it.
std::optional<Application> command_package(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = varnel::parse_arguments(args, std::getenv("IPU_SDK_ENABLED"));
    const auto* arguments = std::get_if<varnel::Arguments>(&parsed);
    if (arguments == nullptr) return std::nullopt;
    const fs::path* package = std::visit(
        [](const auto& command) -> const fs::path* {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, varnel::Load> || std::is_same_v<T, varnel::RunDiagnostic> ||
                          std::is_same_v<T, varnel::RunOutput> || std::is_same_v<T, varnel::HostRun>) {
                return &command.package;
            } else {
                return nullptr;
            }
        },
        arguments->command.value);
    if (package == nullptr) return std::nullopt;
    auto file = ipu::io::InputFile::open(*package);
    if (!file.ok()) return std::nullopt;
    auto application = Application::read(file.take());
    if (!application.ok()) return std::nullopt;
    return application.take();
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
    const std::optional<Application> package = command_package(argc, argv);
    if (package) device.know_application(*package);

    varnel::Context context{device};
    int status = varnel::main(argc, argv, context);

    if (const char* trace = environment(kSimTraceVariable)) device.write_trace(trace);
    if (const char* faults = environment(kSimFaultsVariable)) {
        std::string text;
        for (const auto& fault : device.faults()) text += fault + '\n';
        if (!ipu::io::write_file(faults, text).ok()) status = kSimSetUpStatus;
    }
    if (const char* folder = environment(kSimTileMemoryVariable); folder != nullptr && package) {
        if (const auto failed = write_loaded_tile_memory(device, *package, folder)) {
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
