#pragma once
// The bring-up every command that loads a package onto a device shares: from
// a closed device node to a device that holds the package and has completed
// its initial synchronization with the command's final mark.
//
// Each command reads its package first and makes its own checks on it, then
// reads the bootloader and the configuration image (`read_device_files`),
// and only then touches the device (`run_device_prologue`).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/base/error.hpp"
#include "ipu/driver/device.hpp"
#include "ipu/driver/platform.hpp"
#include "ipu/package/application.hpp"
#include "varnel/command.hpp"

namespace varnel {

// The secondary bootloader's ELF file and the configuration image, whole.
struct DeviceFiles {
    std::vector<std::byte> bootloader;
    std::vector<std::byte> configuration;
};

// Reads BOOTLOADER, then CONFIGURATION; a file that cannot be read fails
// with the system's error text alone.
ipu::Result<DeviceFiles, ipu::Error> read_device_files(const Path& bootloader, const Path& configuration);

// Writes the package's device configuration writes to the device in package
// order, each logged at DEBUG once it succeeded. The first failed write ends
// it; the writes before it stay on the device.
ipu::driver::DriverResult<void> apply_device_config_writes(ipu::driver::Device& device,
                                                           const ipu::package::Application& application);

// The device steps: blocks every signal of the calling thread for good,
// opens `device_path`, initialises the device, replays the configuration
// image, applies the package's device configuration writes, and loads the
// package through the secondary bootloader with `final_mark` (0: the tile
// count / 64). The loader lives only for the load. Gives the open, loaded
// device; a failure gives the driver's error unchanged, and the device is
// closed on the way out.
ipu::driver::DriverResult<ipu::driver::Device> run_device_prologue(ipu::driver::Platform& platform,
                                                                   const ipu::package::Application& application,
                                                                   std::span<const std::byte> bootloader,
                                                                   std::span<const std::byte> configuration,
                                                                   std::string_view device_path,
                                                                   std::uint32_t final_mark);

// The entry point a command runs: with `name`, the first entry point of
// exactly that name ("unknown entry point {}", the name as given); without,
// the package's first ("package has no entry point").
ipu::Result<const ipu::package::EntryPoint*, ipu::Error> choose_entry_point(
    const ipu::package::Application& application, const std::optional<std::string>& name);

}  // namespace varnel
