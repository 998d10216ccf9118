#pragma once
// A simulated device and a Device opened on it, for the driver's tests.

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <string_view>
#include <vector>

#include "ipu/driver/device.hpp"
#include "varnel/testing/sim_device.hpp"
#include "varnel/testing/support.hpp"

namespace driver_test {

// "ok", or the error's displayed text: one comparison checks both.
template <class R>
std::string outcome(const R& result) {
    return result.ok() ? std::string("ok") : result.error().display();
}

// The captured records without their timestamps, one per line, e.g.
// "INFO replaying device configuration register_writes=2".
inline std::vector<std::string> log_lines(const varnel::testing::LogCapture& log) {
    std::vector<std::string> lines;
    std::string_view text = log.text();
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        line.remove_prefix(std::min(line.find(' '), line.size()));
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        lines.emplace_back(line);
    }
    return lines;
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
