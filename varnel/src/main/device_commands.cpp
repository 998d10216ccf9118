#include "ipu/driver/device.hpp"
#include "varnel/arms.hpp"
#include "varnel/report.hpp"

namespace varnel {

namespace reg = ipu::driver::reg;

// Reads four registers of an attached device; no initialisation, no writes,
// and signals stay as they are.
Outcome run_device_probe(DeviceProbe command, Context& context) {
    auto device = IPU_TRY(ipu::driver::Device::open(context.platform, command.device));
    const std::uint32_t ccsr = IPU_TRY(device.read_config(reg::kControlStatus));
    const std::uint32_t autoloader = IPU_TRY(device.read_config(reg::kAutoloader));
    const std::uint32_t gs1 = IPU_TRY(device.read_config(reg::kHostSyncMark));
    const std::uint32_t gs2 = IPU_TRY(device.read_config(reg::kHostSyncCredits));
    report::line("ccsr=0x{:08x} autoloader=0x{:08x} gs1={} gs2={} attach=PASS", ccsr, autoloader, gs1 & 0xffff,
                 gs2 & 0xffff);
    return {};
}

Outcome run_load(Load, Context&) { return unavailable("load"); }

}  // namespace varnel
