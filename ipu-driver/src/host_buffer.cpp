#include "ipu/driver/host_buffer.hpp"

#include <sys/mman.h>

#include <cstring>
#include <utility>

namespace ipu::driver {

DriverResult<HostBuffer> HostBuffer::create(std::uint64_t size) { return create(system_platform(), size); }

DriverResult<HostBuffer> HostBuffer::create(Platform& platform, std::uint64_t size) {
    // Populated up front, so that the device never meets a page that is not
    // there yet.
    void* mapping = platform.mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                                  -1, 0);
    if (mapping == MAP_FAILED) return fail(io_error("allocate pinned host buffer"));
    std::memset(mapping, 0, size);
    return HostBuffer(platform, static_cast<std::byte*>(mapping), size);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : platform_(other.platform_), data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
    if (this != &other) {
        release();
        platform_ = other.platform_;
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

HostBuffer::~HostBuffer() { release(); }

void HostBuffer::release() noexcept {
    if (data_ != nullptr) platform_->munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

DriverResult<void> HostBuffer::attach(Device& device, std::uint32_t index) const {
    return device.attach_buffer(index, data_, size_);
}

DriverResult<BufferAttachment> BufferAttachment::create(Device& device, std::uint32_t index, void* data,
                                                        std::uint64_t size) {
    IPU_TRY(device.attach_buffer(index, data, size));
    return BufferAttachment(device, index);
}

BufferAttachment::BufferAttachment(BufferAttachment&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)), index_(other.index_) {}

BufferAttachment::~BufferAttachment() {
    if (device_ != nullptr) device_->detach_buffer(index_);
}

}  // namespace ipu::driver
