// Host synchronization marks (HSP GS1 and GS2) and the autoloader wait: the
// bounded polls through which host and device hand control back and forth.

#include <fmt/format.h>

#include <chrono>

#include "ipu/base/log.hpp"
#include "ipu/base/text.hpp"
#include "ipu/driver/device.hpp"

namespace ipu::driver {

namespace {

// Marks live in the low 16 bits. write_sync_mark refuses larger marks, and every read in this file
// is masked with this value before it is compared, so any upper bits the register holds are
// ignored.
constexpr std::uint32_t kMarkMask = 0xffff;
// Both waits read the register before they test the deadline. A zero limit therefore still gives
// exactly one read, and a wait can run past its limit by up to one interval plus one read.
constexpr auto kPollInterval = std::chrono::microseconds(100);

}  // namespace

// Each check runs before any register access, so a refused call touches nothing on the device. For
// example, mark 0x10000 fails with "HSP mark out of range", and any offset other than the two HSP
// registers fails whatever the mark is.
DriverResult<void> Device::write_sync_mark(std::uint32_t offset, std::uint32_t mark) {
    if (mark > kMarkMask) return fail(DriverError::invalid("HSP mark out of range"));
    if (offset != reg::kHostSyncMark && offset != reg::kHostSyncCredits) {
        return fail(DriverError::invalid(fmt::format("0x{:x} is not an HSP synchronization control register", offset)));
    }
    IPU_TRY(write_config(offset, mark));
    // The read-back makes sure the write has reached the device before the
    // caller goes on; its value is of no interest.
    IPU_TRY(read_config(offset));
    return {};
}

DriverResult<void> Device::set_mark(std::uint32_t mark) { return write_sync_mark(reg::kHostSyncMark, mark); }

// Returns as soon as the masked register equals expected. A match seen on the read after the
// deadline has passed still succeeds, because the match is tested first. A failed read ends the
// wait at once with that read's error, not with a timeout.
DriverResult<void> Device::wait_mark(std::uint32_t offset, std::uint32_t expected, Duration limit) {
    IPU_TRACE("waiting for HSP mark", log::formatted("register", text::hex(offset)), log::number("expected", expected),
              log::number("timeout_ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    const auto deadline = platform_->now() + limit;
    while (true) {
        const std::uint32_t observed = IPU_TRY(read_config(offset)) & kMarkMask;
        if (observed == expected) {
            IPU_TRACE("observed HSP mark", log::formatted("register", text::hex(offset)),
                      log::number("observed", observed));
            return {};
        }
        // The timeout message carries the last masked value read, so it shows how far the device
        // got.
        if (platform_->now() >= deadline) {
            return fail(DriverError::timeout(
                fmt::format("HSP register 0x{:x}: expected {}, observed {}", offset, expected, observed)));
        }
        platform_->sleep(kPollInterval);
    }
}

// Clears the mark register before the credits register, each with a write followed by a read-back.
// The first register that does not read back zero ends the call, and any register after it is left
// unwritten.
DriverResult<void> Device::clear_host_sync_marks() {
    for (const std::uint32_t offset : {reg::kHostSyncMark, reg::kHostSyncCredits}) {
        IPU_TRY(write_config(offset, 0));
        const std::uint32_t observed = IPU_TRY(read_config(offset)) & kMarkMask;
        if (observed != 0) {
            return fail(DriverError::invalid(
                fmt::format("HSP register 0x{:x} did not clear: observed {}", offset, observed)));
        }
    }
    return {};
}

// Follows the same poll as wait_mark, but waits for the busy bit to drop rather than for a value
// to match. Other status bits are ignored.
DriverResult<void> Device::wait_autoloader(Duration limit) {
    const auto deadline = platform_->now() + limit;
    while (true) {
        const std::uint32_t status = IPU_TRY(read_config(reg::kAutoloader));
        if ((status & reg::kAutoloaderBusy) == 0) return {};
        if (platform_->now() >= deadline) return fail(DriverError::timeout("hardware autoloader"));
        platform_->sleep(kPollInterval);
    }
}

}  // namespace ipu::driver
