#pragma once
// A simulated device and a Device opened on it, for the driver's tests.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ipu/driver/device.hpp"
#include "varnel/testing/sim_device.hpp"
#include "varnel/testing/support.hpp"

namespace driver_test {

// "ok", or the error's displayed text: one comparison checks both.
template <class R>
std::string outcome(const R& result) {
    return result.ok() ? std::string("ok") : result.error().display();
}

class SimDeviceTest : public ::testing::Test {
protected:
    // Opens the simulated node and forgets the opening's traffic.
    ipu::driver::Device open_device() {
        auto device = ipu::driver::Device::open(sim, "/dev/ipu0");
        if (!device.ok()) throw std::runtime_error(device.error().display());
        sim.clear_events();
        return device.take();
    }

    varnel::testing::SimDevice sim;
};

}  // namespace driver_test
