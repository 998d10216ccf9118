#pragma once

#include "ipu/driver/platform.hpp"

namespace varnel {

// What the entry hands to every arm besides its command's fields: the
// process's links to the outside that tests and the simulator replace.
struct Context {
    // The device commands reach the device through this: the real system in
    // `varnel`, the simulated device in `varnel-sim`.
    ipu::driver::Platform& platform;
};

}  // namespace varnel
