/*
 * Shared device steps for the commands that load a package: reading the bootloader and
 * configuration files, bringing a device up to a loaded application, and choosing an entry point.
 * run_device_prologue runs its steps in a fixed order, stopping at the first failure: open and
 * initialise the device, replay the configuration, apply the package's own configuration writes,
 * then load the application through a loader built from the bootloader. choose_entry_point stays
 * separate, so each caller decides when a missing entry point stops it.
 */
#include "varnel/device_prologue.hpp"

#include <fmt/format.h>

#include "ipu/base/io.hpp"
#include "ipu/base/log.hpp"
#include "ipu/base/text.hpp"
#include "ipu/driver/loader.hpp"

namespace varnel {

namespace driver = ipu::driver;

// The bootloader is read first. Either read failing returns that error, so a caller never gets a
// DeviceFiles with only one file.
ipu::Result<DeviceFiles, ipu::Error> read_device_files(const Path& bootloader, const Path& configuration) {
    DeviceFiles files;
    files.bootloader = IPU_TRY(ipu::io::read_file(bootloader));
    files.configuration = IPU_TRY(ipu::io::read_file(configuration));
    return files;
}

driver::DriverResult<void> apply_device_config_writes(driver::Device& device,
                                                      const ipu::package::Application& application) {
    // Writes go out in the package's order, after the replayed configuration. The first failed
    // write stops the loop, and later writes are not applied.
    for (const auto& write : application.device_config_writes) {
        IPU_TRY(device.write_config(write.offset, write.value));
        IPU_DEBUG("applied application device configuration",
                  ipu::log::formatted("offset", fmt::format("0x{:x}", write.offset)),
                  ipu::log::formatted("value", ipu::text::hex8(write.value)));
    }
    return {};
}

driver::DriverResult<driver::Device> run_device_prologue(driver::Platform& platform,
                                                         const ipu::package::Application& application,
                                                         std::span<const std::byte> bootloader,
                                                         std::span<const std::byte> configuration,
                                                         std::string_view device_path, std::uint32_t final_mark) {
    IPU_TRY(driver::block_device_interrupt_signals());
    driver::Device device = IPU_TRY(driver::Device::open(platform, device_path));
    IPU_TRY(device.initialize());
    IPU_TRY(device.replay_configuration(configuration));
    IPU_TRY(apply_device_config_writes(device, application));
    {
        // The loader exists only inside this block, so it is destroyed before the device is moved
        // out to the caller.
        driver::Loader loader = IPU_TRY(driver::Loader::create(device, bootloader));
        IPU_TRY(loader.load(application, final_mark));
    }
    return device;
}

// With no name, the first entry point wins; for example, entries [main, aux] give main. With a
// name, the first exact match wins. The returned pointer points into application and is valid only
// while it lives.
ipu::Result<const ipu::package::EntryPoint*, ipu::Error> choose_entry_point(
    const ipu::package::Application& application, const std::optional<std::string>& name) {
    const auto& entries = application.entry_points;
    if (!name) {
        if (entries.empty()) return ipu::fail(ipu::Error("package has no entry point"));
        return &entries.front();
    }
    for (const auto& entry : entries) {
        if (entry.name == *name) return &entry;
    }
    return ipu::fail(ipu::Error("unknown entry point " + *name));
}

}  // namespace varnel
