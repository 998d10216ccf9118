// Host buffers and scoped attachments.

#include <sys/mman.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ipu/driver/host_buffer.hpp"
#include "sim_fixture.hpp"

namespace {

using namespace ipu::driver;
using driver_test::outcome;
using varnel::testing::InjectedFailure;

class HostBufferTest : public driver_test::SimDeviceTest {};

TEST(HostBuffer, NewBuffersAreZeroAndViewsCoverTheSize) {
    for (std::uint64_t size : {1ull, 4095ull, 4097ull, 3ull << 20}) {
        SCOPED_TRACE(size);
        auto buffer = HostBuffer::create(size);
        ASSERT_EQ(outcome(buffer), "ok");
        EXPECT_EQ(buffer->bytes().size(), size);
        EXPECT_EQ(buffer->bytes_mut().size(), size);
        EXPECT_EQ(buffer->bytes().data(), buffer->bytes_mut().data());
        EXPECT_TRUE(std::all_of(buffer->bytes().begin(), buffer->bytes().end(),
                                [](std::byte b) { return b == std::byte{0}; }));
        buffer->bytes_mut().back() = std::byte{0x5a};  // writable to its last byte
    }
}

TEST(HostBuffer, EmptyBufferIsRefusedBySystem) {
    EXPECT_EQ(outcome(HostBuffer::create(0)), "allocate pinned host buffer: Invalid argument (os error 22)");
}

TEST_F(HostBufferTest, MapsAnonymousPopulatedMemoryAndUnmapsItWhenDropped) {
    {
        auto buffer = HostBuffer::create(sim, 8192);
        ASSERT_EQ(outcome(buffer), "ok");
        HostBuffer moved = buffer.take();
    }
    EXPECT_EQ(sim.trace(), (std::vector<std::string>{
                               fmt::format("map anonymous length=8192 prot=0x3 flags=0x{:x}",
                                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE),
                               "unmap anonymous length=8192",
                           }));
    sim.fail_anonymous_map(ENOMEM);
    EXPECT_EQ(outcome(HostBuffer::create(sim, 4096)),
              "allocate pinned host buffer: Cannot allocate memory (os error 12)");
}

TEST_F(HostBufferTest, AttachGivesTheWholeBufferToTheDevice) {
    Device device = open_device();
    auto buffer = HostBuffer::create(sim, 5000);
    ASSERT_TRUE(buffer.ok());
    sim.clear_events();
    ASSERT_EQ(outcome(buffer->attach(device, 4)), "ok");
    EXPECT_EQ(sim.requests(), (std::vector<std::string>{"ioctl 0xc008ed0b attach index=4 size=5000"}));
    ASSERT_EQ(sim.attached_memory(4).data(), buffer->data());
    // What the device writes, the host sees.
    sim.attached_memory(4)[4999] = std::byte{7};
    EXPECT_EQ(buffer->bytes()[4999], std::byte{7});

    sim.fail_request(0xc008ed0b, InjectedFailure{-1, EBUSY});
    EXPECT_EQ(outcome(buffer->attach(device, 5)), "attach host buffer: Device or resource busy (os error 16)");
}

TEST_F(HostBufferTest, AttachmentDetachesItsIndexWhenDropped) {
    Device device = open_device();
    std::byte memory[64]{};
    {
        auto attachment = BufferAttachment::create(device, 0, memory, sizeof memory);
        ASSERT_EQ(outcome(attachment), "ok");
        EXPECT_EQ(attachment->index(), 0u);
        BufferAttachment moved = attachment.take();  // detaches once, not twice
        EXPECT_EQ(sim.attachments().count(0), 1u);
    }
    EXPECT_EQ(sim.requests(), (std::vector<std::string>{"ioctl 0xc008ed0b attach index=0 size=64",
                                                        "ioctl 0xc008ed0c value=0"}));
    EXPECT_TRUE(sim.attachments().empty());
}

TEST_F(HostBufferTest, FailedAttachmentLeavesNothingToDetach) {
    Device device = open_device();
    std::byte memory[64]{};
    EXPECT_EQ(outcome(BufferAttachment::create(device, 2, memory, 0)), "invalid device data: empty host buffer");
    sim.fail_request(0xc008ed0b, InjectedFailure{-1, EIO});
    EXPECT_EQ(outcome(BufferAttachment::create(device, 2, memory, 64)),
              "attach host buffer: Input/output error (os error 5)");
    EXPECT_EQ(sim.requests(), (std::vector<std::string>{"ioctl 0xc008ed0b attach index=2 size=64 -> -1 (errno 5)"}));
}

TEST_F(HostBufferTest, FailedDetachOnDropIsSilent) {
    Device device = open_device();
    std::byte memory[64]{};
    sim.fail_request(0xc008ed0c, InjectedFailure{-1, EIO});
    {
        auto attachment = BufferAttachment::create(device, 1, memory, 64);
        ASSERT_TRUE(attachment.ok());
    }
    EXPECT_EQ(sim.requests().back(), "ioctl 0xc008ed0c value=1 -> -1 (errno 5)");
}

}  // namespace
