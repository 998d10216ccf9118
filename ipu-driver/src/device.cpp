/*
 * Opens the IPU device node, maps its configuration space and attaches the IPU, then wraps the
 * descriptor and the mapping in a Device that unmaps and closes them when dropped or moved over.
 * Register reads and writes go straight to the mapping through the platform, once the offset is
 * checked. Driver requests funnel through ioctl_value, which reports a negative return by errno
 * and a positive one by its value. initialize runs on an opened device: it pauses monitoring
 * around an ICU reset sent through the mailbox, then sends the remaining setup requests.
 */
#include "ipu/driver/device.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "ipu/base/bytes.hpp"
#include "ipu/base/log.hpp"

namespace ipu::driver {

namespace {

// Only the upper 16 bits of this word (kUpperHalf) have to come back in the first word of the
// reply.
constexpr std::uint32_t kIcuResetRequest = 0x4078020e;
constexpr std::uint32_t kUpperHalf = 0xffff0000;

}  // namespace

DriverResult<Device> Device::open(Platform& platform, std::string_view path) {
    IPU_INFO("opening IPU device", log::formatted("path", std::string(path)));
    // c_str would end the path at an embedded NUL and open a different file, so such a path is
    // refused before the system sees it.
    if (path.find('\0') != std::string_view::npos) return fail(DriverError::invalid("NUL in path"));
    const std::string c_path(path);

    const int fd = platform.open(c_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail(io_error("open IPU device"));

    void* mapping = platform.mmap(nullptr, kConfigSpaceSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        // The error is built before close, because close may set errno and hide the mmap failure.
        auto error = io_error("map configuration BAR");
        platform.close(fd);
        return fail(std::move(error));
    }

    // From here on a failure drops the device, which unmaps and closes.
    Device device(platform, fd, static_cast<std::byte*>(mapping));
    // Attaching comes before setting the ID; a failure in either returns early and drops the
    // device.
    IPU_TRY(device.ioctl_value(request::kAttachIpu, 0, "attach IPU"));
    IPU_TRY(device.ioctl_value(request::kSetIpuId, 0, "set IPU ID"));
    IPU_INFO("IPU device attached", log::formatted("path", std::string(path)));
    return device;
}

// The source is left with fd -1 and a null mapping, so its own release does nothing; the platform
// pointer is shared.
Device::Device(Device&& other) noexcept
    : platform_(other.platform_),
      fd_(std::exchange(other.fd_, -1)),
      config_(std::exchange(other.config_, nullptr)) {}

Device& Device::operator=(Device&& other) noexcept {
    if (this != &other) {
        // The current descriptor and mapping are released before the other's are taken, or they
        // would leak; the self-check keeps a self-move from releasing what it then keeps.
        release();
        platform_ = other.platform_;
        fd_ = std::exchange(other.fd_, -1);
        config_ = std::exchange(other.config_, nullptr);
    }
    return *this;
}

Device::~Device() { release(); }

void Device::release() noexcept {
    // Both results are ignored; the fields are reset afterwards so a second release, from the
    // destructor after a move-assign, does nothing.
    if (config_ != nullptr) platform_->munmap(config_, kConfigSpaceSize);
    if (fd_ >= 0) platform_->close(fd_);
    config_ = nullptr;
    fd_ = -1;
}

DriverResult<void> Device::initialize() {
    IPU_INFO("initializing IPU device");
    IPU_TRY(ioctl_value(request::kStopMonitoring, 0, "stop monitoring"));

    MailboxMessage reset;
    reset.words[0] = kIcuResetRequest;
    const MailboxMessage reply = IPU_TRY(mailbox(reset));
    // Only the upper halves are compared: any reply whose first word begins 0x4078 passes,
    // whatever its low 16 bits.
    if ((reply.words[0] & kUpperHalf) != (kIcuResetRequest & kUpperHalf)) {
        return fail(DriverError::invalid("unexpected ICU reset response"));
    }

    IPU_TRY(ioctl_value(request::kStartMonitoring, 0, "start monitoring"));
    IPU_TRY(ioctl_value(request::kAccumulateErrors, 0, "accumulate errors"));
    IPU_TRY(ioctl_value(request::kNotifyReset, 0, "notify reset"));
    std::uint32_t secondary_id = 0;
    // The request reads the ID through a pointer to this zero.
    IPU_TRY(ioctl_pointer(request::kSetSecondaryIpuId, &secondary_id, "set secondary IPU ID"));
    IPU_INFO("IPU device initialized");
    return {};
}

DriverResult<void> Device::check_offset(std::uint64_t offset) {
    // Offsets must be word-aligned and inside the mapped space: 0x5406 fails the alignment test,
    // and anything past kLastConfigOffset fails the range test.
    if (offset % 4 != 0 || offset > kLastConfigOffset) {
        return fail(DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
    }
    return {};
}

volatile std::uint32_t* Device::register_address(std::uint32_t offset) const {
    // Unchecked here: read_config and write_config call check_offset first.
    return reinterpret_cast<volatile std::uint32_t*>(config_ + offset);
}

DriverResult<std::uint32_t> Device::read_config(std::uint32_t offset) {
    IPU_TRY(check_offset(offset));
    return platform_->load32(register_address(offset));
}

DriverResult<void> Device::write_config(std::uint32_t offset, std::uint32_t value) {
    IPU_TRY(check_offset(offset));
    platform_->store32(register_address(offset), value);
    return {};
}

DriverResult<void> Device::ioctl_value(unsigned long request, std::uint64_t value, std::string_view operation) {
    const int result = platform_->ioctl(fd_, request, value);
    if (result == 0) return {};
    // A positive return is a failure too, and errno says nothing about it.
    if (result > 0) return fail(DriverError::io(std::string(operation), SystemError::returned(result)));
    // Negative return: io_error reads errno for the cause.
    return fail(io_error(operation));
}

DriverResult<void> Device::ioctl_pointer(unsigned long request, void* argument, std::string_view operation) {
    return ioctl_value(request, reinterpret_cast<std::uintptr_t>(argument), operation);
}

DriverResult<MailboxMessage> Device::mailbox(const MailboxMessage& request) {
    MailboxMessage reply;
    // The record holds the addresses of request and reply; both outlive the ioctl, which writes
    // the reply in place.
    MailboxArgument argument{reinterpret_cast<std::uintptr_t>(&request), reinterpret_cast<std::uintptr_t>(&reply)};
    IPU_TRY(ioctl_pointer(request::kMailbox, &argument, "ICU mailbox transaction"));
    return reply;
}

DriverResult<void> Device::attach_buffer(std::uint32_t index, void* address, std::uint64_t size) {
    // The size goes into a 32-bit field of the record, so 0x100000000 bytes is refused here
    // instead of truncated to 0.
    if (size > 0xffffffffu) return fail(DriverError::invalid("host buffer too large"));
    if (size == 0) return fail(DriverError::invalid("empty host buffer"));
    AttachBufferData data{index, static_cast<std::uint32_t>(size), reinterpret_cast<std::uintptr_t>(address)};
    return ioctl_pointer(request::kAttachBuffer, &data, "attach host buffer");
}

// The result is dropped; try_detach_buffer is the form that reports a refusal.
void Device::detach_buffer(std::uint32_t index) { platform_->ioctl(fd_, request::kDetachBuffer, index); }

DriverResult<void> Device::try_detach_buffer(std::uint32_t index) {
    return ioctl_value(request::kDetachBuffer, index, "detach host buffer");
}

DriverResult<void> Device::detach_all_buffers() {
    return ioctl_value(request::kDetachAllBuffers, 0, "detach all host buffers");
}

DriverResult<std::uint32_t> read_u32(std::span<const std::byte> bytes, std::uint64_t offset) {
    // Testing offset against the size first keeps size - offset from wrapping: size 6 with offset
    // 4 leaves 2, below 4, so it is truncated.
    if (offset > bytes.size() || bytes.size() - offset < 4) return fail(DriverError::invalid("truncated data"));
    return bytes::load_u32(bytes, offset);
}

DriverResult<void> block_device_interrupt_signals() {
    sigset_t all;
    if (::sigfillset(&all) != 0) return fail(io_error("block device interrupt signals"));
    // pthread_sigmask returns its error instead of setting errno.
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &all, nullptr); error != 0) {
        return fail(DriverError::io("block device interrupt signals", SystemError::os(error)));
    }
    return {};
}

}  // namespace ipu::driver
