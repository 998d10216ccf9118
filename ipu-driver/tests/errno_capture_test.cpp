// A failed call's errno must be read before anything else runs: building the
// error's operation text allocates, and an allocation may change errno. This
// binary's allocator can be told to clobber errno, which shows whether a
// failure report reads errno too late.

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "ipu/driver/device.hpp"
#include "ipu/driver/host_buffer.hpp"
#include "sim_fixture.hpp"

namespace {

bool clobber_errno = false;

}  // namespace

// The replacement pair is malloc and free on both sides; the compiler cannot
// see that the delete below only ever gets this new's pointers.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (clobber_errno) errno = ENOMEM;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using namespace ipu::driver;
using driver_test::outcome;

// Fails the chosen calls with EACCES and does nothing else, so nothing but
// the driver itself runs between the failure and its report.
class FailingPlatform final : public Platform {
public:
    bool fail_node_map = false;
    bool fail_anonymous_map = false;
    bool fail_requests = false;

    int open(const char*, int) override { return 3; }
    int close(int) override { return 0; }
    int ioctl(int, unsigned long, unsigned long) override { return fail_requests ? refuse() : 0; }
    void* mmap(void*, std::size_t length, int, int, int fd, off_t) override {
        if (fd >= 0) {
            if (fail_node_map) return refuse_map();
            return config_.data();
        }
        if (fail_anonymous_map) return refuse_map();
        return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    int munmap(void* address, std::size_t length) override {
        return address == config_.data() ? 0 : ::munmap(address, length);
    }
    std::uint32_t load32(const volatile std::uint32_t* address) override { return *address; }
    void store32(volatile std::uint32_t* address, std::uint32_t value) override { *address = value; }
    Clock::time_point now() override { return {}; }
    void sleep(Clock::duration) override {}
    void memory_fence() override {}
    long page_size() override { return 4096; }

private:
    static int refuse() {
        errno = EACCES;
        clobber_errno = true;
        return -1;
    }
    static void* refuse_map() {
        refuse();
        return MAP_FAILED;
    }

    std::array<std::uint32_t, kConfigSpaceSize / 4> config_{};
};

// Runs `call` with the allocator clobbering errno from the platform's
// failure on, and gives its outcome.
template <class Call>
std::string clobbered(Call call) {
    auto result = call();
    clobber_errno = false;
    return outcome(result);
}

TEST(ErrnoCapture, FailuresReportTheFailedCallsErrno) {
    auto platform = std::make_unique<FailingPlatform>();
    platform->fail_node_map = true;
    EXPECT_EQ(clobbered([&] { return Device::open(*platform, "/dev/ipu0"); }),
              "map configuration BAR: Permission denied (os error 13)");

    platform->fail_node_map = false;
    auto device = Device::open(*platform, "/dev/ipu0");
    ASSERT_EQ(outcome(device), "ok");
    platform->fail_requests = true;
    EXPECT_EQ(clobbered([&] { return device.value().detach_all_buffers(); }),
              "detach all host buffers: Permission denied (os error 13)");

    platform->fail_anonymous_map = true;
    EXPECT_EQ(clobbered([&] { return HostBuffer::create(*platform, 4096); }),
              "allocate pinned host buffer: Permission denied (os error 13)");
}

}  // namespace
