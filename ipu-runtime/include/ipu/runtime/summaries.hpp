#pragma once
// What a failed host run says about the device: the supervisor contexts of
// the package's tiles, and the words at the package's binding addresses.
// Building them never fails; a failed device read becomes part of the text.
// They only read, but a read through a running context stops it for the
// read and lets it run on afterwards.

#include <string>
#include <string_view>

#include "ipu/base/error.hpp"
#include "ipu/driver/device.hpp"
#include "ipu/driver/error.hpp"
#include "ipu/driver/tile_debug.hpp"
#include "ipu/package/application.hpp"

namespace ipu::runtime {

// The debug form of a device read: Ok(value), the value in decimal or a
// tile exception by its declared name, or Err(the driver error's debug form).
std::string result_debug_form(const driver::DriverResult<std::uint32_t>& read);
std::string result_debug_form(const driver::DriverResult<driver::TileException>& read);

// "0={} [...], 1={} [...], 2={} [...], 3={} [...], errors={},
// supervisor_exceptions=[...], active_contexts=[...], milestones=[...]".
std::string supervisor_state_summary(driver::Device& device, const package::Application& app);

// "name@tile:0xaddress=0x0000002a, ..." for the first 16 slices of the
// input and output bindings, the completion binding left out; the names as
// the package holds them.
std::string host_source_summary(driver::Device& device, const package::Application& app);

// "{what}; supervisor states: {}; device outputs: {}", the supervisor
// states read before the host sources; one message without causes.
Error with_device_summaries(driver::Device& device, const package::Application& app, std::string_view what);

// "generated host call {}: {}; supervisor states: {}; device outputs: {}",
// one message without causes.
Error generated_call_error(driver::Device& device, const package::Application& app, const package::HostCall& call,
                           driver::DriverError error);

}  // namespace ipu::runtime
