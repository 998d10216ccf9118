#pragma once
// Named set-ups of the simulated device, chosen for varnel-sim by a
// test-only environment variable. Add a scenario to the table in
// sim_scenarios.cpp when a command test needs a device in a new state.

#include <string_view>

#include "varnel/testing/sim_device.hpp"

namespace varnel::testing {

// The scenario varnel-sim sets its device up as (unset: "idle").
inline constexpr const char* kSimScenarioVariable = "VARNEL_SIM_SCENARIO";
// When set, varnel-sim writes the device's recorded traffic there, one
// SimEvent::describe() line per call, after the command has run.
inline constexpr const char* kSimTraceVariable = "VARNEL_SIM_TRACE";

// Sets `device` up as the named scenario; false when there is none.
bool apply_sim_scenario(std::string_view name, SimDevice& device);

}  // namespace varnel::testing
