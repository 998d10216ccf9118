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

// Fixture over the simulated device. `buffer` throws instead of asserting because gtest's ASSERT
// macros only work in functions returning void; the thrown runtime_error ends the test with the
// error's display text.
class HostBufferTest : public driver_test::SimDeviceTest {
protected:
    HostBuffer buffer(std::uint64_t size) {
        auto made = HostBuffer::create(sim, size);
        if (!made.ok()) throw std::runtime_error(made.error().display());
        return made.take();
    }
    // What the driver writes before every attach.
    void notice(Device& device) { ASSERT_EQ(outcome(device.write_config(0x3044, 0x800)), "ok"); }
};

TEST_F(HostBufferTest, NewBuffersAreZeroAndViewsCoverTheSize) {
    // Sizes around the 4096-byte page are 1 byte, one short of a page, one past it, and 3 MiB.
    // Each view must report exactly the requested size, not a size rounded to pages.
    for (std::uint64_t size : {1ull, 4095ull, 4097ull, 3ull << 20}) {
        SCOPED_TRACE(size);
        auto made = HostBuffer::create(sim, size);
        ASSERT_EQ(outcome(made), "ok");
        EXPECT_EQ(made->bytes().size(), size);
        EXPECT_EQ(made->bytes_mut().size(), size);
        // Both views share one base address, so writes through bytes_mut show in bytes.
        EXPECT_EQ(made->bytes().data(), made->bytes_mut().data());
        EXPECT_TRUE(std::all_of(made->bytes().begin(), made->bytes().end(),
                                [](std::byte b) { return b == std::byte{0}; }));
        made->bytes_mut().back() = std::byte{0x5a};  // writable to its last byte
    }
    // The creates, and the drops at the end of each loop pass, must leave the simulator with no
    // recorded rule violation.
    EXPECT_TRUE(sim.violations().empty());
}

// This runs on the real system platform, not the simulator. A zero-length anonymous map is refused
// with EINVAL, and create passes that refusal through under its own operation name.
TEST(HostBuffer, EmptyBufferIsRefusedBySystem) {
    EXPECT_EQ(outcome(HostBuffer::create(system_platform(), 0)),
              "allocate pinned host buffer: Invalid argument (os error 22)");
}

TEST_F(HostBufferTest, MapsAnonymousPopulatedMemoryAndUnmapsItWhenDropped) {
    {
        auto made = HostBuffer::create(sim, 8192);
        ASSERT_EQ(outcome(made), "ok");
        // Moving the buffer out of the result and dropping it at the block end must give exactly
        // one unmap, so the moved-from result owns nothing.
        HostBuffer moved = made.take();
    }
    // The map asks for read and write access, with the flags built from the same constants rather
    // than a literal. MAP_POPULATE faults the pages in at creation.
    EXPECT_EQ(sim.trace(), (std::vector<std::string>{
                               fmt::format("map anonymous length=8192 prot=0x3 flags=0x{:x}",
                                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE),
                               "unmap anonymous length=8192",
                           }));
    // An injected ENOMEM on the anonymous map comes back under the buffer's operation name with
    // the os error text.
    sim.fail_anonymous_map(ENOMEM);
    EXPECT_EQ(outcome(HostBuffer::create(sim, 4096)),
              "allocate pinned host buffer: Cannot allocate memory (os error 12)");
}

// Only the chosen map fails; the ones before and after it succeed.
TEST_F(HostBufferTest, MapFailureOfOneOccurrence) {
    // The count 2 picks only the second anonymous map, so the three creates go ok, fail, ok.
    sim.fail_anonymous_map(ENOMEM, 2);
    EXPECT_EQ(outcome(HostBuffer::create(sim, 4096)), "ok");
    EXPECT_EQ(outcome(HostBuffer::create(sim, 4096)),
              "allocate pinned host buffer: Cannot allocate memory (os error 12)");
    EXPECT_EQ(outcome(HostBuffer::create(sim, 4096)), "ok");
}

TEST_F(HostBufferTest, AttachGivesTheWholeBufferToTheDevice) {
    Device device = open_device();
    HostBuffer memory = buffer(5000);
    notice(device);
    // Clearing after the notice leaves only the attach request in the request log.
    sim.clear_events();
    ASSERT_EQ(outcome(memory.attach(device, 4)), "ok");
    // The attach passes the whole 5000-byte size, not one rounded to a page.
    EXPECT_EQ(sim.requests(), (std::vector<std::string>{"ioctl 0xc008ed0b attach index=4 size=5000"}));
    // The simulator's view of index 4 is the buffer's own memory, not a copy; the write at 4999
    // proves this from the device side.
    ASSERT_EQ(sim.attached_memory(4).data(), memory.data());
    // What the device writes, the host sees.
    sim.attached_memory(4)[4999] = std::byte{7};
    EXPECT_EQ(memory.bytes()[4999], std::byte{7});

    // The attach is made to fail with EBUSY. The notice is written again because the driver writes
    // it before every attach.
    sim.fail_request(0xc008ed0b, InjectedFailure{-1, EBUSY});
    notice(device);
    EXPECT_EQ(outcome(memory.attach(device, 5)), "attach host buffer: Device or resource busy (os error 16)");
    EXPECT_TRUE(sim.violations().empty());
}

TEST_F(HostBufferTest, AttachmentDetachesItsIndexWhenDropped) {
    Device device = open_device();
    HostBuffer memory = buffer(64);
    notice(device);
    sim.clear_events();
    {
        auto attachment = BufferAttachment::create(device, 0, memory);
        ASSERT_EQ(outcome(attachment), "ok");
        EXPECT_EQ(attachment->index(), 0u);
        BufferAttachment moved = attachment.take();  // detaches once, not twice
        // After the move the index is still attached; only the drop of `moved` detaches it.
        EXPECT_EQ(sim.attachments().count(0), 1u);
    }
    // Exactly one attach and one detach of index 0 appear, so the moved-from attachment detached
    // nothing.
    EXPECT_EQ(sim.requests(), (std::vector<std::string>{"ioctl 0xc008ed0b attach index=0 size=64",
                                                        "ioctl 0xc008ed0c value=0"}));
    EXPECT_TRUE(sim.attachments().empty());
    EXPECT_TRUE(sim.violations().empty());
}

TEST_F(HostBufferTest, FailedAttachmentLeavesNothingToDetach) {
    Device device = open_device();
    HostBuffer memory = buffer(64);
    sim.clear_events();
    sim.fail_request(0xc008ed0b, InjectedFailure{-1, EIO});
    notice(device);
    // A failed attach ioctl makes create return the error. The request log then holds no detach,
    // so a failed attachment never owns an index.
    EXPECT_EQ(outcome(BufferAttachment::create(device, 2, memory)), "attach host buffer: Input/output error (os error 5)");
    EXPECT_EQ(sim.requests(), (std::vector<std::string>{"ioctl 0xc008ed0b attach index=2 size=64 -> -1 (errno 5)"}));
}

// A refused detach leaves the device able to write the memory: a WARN record
// names the index and the error, and the buffer is never unmapped.
TEST_F(HostBufferTest, FailedDetachOnDropKeepsTheMemoryMapped) {
    Device device = open_device();
    // Detach requests fail with EIO from here, so the attachment's drop at the block end is
    // refused.
    sim.fail_request(0xc008ed0c, InjectedFailure{-1, EIO});
    varnel::testing::LogCapture log("warn");
    {
        HostBuffer memory = buffer(64);
        notice(device);
        auto attachment = BufferAttachment::create(device, 1, memory);
        ASSERT_TRUE(attachment.ok());
        // Clearing inside the block leaves only what the drops at its end do: the attachment
        // first, then the buffer.
        sim.clear_events();
    }
    // The trace holds the refused detach and no unmap. The buffer is dropped too, yet its memory
    // stays mapped.
    EXPECT_EQ(sim.trace(), (std::vector<std::string>{"ioctl 0xc008ed0c value=1 -> -1 (errno 5)"}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARN host buffer detach failed; its memory stays mapped index=1 "
                               "error=detach host buffer: Input/output error (os error 5)",
                           }));
    EXPECT_EQ(sim.attachments().count(1), 1u);
    EXPECT_TRUE(sim.violations().empty());
}

TEST_F(HostBufferTest, DetachHostBufferKeepsOnlyWhatTheDeviceStillHolds) {
    Device device = open_device();
    // Only the second detach request fails, so index 0 is freed and index 1 stays with the device.
    sim.fail_request(0xc008ed0c, InjectedFailure{-1, EBUSY}, 2);
    HostBuffer first = buffer(4096);
    HostBuffer second = buffer(4096);
    notice(device);
    ASSERT_EQ(outcome(first.attach(device, 0)), "ok");
    notice(device);
    ASSERT_EQ(outcome(second.attach(device, 1)), "ok");
    // detach_host_buffer records on the buffer whether the device may still hold it; kept_mapped
    // reads that record.
    detach_host_buffer(device, 0, first);
    detach_host_buffer(device, 1, second);
    EXPECT_FALSE(first.kept_mapped());
    EXPECT_TRUE(second.kept_mapped());
    sim.clear_events();
    {
        // kept_mapped travels with a move, so after both moved buffers drop, only the first one's
        // 4096 bytes are unmapped.
        HostBuffer moved_first = std::move(first);
        HostBuffer moved_second = std::move(second);
        EXPECT_TRUE(moved_second.kept_mapped());
    }
    EXPECT_EQ(sim.trace(), (std::vector<std::string>{"unmap anonymous length=4096"}));
    EXPECT_TRUE(sim.violations().empty());
}

TEST_F(HostBufferTest, TryDetachReportsWhatDetachIgnores) {
    Device device = open_device();
    // Nothing is attached at index 6, so the simulated driver refuses with EINVAL and
    // try_detach_buffer reports it.
    EXPECT_EQ(outcome(device.try_detach_buffer(6)), "detach host buffer: Invalid argument (os error 22)");
    sim.fail_request(0xc008ed0c, InjectedFailure{4, 0});
    // A positive ioctl return with errno 0 is reported as the raw return value, not as an os
    // error.
    EXPECT_EQ(outcome(device.try_detach_buffer(6)), "detach host buffer: ioctl returned 4");
    device.detach_buffer(6);  // the same refusal, unheard
    // Three detach requests reached the device: detach_buffer still issues its request and only
    // drops the result.
    EXPECT_EQ(sim.requests().size(), 3u);
}

}  // namespace
