#pragma once
// Host memory the device can reach once attached under a buffer index, and
// the scoped form of an attachment.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ipu/driver/device.hpp"

namespace ipu::driver {

// Private anonymous memory, populated and zero-filled at creation. It does
// not remember being attached: whoever attaches it detaches that index
// before the buffer goes away.
class HostBuffer {
public:
    static DriverResult<HostBuffer> create(std::uint64_t size);
    static DriverResult<HostBuffer> create(Platform& platform, std::uint64_t size);

    HostBuffer(HostBuffer&& other) noexcept;
    HostBuffer& operator=(HostBuffer&& other) noexcept;
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
    ~HostBuffer();  // unmaps; the result is ignored

    std::span<const std::byte> bytes() const { return {data_, size_}; }
    std::span<std::byte> bytes_mut() { return {data_, size_}; }
    std::byte* data() const { return data_; }
    std::uint64_t size() const { return size_; }

    // Attaches the whole buffer; no detach is registered.
    DriverResult<void> attach(Device& device, std::uint32_t index) const;

private:
    HostBuffer(Platform& platform, std::byte* data, std::uint64_t size)
        : platform_(&platform), data_(data), size_(size) {}
    void release() noexcept;

    Platform* platform_;
    std::byte* data_;
    std::uint64_t size_;
};

// Attached for exactly its lifetime: detaches its index when dropped (the
// result ignored). Borrows the device and does not own the memory; both
// must outlive it.
class BufferAttachment {
public:
    static DriverResult<BufferAttachment> create(Device& device, std::uint32_t index, void* data,
                                                 std::uint64_t size);

    BufferAttachment(BufferAttachment&& other) noexcept;
    BufferAttachment& operator=(BufferAttachment&&) = delete;
    BufferAttachment(const BufferAttachment&) = delete;
    BufferAttachment& operator=(const BufferAttachment&) = delete;
    ~BufferAttachment();

    std::uint32_t index() const { return index_; }

private:
    BufferAttachment(Device& device, std::uint32_t index) : device_(&device), index_(index) {}

    Device* device_;
    std::uint32_t index_;
};

}  // namespace ipu::driver
