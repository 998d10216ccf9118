// "run-output": loads a package, drives the host side of its
// synchronization itself (the release, two attached host buffers, the
// credit grants of its output phases) and saves a slice of the page buffer.

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "ipu/base/io.hpp"
#include "ipu/base/text.hpp"
#include "ipu/driver/device.hpp"
#include "ipu/driver/host_buffer.hpp"
#include "varnel/arms.hpp"
#include "varnel/device_prologue.hpp"
#include "varnel/package_files.hpp"
#include "varnel/report.hpp"

namespace varnel {

namespace {

using ipu::driver::BufferAttachment;
using ipu::driver::Device;
using ipu::driver::DriverError;
using ipu::driver::DriverResult;
using ipu::driver::HostBuffer;
namespace reg = ipu::driver::reg;

constexpr std::chrono::seconds kCreditLimit{10};
constexpr std::uint64_t kCommandBufferSize = 4096;
constexpr std::uint32_t kPageIndex = 0;
constexpr std::uint32_t kCommandIndex = 1;
// One credit after the attachment and one per output phase; the rest of the
// entry point's external syncs go in one bulk grant.
constexpr std::uint32_t kOutputPhases = 6;
constexpr std::uint32_t kSingleCredits = 1 + kOutputPhases;
// Grants are waited on in the low 16 bits of GS2: a larger one could read as
// taken before the device has taken it.
constexpr std::uint32_t kLargestGrant = 0xffff;

bool slice_inside_page(const RunOutput& command) {
    return command.size != 0 && command.page_offset <= command.page_size &&
           command.size <= command.page_size - command.page_offset;
}

// Writes `credits` to GS2 (a plain write: no range test, no read-back) and
// waits for the device to take them.
DriverResult<void> grant(Device& device, std::uint32_t credits) {
    IPU_TRY(device.write_config(reg::kHostSyncCredits, credits));
    return device.wait_mark(reg::kHostSyncCredits, 0, kCreditLimit);
}

}  // namespace

Outcome run_run_output(RunOutput command, Context& context) {
    const auto application = IPU_TRY(read_package(command.package));
    const ipu::package::EntryPoint& entry = *IPU_TRY(choose_entry_point(application, command.entry));
    if (!slice_inside_page(command)) return ipu::fail(ipu::Error("output slice is outside the attached host page"));
    // A page buffer that could never be attached is refused before any host
    // memory is set aside for it.
    if (command.page_size > 0xffffffffu) return ipu::fail(DriverError::invalid("host buffer too large"));

    const DeviceFiles files = IPU_TRY(read_device_files(command.bootloader, command.configuration));
    auto device = IPU_TRY(
        run_device_prologue(context.platform, application, files.bootloader, files.configuration, command.device, 0));
    auto page = IPU_TRY(HostBuffer::create(device.platform(), command.page_size));
    auto command_buffer = IPU_TRY(HostBuffer::create(device.platform(), kCommandBufferSize));

    IPU_TRY(device.set_mark(1));
    IPU_TRY(device.wait_mark(reg::kHostSyncCredits, 0, kCreditLimit));
    // Dropped in reverse order on every way out: index 0 is detached before
    // index 1, both before their buffers are unmapped; a buffer whose detach
    // the driver refuses stays mapped.
    std::optional<BufferAttachment> command_attachment;
    std::optional<BufferAttachment> page_attachment;
    IPU_TRY(device.write_config(reg::kHostNotice, reg::kHostNoticeValue));
    command_attachment.emplace(IPU_TRY(BufferAttachment::create(device, kCommandIndex, command_buffer)));
    IPU_TRY(device.write_config(reg::kHostNotice, reg::kHostNoticeValue));
    page_attachment.emplace(IPU_TRY(BufferAttachment::create(device, kPageIndex, page)));

    IPU_TRY(grant(device, 1));
    if (entry.external_syncs < kSingleCredits) {
        return ipu::fail(ipu::Error("entry point has too few output phases"));
    }
    const std::uint32_t bulk_syncs = entry.external_syncs - kSingleCredits;
    if (bulk_syncs > kLargestGrant) return ipu::fail(ipu::Error("entry point has too many external syncs"));
    IPU_TRY(grant(device, bulk_syncs));
    for (std::uint32_t phase = 0; phase < kOutputPhases; ++phase) {
        IPU_TRY(device.write_config(reg::kHostSyncCredits, 1));
        IPU_TRY_CONTEXT(device.wait_mark(reg::kHostSyncCredits, 0, kCreditLimit),
                        fmt::format("host output phase {}", phase));
    }

    // The device's writes to the page come before the host reads it.
    device.platform().memory_fence();
    // Saved right after the fence, with both buffers still attached: the
    // page is final once the last phase's credit is taken, and a save that
    // fails still detaches both on its way out.
    IPU_TRY(ipu::io::write_file(command.output, page.bytes().subspan(command.page_offset, command.size)));
    page_attachment.reset();
    command_attachment.reset();
    report::line("entry={} outputBytes={} output={} directOutput=EXPERIMENTAL", ipu::text::visible(entry.name),
                 command.size, report::path(command.output));
    return {};
}

}  // namespace varnel
