/*
 * Implements the driver's Platform on the real system, passing each call to the POSIX function or
 * standard facility of the same purpose with no checking or translation. A -1 or MAP_FAILED result
 * therefore reaches the driver together with the errno the system set. Register access is a plain
 * volatile load or store, time comes from Clock, and system_platform hands out one instance that
 * is shared by the whole process.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ipu/driver/platform.hpp"

namespace ipu::driver {

namespace {

class SystemPlatform final : public Platform {
public:
    int open(const char* path, int flags) override { return ::open(path, flags); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, unsigned long argument) override { return ::ioctl(fd, request, argument); }
    void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) override {
        return ::mmap(address, length, protection, flags, fd, offset);
    }
    int munmap(void* address, std::size_t length) override { return ::munmap(address, length); }
    // Because the access is volatile, each call performs exactly one real 32-bit access that the
    // compiler may not drop, merge or reorder against other volatile accesses.
    std::uint32_t load32(const volatile std::uint32_t* address) override { return *address; }
    void store32(volatile std::uint32_t* address, std::uint32_t value) override { *address = value; }
    Clock::time_point now() override { return Clock::now(); }
    void sleep(Clock::duration duration) override { std::this_thread::sleep_for(duration); }
    void memory_fence() override { std::atomic_thread_fence(std::memory_order_seq_cst); }
    long page_size() override { return ::sysconf(_SC_PAGESIZE); }
};

}  // namespace

Platform& system_platform() {
    // A function-local static is built once, on the first call, with initialisation that is
    // thread-safe. It lives until the process exits, so references to it never dangle.
    static SystemPlatform platform;
    return platform;
}

}  // namespace ipu::driver
