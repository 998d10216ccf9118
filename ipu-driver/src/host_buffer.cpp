/*
 * HostBuffer owns an anonymous private mapping, populated and zeroed at creation, that a Device
 * can attach under an index. Moves hand over the mapping and leave the source empty. release
 * unmaps it unless keep_mapped was called, which happens when a detach fails. BufferAttachment
 * attaches on create and detaches on destruction, and it holds a pointer to its buffer, so it must
 * be destroyed before that buffer.
 */
#include "ipu/driver/host_buffer.hpp"

#include <sys/mman.h>

#include <cstring>
#include <utility>

#include "ipu/base/log.hpp"

namespace ipu::driver {

DriverResult<HostBuffer> HostBuffer::create(Platform& platform, std::uint64_t size) {
    // Populated up front, so that the device never meets a page that is not
    // there yet.
    void* mapping = platform.mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                                  -1, 0);
    // mmap signals failure with MAP_FAILED, not nullptr, so a null check would miss it.
    if (mapping == MAP_FAILED) return fail(io_error("allocate pinned host buffer"));
    std::memset(mapping, 0, size);
    return HostBuffer(platform, static_cast<std::byte*>(mapping), size);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : platform_(other.platform_),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      kept_mapped_(std::exchange(other.kept_mapped_, false)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
    // Without this check, self-move would release the mapping and then copy back the nulled
    // fields.
    if (this != &other) {
        release();
        platform_ = other.platform_;
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        kept_mapped_ = std::exchange(other.kept_mapped_, false);
    }
    return *this;
}

HostBuffer::~HostBuffer() { release(); }

void HostBuffer::release() noexcept {
    // Memory the device may still write stays where it is; the process's
    // end takes it away.
    if (data_ != nullptr && !kept_mapped_) platform_->munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
    kept_mapped_ = false;
}

DriverResult<void> HostBuffer::attach(Device& device, std::uint32_t index) const {
    // Unlike BufferAttachment, this records nothing, so detaching is left to the caller.
    return device.attach_buffer(index, data_, size_);
}

bool detach_or_warn(Device& device, std::uint32_t index) {
    auto detached = device.try_detach_buffer(index);
    if (detached.ok()) return true;
    IPU_WARN("host buffer detach failed; its memory stays mapped", log::number("index", index),
             log::formatted("error", detached.error().display()));
    return false;
}

void detach_host_buffer(Device& device, std::uint32_t index, HostBuffer& memory) {
    // A failed detach means the device may still reach the pages, so they are not unmapped under
    // it.
    if (!detach_or_warn(device, index)) memory.keep_mapped();
}

DriverResult<BufferAttachment> BufferAttachment::create(Device& device, std::uint32_t index, HostBuffer& memory) {
    IPU_TRY(device.attach_buffer(index, memory.data(), memory.size()));
    return BufferAttachment(device, index, memory);
}

BufferAttachment::BufferAttachment(BufferAttachment&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)), index_(other.index_), memory_(other.memory_) {}

BufferAttachment::~BufferAttachment() {
    if (device_ != nullptr) detach_host_buffer(*device_, index_, *memory_);
}

}  // namespace ipu::driver
