#include "varnel/testing/sim_scenarios.hpp"

#include <cerrno>
#include <functional>
#include <vector>

#include "ipu/driver/device.hpp"

namespace varnel::testing {

namespace {

namespace reg = ipu::driver::reg;
namespace request = ipu::driver::request;

struct Scenario {
    std::string_view name;
    std::function<void(SimDevice&)> set_up;
};

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> table{
        // Everything zero, every request accepted.
        {"idle", [](SimDevice&) {}},
        // Distinct register values, with upper bits in the two marks that a
        // probe must mask off.
        {"probe",
         [](SimDevice& device) {
             device.set_register(reg::kControlStatus, 0);
             device.set_register(reg::kAutoloader, 0x1f3f);
             device.set_register(reg::kHostSyncMark, 0x10001);
             device.set_register(reg::kHostSyncCredits, 0xabcd0007);
         }},
        {"attach-refused",
         [](SimDevice& device) { device.fail_request(request::kAttachIpu, InjectedFailure{-1, EPERM}); }},
        // The driver answers "set IPU ID" with a positive value.
        {"id-returns-positive",
         [](SimDevice& device) { device.fail_request(request::kSetIpuId, InjectedFailure{3, 0}); }},
        {"map-refused", [](SimDevice& device) { device.fail_node_map(ENODEV); }},
    };
    return table;
}

}  // namespace

bool apply_sim_scenario(std::string_view name, SimDevice& device) {
    for (const auto& scenario : scenarios()) {
        if (scenario.name == name) {
            scenario.set_up(device);
            return true;
        }
    }
    return false;
}

}  // namespace varnel::testing
