#include "ipu/base/log.hpp"
#include "ipu/base/text.hpp"
#include "ipu/driver/device.hpp"
#include "varnel/arms.hpp"
#include "varnel/device_prologue.hpp"
#include "varnel/package_files.hpp"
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

// Loads the package and releases its startup; the application goes on
// running after the command ends.
Outcome run_load(Load command, Context& context) {
    const auto application = IPU_TRY(read_package(command.package));
    const DeviceFiles files = IPU_TRY(read_device_files(command.bootloader, command.configuration));
    auto device = IPU_TRY(run_device_prologue(context.platform, application, files.bootloader, files.configuration,
                                              command.device, command.final_mark));

    // Chosen only now: a package without the entry point is left loaded and
    // not released.
    const ipu::package::EntryPoint& entry = *IPU_TRY(choose_entry_point(application, command.entry));
    IPU_TRY(device.write_config(reg::kHostNotice, reg::kHostNoticeValue));
    for (const std::uint16_t tile : command.break_on_sync_tile) IPU_TRY(device.set_break_on_sync(tile, true));
    IPU_TRY(device.set_mark(1));
    // The records carry the name itself: the text logger escapes it on its
    // own, and a JSON line must hold the name, not an escape of it.
    IPU_INFO("application startup released", ipu::log::formatted("entry", entry.name));
    if (entry.external_syncs != 0) {
        IPU_TRY(device.write_config(reg::kHostSyncCredits, entry.external_syncs));
        IPU_INFO("application device sync credits preloaded", ipu::log::number("syncs", entry.external_syncs),
                 ipu::log::formatted("entry", entry.name));
    }
    // The startup release and one per external sync; a count of 0xffffffff
    // still gives its true sum.
    const std::uint64_t releases = std::uint64_t{entry.external_syncs} + 1;
    report::line("tiles={} entry={} releases={} directLoad=PASS", application.tiles.size(),
                 ipu::text::visible(entry.name), releases);
    return {};
}

}  // namespace varnel
