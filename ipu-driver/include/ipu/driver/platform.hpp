#pragma once
// The device driver's only way out to the system: the few calls a device
// needs, so that the same driver code runs against the kernel driver here and
// against a simulated device in tests.
//
// Every call reports failure the way the system call it stands for does
// (-1 or MAP_FAILED with errno set; a request may also return a positive
// value), so callers read errno exactly as they would after the real call.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ipu::driver {

class Platform {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~Platform() = default;

    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    // `argument` is the request's value, or the address of its argument
    // record, as the request defines.
    virtual int ioctl(int fd, unsigned long request, unsigned long argument) = 0;
    virtual void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) = 0;
    virtual int munmap(void* address, std::size_t length) = 0;

    // One aligned 32-bit access to the mapped configuration space, performed
    // exactly once and in program order with every other one.
    virtual std::uint32_t load32(const volatile std::uint32_t* address) = 0;
    virtual void store32(volatile std::uint32_t* address, std::uint32_t value) = 0;

    // Monotonic time, and a pause of the calling thread.
    virtual Clock::time_point now() = 0;
    virtual void sleep(Clock::duration duration) = 0;

    // A full, sequentially consistent memory fence: host writes to memory
    // shared with the device are ordered before the register write that
    // hands the memory over, and device writes before the host's reads.
    virtual void memory_fence() = 0;
    // The system page size as the system reports it (sysconf's own value,
    // -1 included), so that a caller sees, and must refuse, a value that is
    // not a usable page size.
    virtual long page_size() = 0;
};

// The real system: system calls and volatile accesses.
Platform& system_platform();

}  // namespace ipu::driver
