// varnel-sim: the front end over the simulated device, for end-to-end tests
// of the device commands. Never installed; `varnel` itself links only the
// real system.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "varnel/context.hpp"
#include "varnel/entry.hpp"
#include "varnel/testing/sim_device.hpp"
#include "varnel/testing/sim_scenarios.hpp"

int main(int argc, char** argv) {
    varnel::prepare_process();

    varnel::testing::SimDevice device;
    const char* scenario = std::getenv(varnel::testing::kSimScenarioVariable);
    const std::string name = scenario != nullptr && *scenario != '\0' ? scenario : "idle";
    if (!varnel::testing::apply_sim_scenario(name, device)) {
        std::fprintf(stderr, "varnel-sim: unknown scenario %s\n", name.c_str());
        return 125;
    }

    varnel::Context context{device};
    const int status = varnel::main(argc, argv, context);

    if (const char* trace = std::getenv(varnel::testing::kSimTraceVariable); trace != nullptr && *trace != '\0') {
        device.write_trace(trace);
    }
    return status;
}
