#pragma once
// Named set-ups of the simulated device with parameters, chosen for
// varnel-sim by a test-only environment variable, and what varnel-sim
// writes after the command. testing/README.md lists every scenario.
//
// Syntax: scenarios separated by ";", each a name followed by key=value
// words separated by blanks, for example
//     "stall-batch batch=1"
//     "completion polls=5 word=0; tdi-fault tile=3 occurrence=2 status=5"
// Numbers are decimal or 0x-hexadecimal; durations are whole microseconds
// or "forever"; switches are "yes" or "no". Scenarios apply in order, and
// each only adds to the device's set-up.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "varnel/testing/sim_device.hpp"

namespace varnel::testing {

// The scenarios varnel-sim sets its device up as (unset or empty: a
// healthy device).
inline constexpr const char* kSimScenarioVariable = "VARNEL_SIM_SCENARIO";
// When set, varnel-sim writes the device's recorded traffic there, one
// SimEvent::describe() line per call, after the command has run.
inline constexpr const char* kSimTraceVariable = "VARNEL_SIM_TRACE";
// When set, varnel-sim writes the device's faults there, one per line
// (an empty file when there are none).
inline constexpr const char* kSimFaultsVariable = "VARNEL_SIM_FAULTS";
// When set to a folder, varnel-sim writes <physical tile>.bin there for
// every tile the bootloader loaded: the tile's memory over the range that
// package-extract-tile writes for it.
inline constexpr const char* kSimTileMemoryVariable = "VARNEL_SIM_TILE_MEMORY";
// varnel-sim's exit status when the device recorded a host-memory
// violation (each is also printed to standard error), whatever the
// command's own status was; and when its set-up is unusable.
inline constexpr int kSimViolationStatus = 124;
inline constexpr int kSimSetUpStatus = 125;

// Sets `device` up as the scenarios of `text`; the reason when a name, a
// key or a value is not understood.
std::optional<std::string> apply_sim_scenarios(std::string_view text, SimDevice& device);

// Writes `folder`/<physical tile>.bin for every tile of `application` that
// the bootloader loaded: the tile's memory from its lowest segment address
// to its highest segment end, the range package-extract-tile writes. The
// reason when a file cannot be written.
std::optional<std::string> write_loaded_tile_memory(const SimDevice& device,
                                                    const ipu::package::Application& application,
                                                    const std::filesystem::path& folder);

}  // namespace varnel::testing
