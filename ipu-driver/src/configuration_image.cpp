// Configuration image replay: a captured list of configuration-register
// writes ("IPUCFG1" and a NUL, a count, then (offset, value) records).

#include <algorithm>
#include <array>

#include "ipu/base/log.hpp"
#include "ipu/driver/device.hpp"

namespace ipu::driver {

namespace {

constexpr std::array<char, 8> kMagic{'I', 'P', 'U', 'C', 'F', 'G', '1', '\0'};
constexpr std::uint64_t kHeaderSize = 12;
constexpr std::uint64_t kRecordSize = 8;

bool has_magic(std::span<const std::byte> image) {
    return std::equal(kMagic.begin(), kMagic.end(), image.begin(),
                      [](char expected, std::byte actual) { return static_cast<std::byte>(expected) == actual; });
}

}  // namespace

DriverResult<void> Device::replay_configuration(std::span<const std::byte> image) {
    if (image.size() < kHeaderSize || !has_magic(image)) return fail(DriverError::invalid("bad configuration image"));
    const std::uint32_t count = IPU_TRY(read_u32(image, 8));
    IPU_INFO("replaying device configuration", log::number("register_writes", count));
    // 64-bit arithmetic: a count near 2^32 cannot overflow here.
    if (image.size() != kHeaderSize + kRecordSize * count) {
        return fail(DriverError::invalid("bad configuration image size"));
    }

    std::uint64_t skipped = 0;
    for (std::uint64_t record = 0; record < count; ++record) {
        const std::uint64_t at = kHeaderSize + kRecordSize * record;
        const std::uint32_t offset = IPU_TRY(read_u32(image, at));
        const std::uint32_t value = IPU_TRY(read_u32(image, at + 4));
        // Captured HSP protocol traffic belongs to the capture's own session;
        // replaying it would hand the device stale marks.
        if (offset == reg::kHostSyncMark || offset == reg::kHostSyncCredits) {
            ++skipped;
            continue;
        }
        IPU_TRY(write_config(offset, value));
    }
    IPU_TRY(clear_host_sync_marks());
    IPU_DEBUG("discarded captured HSP protocol writes", log::number("skipped_host_sync_writes", skipped));
    return {};
}

}  // namespace ipu::driver
