#pragma once
// "host-run": the package's host calls run one by one over a host session,
// or its whole generated host graph handed to the host runtime.

#include <string>

#include "ipu/driver/device.hpp"
#include "ipu/package/application.hpp"

namespace varnel {

// One line on the package's tiles after a failed host call:
// "context0=[s0, s1, s2, s3], read_errors={}, supervisor_exceptions=[...]",
// the supervisors counted by state and the first eight trapped ones named
// with their exception and program counter. Never fails: a failed read is
// counted or written into the line.
std::string host_run_device_summary(ipu::driver::Device& device, const ipu::package::Application& application);

}  // namespace varnel
