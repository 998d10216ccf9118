// The application once its initial synchronization has passed: the release,
// the diagnostic completion and the output credits. A package with host
// calls runs the host exchange instead (sim_host_exchange.cpp).

#include <fmt/format.h>

#include "sim_hardware.hpp"
#include "varnel/testing/sim_device.hpp"

namespace varnel::testing {

void SimDevice::application_mark(std::uint32_t value) {
    if (runs_host_exchange()) return exchange_mark(value);
    if (value == 0 || app_.released) return;
    // The first mark releases the application, which takes it.
    app_.released = true;
    after(behaviour_.sync_time, [this] { registers_[hw::kGs1 / 4] = 0; });
    if (behaviour_.completion_polls == 0u) complete();
}

void SimDevice::application_credits(std::uint32_t value) {
    if (stage_ == SimStage::Running && runs_host_exchange()) return exchange_acknowledge(value);
    // Credits written before the release stay in GS2 untouched.
    if (stage_ != SimStage::Running || !app_.released) return;
    grant_credits(++app_.grants, value);
}

void SimDevice::grant_credits(std::uint64_t number, std::uint32_t credits) {
    if (behaviour_.stop_credits_at && number >= *behaviour_.stop_credits_at) return;
    after(behaviour_.credit_time, [this, credits] {
        registers_[hw::kGs2 / 4] = 0;
        if (credits == 0 || !behaviour_.write_output) return;
        // The device writes only memory it holds an attachment for.
        const std::span<std::byte> output = attached_memory(0);
        for (std::size_t offset = 0; offset < output.size(); ++offset) {
            output[offset] = static_cast<std::byte>(offset % 251);
        }
    });
}

void SimDevice::completion_poll(std::uint16_t tile) {
    if (!app_.released || app_.completed || !behaviour_.completion_polls || !application_ ||
        !application_->completion || application_->completion->first != tile) {
        return;
    }
    if (++app_.polls >= *behaviour_.completion_polls) complete();
}

void SimDevice::complete() {
    if (!application_ || !application_->completion) return;
    app_.completed = true;
    complete_at(*application_->completion);
}

// Context 0 of the tile reaches state 3 with the completion word stored.
void SimDevice::complete_at(std::pair<std::uint32_t, std::uint32_t> slot) {
    const auto [tile_number, address] = slot;
    if (tile_number >= hw::kTiles) return;
    SimTile& completed = tile(static_cast<std::uint16_t>(tile_number));
    completed.state[0] = 3;
    if (!hw::is_tile_memory_word(address)) {
        fault(fmt::format("completion address 0x{:x} is not a word of tile memory", address));
        return;
    }
    completed.memory.set_word(address, behaviour_.completion_word);
}

}  // namespace varnel::testing
