#pragma once
// Host memory the device can reach once attached under a buffer index, and
// the scoped form of an attachment.
//
// A detach that the driver refuses leaves the memory reachable by the
// device: it may still write there. Such memory is never unmapped; it stays
// mapped until the process ends (`detach_host_buffer`, `keep_mapped`), and a
// WARN record names the buffer index and the error.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ipu/driver/device.hpp"

namespace ipu::driver {

// Private anonymous memory, populated and zero-filled at creation, mapped
// through the platform of the device it is meant for. It does not remember
// being attached: whoever attaches it detaches that index before the buffer
// goes away.
class HostBuffer {
public:
    static DriverResult<HostBuffer> create(Platform& platform, std::uint64_t size);

    HostBuffer(HostBuffer&& other) noexcept;
    HostBuffer& operator=(HostBuffer&& other) noexcept;
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
    ~HostBuffer();  // unmaps, unless kept mapped; the result is ignored

    std::span<const std::byte> bytes() const { return {data_, size_}; }
    std::span<std::byte> bytes_mut() { return {data_, size_}; }
    std::byte* data() const { return data_; }
    std::uint64_t size() const { return size_; }

    // Attaches the whole buffer; no detach is registered.
    DriverResult<void> attach(Device& device, std::uint32_t index) const;

    // The device may still reach this memory: it is never unmapped, and
    // stays mapped until the process ends.
    void keep_mapped() noexcept { kept_mapped_ = true; }
    bool kept_mapped() const { return kept_mapped_; }

private:
    HostBuffer(Platform& platform, std::byte* data, std::uint64_t size)
        : platform_(&platform), data_(data), size_(size) {}
    void release() noexcept;

    Platform* platform_;
    std::byte* data_;
    std::uint64_t size_;
    bool kept_mapped_ = false;
};

// Detaches `index` and tells whether the driver agreed. A refusal is logged
// as a WARN record with the index and the error; the memory behind the
// index must then stay mapped.
bool detach_or_warn(Device& device, std::uint32_t index);

// Detaches `index`, under which (part of) `memory` is attached; when the
// driver refuses, `memory` is kept mapped until the process ends.
void detach_host_buffer(Device& device, std::uint32_t index, HostBuffer& memory);

// Attached for exactly its lifetime: detaches its index when dropped. Borrows
// the device and the buffer; both must outlive it. It is made over a whole
// HostBuffer only, so that a failed detach can keep that buffer mapped.
class BufferAttachment {
public:
    static DriverResult<BufferAttachment> create(Device& device, std::uint32_t index, HostBuffer& memory);

    BufferAttachment(BufferAttachment&& other) noexcept;
    BufferAttachment& operator=(BufferAttachment&&) = delete;
    BufferAttachment(const BufferAttachment&) = delete;
    BufferAttachment& operator=(const BufferAttachment&) = delete;
    ~BufferAttachment();

    std::uint32_t index() const { return index_; }

private:
    BufferAttachment(Device& device, std::uint32_t index, HostBuffer& memory)
        : device_(&device), index_(index), memory_(&memory) {}

    Device* device_;
    std::uint32_t index_;
    HostBuffer* memory_;  // kept mapped when the detach fails
};

}  // namespace ipu::driver
