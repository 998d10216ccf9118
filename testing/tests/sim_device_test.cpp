// The device model on its own: what it accepts and refuses of a host, and
// the application it runs once loaded. The host side here is hand-written
// register traffic (through the driver's register access only), so that
// every rule of the device can be broken on purpose.

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "ipu/base/bytes.hpp"
#include "ipu/driver/device.hpp"
#include "ipu/driver/host_buffer.hpp"
#include "ipu/driver/loader.hpp"
#include "varnel/testing/device_fixtures.hpp"
#include "varnel/testing/legacy_image.hpp"
#include "varnel/testing/sim_device.hpp"
#include "varnel/testing/sim_scenarios.hpp"
#include "varnel/testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using ipu::driver::Device;
using ipu::driver::HostBuffer;
using ipu::package::Application;
using ipu::package::Bytes;
using varnel::testing::InjectedFailure;
using varnel::testing::SimDevice;
using varnel::testing::SimStage;

// 1500 bytes need two frames because each frame carries 992 payload bytes, the figure the tile
// addresses checked below use (2 × 992 = 1984).
constexpr std::size_t kImageBytes = 1500;  // two frames per tile
// 1 MiB is the default transport size; the "frames past the attachment" case depends on it.
constexpr std::size_t kTransportBytes = 1 << 20;

// A host made of hand-written register traffic over one simulated device.
class Host {
public:
    // Events logged while opening the device are cleared, so each test sees only its own register
    // traffic.
    Host() : device(Device::open(sim, "/dev/ipu0").take()) { sim.clear_events(); }
    ~Host() {
        // Buffers are detached before the HostBuffer is released, because the simulator records an
        // unmap of attached memory as a violation.
        if (transport_buffer) {
            (void)device.detach_all_buffers();
            transport_buffer.reset();
        }
    }

    // A failed write is reported to gtest but the test carries on.
    void write(std::uint32_t offset, std::uint32_t value) { EXPECT_TRUE(device.write_config(offset, value).ok()); }
    std::uint32_t read(std::uint32_t offset) { return device.read_config(offset).value(); }
    // Advances the simulated clock instead of sleeping in real time.
    void wait(SimDevice::Clock::duration duration = 1ms) { sim.sleep(duration); }

    // A 1 KiB bootloader staged and copied to `tiles` tiles, as a host does.
    void install(std::uint32_t tiles, std::uint32_t tile_descriptor = 0x209c001) {
        // The first transfer stages 256 words (1 KiB) through 0x2070, each 0xb0000000 plus its
        // index, so tests can find these words at 0x4c000 onwards; 0x2068 is written 0 before the
        // words and gets the start value after the descriptor.
        write(0x2068, 0);
        for (std::uint32_t word = 0; word < 256; ++word) write(0x2070, 0xb0000000 | word);
        write(0x206c, 0x2000400);
        write(0x2068, 0x10013f);
        wait();
        // The second transfer copies the staged bootloader to the tiles, with tiles - 1 shifted
        // left by 9 in the control word; 64 tiles give 63 << 9 | 0x13f = 0x7f3f.
        write(0x206c, tile_descriptor);
        write(0x2068, (tiles - 1) << 9 | 0x13f);
        wait();
    }

    // Host memory attached at index 0, after the notice.
    std::span<std::byte> attach_transport(std::size_t size = kTransportBytes) {
        // Each attach is preceded by 0x800 written to 0x3044, since an attach without it is
        // recorded as a violation.
        transport_buffer.emplace(HostBuffer::create(sim, size).take());
        write(0x3044, 0x800);
        EXPECT_TRUE(device.attach_buffer(0, transport_buffer->data(), size).ok());
        return transport_buffer->bytes_mut();
    }

    // Up to the bootloader waiting for its first batch, with the application known.
    std::span<std::byte> ready_for_batches(std::size_t tile_count = 64) {
        // The application is made known before install so the autoloader's tile count is checked
        // against it; stage Bootloader confirms the copy finished.
        sim.know_application(varnel::testing::loadable_application({.count = tile_count}));
        install(static_cast<std::uint32_t>(tile_count));
        EXPECT_EQ(sim.stage(), SimStage::Bootloader);
        return attach_transport();
    }

    void hand_over(std::uint32_t mark = 1) {
        // The fence comes before the mark; a hand-over without one since the last mark is recorded
        // as a violation.
        sim.memory_fence();
        write(0x302c, mark);
        wait();
    }

    SimDevice sim;
    Device device;
    std::optional<HostBuffer> transport_buffer;
};

// Seeded with tile + 100, so each tile's image differs from the others and can be regenerated for
// comparison.
Bytes image(std::uint32_t tile, std::size_t bytes = kImageBytes) { return varnel::testing::noise(bytes, tile + 100); }

std::vector<std::uint32_t> tiles(std::uint32_t first, std::uint32_t count) {
    std::vector<std::uint32_t> numbers(count);
    for (std::uint32_t i = 0; i < count; ++i) numbers[i] = first + i;
    return numbers;
}

// Slots and frames for `tiles`, each image `image_bytes` of noise, the rest zero.
void lay_out(std::span<std::byte> transport, const std::vector<std::uint32_t>& tiles,
             std::size_t image_bytes = kImageBytes) {
    // Zeroing the whole transport first leaves no stale slot or frame from an earlier layout, and
    // unused slots read as zero.
    std::fill(transport.begin(), transport.end(), std::byte{0});
    // Slot s takes the eight bytes at 8s, frame offset then frame count; frames start at 4096,
    // clear of a 64-slot table of 512 bytes. Example: 1500-byte images frame to 2048 bytes each,
    // so slot 1 points at 6144 with 2 frames.
    std::size_t cursor = 4096;
    for (std::size_t slot = 0; slot < tiles.size(); ++slot) {
        const Bytes framed = ipu::driver::frame_tile(tiles[slot], image(tiles[slot], image_bytes)).value();
        ipu::bytes::store_u32(transport, 8 * slot, static_cast<std::uint32_t>(cursor));
        // The count assumes the framed image is a whole number of 1024-byte frames.
        ipu::bytes::store_u32(transport, 8 * slot + 4, static_cast<std::uint32_t>(framed.size() / 1024));
        std::memcpy(transport.data() + cursor, framed.data(), framed.size());
        cursor += framed.size();
    }
}

void put(std::span<std::byte> bytes, std::size_t offset, std::uint32_t value) {
    ipu::bytes::store_u32(bytes, offset, value);
}

// --- The bootloader's batches -------------------------------------------------

TEST(SimBootloader, GoodBatchIsWrittenToTileMemoryAndAnswered) {
    Host host;
    const auto transport = host.ready_for_batches();
    lay_out(transport, tiles(0, 64));
    host.sim.memory_fence();
    host.write(0x302c, 1);
    // The mark keeps reading 1 until simulated time passes, then reads 0 once the batch has been
    // taken.
    EXPECT_EQ(host.read(0x302c), 1u);  // still being read
    host.wait();
    EXPECT_EQ(host.read(0x302c), 0u);
    EXPECT_TRUE(host.sim.faults().empty());
    EXPECT_EQ(host.sim.loaded_tiles(), tiles(0, 64));
    for (std::uint32_t tile : {0u, 17u, 63u}) {
        const Bytes expected = image(tile);
        // Images land at 0x4c010, straight after the 16 bytes of bootloader words checked below.
        const auto memory = host.sim.tile_memory(tile, 0x4c010, expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), memory.begin())) << tile;
        // The rest of the last frame is zero; the bootloader sits before the image.
        const auto& words = host.sim.tile(static_cast<std::uint16_t>(tile)).memory;
        // 0x4c010 + 1980 lies inside the second frame's payload (2 × 992 = 1984 bytes) but past
        // the 1500 image bytes, in the zero padding.
        EXPECT_EQ(words.word(0x4c010 + 1980), 0u);
        EXPECT_EQ(words.word(0x4c000), 0xb0000000u);
        EXPECT_EQ(words.word(0x4c00c), 0xb0000003u);
    }
    ASSERT_EQ(host.sim.batches().size(), 1u);
    // Slot 1 of batch 0 as recorded: offset 4096 + 2048 and two frames, exactly what lay_out
    // wrote.
    EXPECT_EQ(host.sim.batches()[0][1], (varnel::testing::SimSlot{4096 + 2048, 2, 1}));
    EXPECT_TRUE(host.sim.violations().empty());
}

// With an unloaded byte chosen, a loaded tile's memory that neither the
// bootloader nor the frames reached holds that byte, not zero.
TEST(SimBootloader, MemoryTheFramesDoNotReachKeepsTheUnloadedByte) {
    Host host;
    // The unloaded byte is set before the load so it fills all tile memory that neither the
    // bootloader nor the frames write.
    host.sim.behaviour().unloaded_memory = std::byte{0x5a};
    const auto transport = host.ready_for_batches();
    lay_out(transport, tiles(0, 64));
    host.hand_over();
    ASSERT_EQ(host.sim.loaded_tiles(), tiles(0, 64));
    const auto& memory = host.sim.tile(7).memory;
    EXPECT_EQ(memory.word(0x4c000), 0xb0000000u);            // the bootloader
    EXPECT_EQ(memory.word(0x4c010 + 1980), 0u);              // the last frame's zeros
    // 0x4c010 + 1984 is the first byte past both frames of tile 7's image; 0xe8000 - 4 is the last
    // word, at the end of the window used in PayloadPastTheEndOfTileMemory.
    EXPECT_EQ(memory.word(0x4c010 + 2 * 992), 0x5a5a5a5au);  // past the frames
    EXPECT_EQ(memory.word(0xe8000 - 4), 0x5a5a5a5au);
}

// A named corruption of a laid-out transport and the single fault it must cause.
struct FrameCase {
    const char* name;
    std::function<void(std::span<std::byte>)> corrupt;
    std::string fault;
};

TEST(SimBootloader, EveryFrameRuleRefusesTheBatchAndHoldsTheMark) {
    // Frame index of slot s sits at 4096 + 2048s + 1024i, valid because lay_out gives every tile
    // exactly two 1024-byte frames in slot order. The fault texts name the header words: frame
    // number at 0, physical tile at 4, flags at 8, a reserved word at 12, and the trailer in the
    // last byte.
    auto frame = [](std::span<std::byte> transport, std::size_t slot, std::size_t index) {
        return transport.subspan(4096 + 2048 * slot + 1024 * index, 1024);
    };
    // Slot n carries tile n because lay_out numbers tiles 0 to 63 in slot order; moving slot 63 to
    // 0xffc00 makes its two frames end 1 KiB past the 1 MiB transport; 16 bytes of 0xff make slots
    // 0 and 1 look like a sentinel while slot 2 does not.
    const std::vector<FrameCase> cases{
        {"frame number", [&](auto t) { put(frame(t, 3, 1), 0, 5); },
         "batch 0: slot 3 frame 1: frame number 5, expected 1"},
        {"physical tile", [&](auto t) { put(frame(t, 3, 1), 4, 9); },
         "batch 0: slot 3 frame 1: physical tile 9, expected 3"},
        {"last frame unflagged", [&](auto t) { put(frame(t, 3, 1), 8, 0); },
         "batch 0: slot 3 frame 1: flags 0x0, expected 0x8000000"},
        {"earlier frame flagged", [&](auto t) { put(frame(t, 3, 0), 8, 0x08000000); },
         "batch 0: slot 3 frame 0: flags 0x8000000, expected 0x0"},
        {"reserved word", [&](auto t) { put(frame(t, 3, 0), 12, 1); },
         "batch 0: slot 3 frame 0: reserved word 0x1 is not zero"},
        {"trailer", [&](auto t) { frame(t, 3, 1)[1023] = std::byte{0xfe}; },
         "batch 0: slot 3 frame 1: trailer is not 0xFF"},
        {"no frames", [&](auto t) { put(t, 8 * 2 + 4, 0); }, "batch 0: slot 2 has no frames"},
        {"frames past the attachment", [&](auto t) { put(t, 8 * 63, kTransportBytes - 1024); },
         "batch 0: slot 63: 2 frames at 0xffc00 reach past the 1048576-byte transport"},
        {"a tile twice in a batch",
         [&](auto t) {
             // Both of slot 4's frames are renamed to tile 3, colliding with slot 3.
             put(frame(t, 4, 0), 4, 3);
             put(frame(t, 4, 1), 4, 3);
         },
         "batch 0: slot 4: tile 3 loaded twice"},
        {"a tile the application does not have",
         [&](auto t) {
             // Tile 4000 exists on the device but not in the 64-tile application, whereas tile
             // 6000 below is past the device's tiles.
             put(frame(t, 5, 0), 4, 4000);
             put(frame(t, 5, 1), 4, 4000);
         },
         "batch 0: slot 5: tile 4000 is not one of the application's tiles"},
        {"a tile past the device's",
         [&](auto t) {
             put(frame(t, 5, 0), 4, 6000);
             put(frame(t, 5, 1), 4, 6000);
         },
         "batch 0: slot 5: physical tile 6000 does not exist"},
        {"a sentinel in a batch", [&](auto t) { std::fill_n(t.begin(), 16, std::byte{0xff}); },
         "execute sentinel: slot 2 is not all 0xFF"},
    };
    // A fresh Host for each case, so no fault or loaded tile carries over.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Host host;
        const auto transport = host.ready_for_batches();
        lay_out(transport, tiles(0, 64));
        test.corrupt(transport);
        host.hand_over();
        EXPECT_EQ(host.sim.faults(), (std::vector<std::string>{test.fault}));
        EXPECT_EQ(host.read(0x302c), 1u);
        // Even after 20 simulated seconds a refused batch keeps the mark at 1 and loads no tile.
        host.wait(20s);
        EXPECT_EQ(host.read(0x302c), 1u);  // held for good
        EXPECT_TRUE(host.sim.loaded_tiles().empty());
        EXPECT_TRUE(host.sim.violations().empty());
    }
}

// Payload past the end of tile memory: only the zero padding of the last
// frame may reach there, and no frame may start there.
TEST(SimBootloader, PayloadPastTheEndOfTileMemory) {
    // Worked: 0xe8000 - 0x4c010 = 638960 bytes, which is 644 full frames of 992 bytes plus 112.
    constexpr std::size_t kFull = 0xe8000 - 0x4c010;  // 645 frames, the last with 112 image bytes
    // 4096 bytes of slot table, then 644 frames of 1024 bytes, then frame 644's 16-byte header.
    const std::size_t last = 4096 + 644 * 1024 + 16;  // frame 644's payload in the transport
    struct Case {
        const char* name;
        std::size_t bytes;
        std::function<void(std::span<std::byte>)> patch;
        std::string fault;
    };
    // One nonzero byte at last + 112, the first padding byte of frame 644, puts payload past tile
    // memory; frame 644 starts at 0x4c010 + 644 × 992 = 0xe7f90. 881 more bytes make 646 frames,
    // and frame 645 would start at 0xe7f90 + 992 = 0xe8370.
    const std::vector<Case> cases{
        {"the whole window", kFull, {}, ""},
        {"a byte past the end", kFull, [&](auto t) { t[last + 112] = std::byte{1}; },
         "batch 0: slot 0 frame 644: payload at 0xe7f90 past the end of tile memory"},
        {"a frame starting past the end", kFull + 881,
         [&](auto t) {
             // Frame 644's 880 padding bytes and frame 645's 992 payload bytes are zeroed, so no
             // data reaches past the end and frame 645 is refused only for where it starts.
             std::fill_n(t.begin() + last + 112, 880, std::byte{0});
             std::fill_n(t.begin() + last + 1024, 992, std::byte{0});
         },
         "batch 0: slot 0 frame 645: payload at 0xe8370 past the end of tile memory"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Host host;
        host.sim.know_application(varnel::testing::loadable_application({.count = 1}));
        host.install(1);
        const auto transport = host.attach_transport(4 << 20);
        lay_out(transport, {0}, test.bytes);
        if (test.patch) test.patch(transport);
        host.hand_over();
        // Exactly the case's one fault, or none for the whole window.
        EXPECT_EQ(host.sim.faults(), test.fault.empty() ? std::vector<std::string>{} : std::vector<std::string>{test.fault});
        if (test.fault.empty()) {
            EXPECT_EQ(host.sim.loaded_tiles(), (std::vector<std::uint32_t>{0}));
            // The last word of tile memory holds the image's last four bytes.
            EXPECT_EQ(host.sim.tile(0).memory.word(0xe7ffc), ipu::bytes::load_u32(image(0, kFull), kFull - 4));
        }
    }
}

TEST(SimBootloader, BatchesFollowTheTilesTheAutoloaderWasGiven) {
    // Without an application: the tiles come from the frames, up to the
    // autoloader's count; a short last batch leaves its other slots empty.
    Host host;
    // With no application known, tiles 100 to 163 make batch 0, and loading tile 100 again in
    // batch 1 is refused.
    host.install(70);
    const auto transport = host.attach_transport();
    lay_out(transport, tiles(100, 64));
    host.hand_over();
    lay_out(transport, {100});
    host.hand_over();
    EXPECT_EQ(host.sim.faults(), (std::vector<std::string>{"batch 1: slot 0: tile 100 loaded twice"}));

    Host second;
    // 64 tiles in batch 0 leave 6 of the 70 the autoloader was given, so a 7-tile layout uses slot
    // 6.
    second.install(70);
    const auto more = second.attach_transport();
    lay_out(more, tiles(0, 64));
    second.hand_over();
    lay_out(more, tiles(64, 7));
    second.hand_over();
    EXPECT_EQ(second.sim.faults(), (std::vector<std::string>{"batch 1: slot 6 is used past the batch's 6 tiles"}));
    // After the refusal, the 6-tile layout that would have fitted is not taken either: faults stay
    // at one and loaded tiles at 64.
    lay_out(more, tiles(64, 6));
    second.write(0x302c, 0);  // a refused batch holds the mark whatever the host writes
    second.hand_over();
    EXPECT_EQ(second.sim.faults().size(), 1u);
    EXPECT_EQ(second.sim.loaded_tiles().size(), 64u);

    Host third;
    // All 64 tiles load in batch 0, so handing over the same layout again is refused.
    third.install(64);
    const auto full = third.attach_transport();
    lay_out(full, tiles(0, 64));
    third.hand_over();
    third.hand_over();
    EXPECT_EQ(third.sim.faults(), (std::vector<std::string>{"batch 1: all 64 tiles are loaded already"}));
}

TEST(SimBootloader, MarksTheBootloaderDoesNotExpect) {
    Host host;
    host.ready_for_batches();
    host.sim.memory_fence();
    // Mark 2 is not a batch hand-over.
    host.write(0x302c, 2);
    EXPECT_EQ(host.sim.faults(), (std::vector<std::string>{"mark 2 while the bootloader waits for a batch"}));

    Host busy;
    const auto transport = busy.ready_for_batches();
    lay_out(transport, tiles(0, 64));
    busy.sim.memory_fence();
    busy.write(0x302c, 1);
    busy.sim.memory_fence();
    busy.write(0x302c, 1);  // before the first was answered
    EXPECT_EQ(busy.sim.faults(), (std::vector<std::string>{"mark 1 written before the bootloader answered the previous one"}));

    // A hand-over with nothing attached at index 0.
    Host bare;
    bare.sim.know_application(varnel::testing::loadable_application());
    bare.install(64);
    bare.hand_over();
    EXPECT_EQ(bare.sim.faults(), (std::vector<std::string>{"batch 0: no transport attached at index 0"}));
}

TEST(SimBootloader, SentinelThenTheInitialSynchronization) {
    Host host;
    const auto transport = host.ready_for_batches();
    // An all-0xff transport is the sentinel, refused while no tile is loaded yet.
    std::fill(transport.begin(), transport.end(), std::byte{0xff});
    host.hand_over();
    EXPECT_EQ(host.sim.faults(), (std::vector<std::string>{"execute sentinel: 0 of 64 tiles loaded"}));

    Host good;
    const auto memory = good.ready_for_batches();
    lay_out(memory, tiles(0, 64));
    good.hand_over();
    // The sentinel after a full load moves the device on to initial synchronization.
    std::fill(memory.begin(), memory.end(), std::byte{0xff});
    good.hand_over();
    EXPECT_EQ(good.sim.stage(), SimStage::InitialSync);
    EXPECT_EQ(good.read(0x302c), 0u);
    good.write(0x302c, 2);  // 64 tiles: the application expects 1
    good.wait();
    // A wrong initial mark is recorded and held at 2; writing the expected mark afterwards is
    // still accepted and reaches Running.
    EXPECT_EQ(good.read(0x302c), 2u);
    good.write(0x302c, 1);
    good.wait();
    EXPECT_EQ(good.read(0x302c), 0u);
    EXPECT_EQ(good.sim.stage(), SimStage::Running);
    EXPECT_EQ(good.sim.faults(),
              (std::vector<std::string>{"initial synchronization mark 2; the application expects 1"}));
}

TEST(SimBootloader, TheOneInitialMarkTheApplicationTakes) {
    struct Case {
        std::optional<std::uint32_t> scenario;
        std::uint32_t startup_mark;
        std::uint32_t mark;
        std::string fault;
    };
    // With no scenario mark the application expects 2 whatever the package's startup mark; a
    // scenario mark of 9 replaces that expectation. A wrong mark fails the load and leaves the
    // stage at InitialSync.
    const std::vector<Case> cases{
        {std::nullopt, 0, 2, ""},
        {std::nullopt, 0, 5, "initial synchronization mark 5; the application expects 2"},
        // The package's startup mark is not taken unless it is the one set.
        {std::nullopt, 5, 2, ""},
        {std::nullopt, 5, 5, "initial synchronization mark 5; the application expects 2"},
        {9, 5, 9, ""},
        {9, 5, 5, "initial synchronization mark 5; the application expects 9"},
        {9, 0, 2, "initial synchronization mark 2; the application expects 9"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(testing::Message() << test.startup_mark << " " << test.mark);
        SimDevice sim;
        sim.behaviour().sync_mark = test.scenario;
        Application application = varnel::testing::loadable_application({.count = 128});
        application.host_exchange.startup_mark = test.startup_mark;
        sim.know_application(application);
        auto device = Device::open(sim, "/dev/ipu0").take();
        auto loader = ipu::driver::Loader::create(device, varnel::testing::bootloader_elf()).take();
        EXPECT_EQ(loader.load(application, test.mark).ok(), test.fault.empty());
        EXPECT_EQ(sim.faults(), test.fault.empty() ? std::vector<std::string>{} : std::vector<std::string>{test.fault});
        EXPECT_EQ(sim.stage(), test.fault.empty() ? SimStage::Running : SimStage::InitialSync);
    }
}

// --- The autoloader -------------------------------------------------------------

TEST(SimAutoloader, TransfersItCannotMakeNeverEnd) {
    struct Case {
        const char* name;
        std::function<void(Host&)> run;
        std::string fault;
    };
    // A staging transfer of `words` words with this descriptor and control word.
    auto staging = [](std::uint32_t words, std::uint32_t descriptor, std::uint32_t control) {
        return [=](Host& host) {
            host.write(0x2068, 0);
            for (std::uint32_t word = 0; word < words; ++word) host.write(0x2070, word);
            host.write(0x206c, descriptor);
            host.write(0x2068, control);
        };
    };
    const std::vector<Case> cases{
        {"not whole KiB", staging(100, 0x2000400, 0x100100 | 35),
         "autoloader staging of 100 words, not 1 to 4 whole KiB"},
        {"staging descriptor", staging(256, 0x2000800, 0x10013f),
         "autoloader staging descriptor 0x2000800, expected 0x2000400 for 1 KiB"},
        {"load pointer", staging(512, 0x2000800, 0x100105), "autoloader load pointer 5, expected 63"},
        {"unknown bits", staging(256, 0x2000400, 0x10017f), "autoloader control word 0x10017f has unknown bits"},
        {"nothing staged before the copy",
         [&](Host& host) {
             host.write(0x206c, 0x209c001);
             host.write(0x2068, 0x7f3f);
         },
         "autoloader copy to the tiles without a staged bootloader"},
        {"tile descriptor", [&](Host& host) { host.install(64, 0x209c002); },
         "autoloader tile descriptor 0x209c002, expected 0x209c001"},
        {"tile count against the application",
         [&](Host& host) {
             host.sim.know_application(varnel::testing::loadable_application({.count = 128}));
             host.install(64);
         },
         "autoloader copies the bootloader to 64 tiles; the application has 128"},
    };
    // Every case must leave the autoloader's busy bit 0x100 set in 0x2068 even after 10 simulated
    // seconds, with the stage still Idle.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Host host;
        test.run(host);
        host.wait(10s);
        EXPECT_EQ(host.sim.faults(), (std::vector<std::string>{test.fault}));
        EXPECT_NE(host.read(0x2068) & 0x100, 0u);  // busy for ever
        EXPECT_EQ(host.sim.stage(), SimStage::Idle);
    }

    // A second start written straight after the first, with no wait, while the staging transfer is
    // still busy.
    Host eager;
    staging(256, 0x2000400, 0x10013f)(eager);
    eager.write(0x2068, 0x10013f);
    EXPECT_EQ(eager.sim.faults(), (std::vector<std::string>{"autoloader started with 0x10013f while still busy"}));
}

TEST(SimAutoloader, BusyTimeOfEachTransfer) {
    Host host;
    // The first transfer takes 500 µs; the second, with no time given, never ends.
    host.sim.behaviour().autoloader_busy = {500us, std::nullopt};
    host.install(64);  // waits 1 ms after each start
    EXPECT_EQ(host.sim.stage(), SimStage::Idle);
    EXPECT_NE(host.read(0x2068) & 0x100, 0u);
    // An hour of simulated time does not end the copy, and a transfer that never ends is not a
    // fault.
    host.wait(1h);
    EXPECT_NE(host.read(0x2068) & 0x100, 0u);
    EXPECT_TRUE(host.sim.faults().empty());
}

// --- Host memory ------------------------------------------------------------------

TEST(SimHostMemory, AttachesOnlyMemoryOfLiveMappings) {
    Host host;
    // This array was not created through HostBuffer::create, so it lies in no mapping the
    // simulator knows; the attach fails with EFAULT and is recorded.
    alignas(64) static std::byte outside[64];
    host.write(0x3044, 0x800);
    EXPECT_EQ(host.device.attach_buffer(2, outside, sizeof outside).error().display(),
              "attach host buffer: Bad address (os error 14)");
    auto buffer = HostBuffer::create(host.sim, 8192).take();
    // The notice is written before each attach so that the only violations recorded concern the
    // mappings.
    host.write(0x3044, 0x800);
    // 8192 bytes from offset 4096 of an 8192-byte buffer run 4096 bytes past its end.
    EXPECT_FALSE(host.device.attach_buffer(2, buffer.data() + 4096, 8192).ok());  // runs past its end
    host.write(0x3044, 0x800);
    EXPECT_TRUE(host.device.attach_buffer(2, buffer.data() + 4096, 4096).ok());
    EXPECT_EQ(host.sim.violations(),
              (std::vector<std::string>{"attach of index 2: 64 bytes that are not inside a live mapping",
                                        "attach of index 2: 8192 bytes that are not inside a live mapping"}));
    // Detached so releasing the buffer is not an unmap of attached memory.
    host.device.detach_buffer(2);
}

TEST(SimHostMemory, ProtocolBreachesAreRecordedNeverCrash) {
    Host host;
    auto buffer = HostBuffer::create(host.sim, 4096).take();
    EXPECT_TRUE(host.device.attach_buffer(1, buffer.data(), 4096).ok());  // no notice: attached all the same
    host.write(0x3044, 0x801);
    void* mapping = buffer.data();
    // Unmapping attached memory: reported as done, kept for the device.
    EXPECT_EQ(host.sim.munmap(mapping, 4096), 0);
    // The buffer's pointer and the attached view both stay writable after the reported unmap.
    buffer.bytes_mut()[4095] = std::byte{1};
    host.sim.attached_memory(1)[0] = std::byte{2};
    std::byte stack[16];
    // Stack memory was never mapped through the simulator, so its unmap fails with EINVAL and is
    // recorded.
    EXPECT_EQ(host.sim.munmap(stack, 16), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(host.sim.violations(),
              (std::vector<std::string>{
                  "attach of index 1 without 0x800 written to 0x3044 since the previous attach",
                  "0x3044 written with 0x801; only 0x800 is allowed",
                  "unmap of memory still attached at index 1",
                  "unmap of 16 bytes that are not a mapping made through the device's platform",
              }));
    host.device.detach_buffer(1);
}

TEST(SimHostMemory, TransportHandedOverWithoutAFence) {
    Host host;
    // 128 tiles take two batches of 64.
    const auto transport = host.ready_for_batches(128);
    lay_out(transport, tiles(0, 64));
    // The first mark is written with no fence before it.
    host.write(0x302c, 1);
    host.wait();
    lay_out(transport, tiles(64, 64));
    host.hand_over();
    EXPECT_EQ(host.sim.violations(),
              (std::vector<std::string>{"transport handed over without a memory fence since the last mark"}));
    // Both batches load all the same: the missing fence is recorded, not enforced.
    EXPECT_EQ(host.sim.loaded_tiles().size(), 128u);
}

// --- The application ---------------------------------------------------------------

// A device loaded with `application`, initial synchronization passed.
struct Loaded {
    // The load's outcome is left to the test when `set_up` makes it fail.
    explicit Loaded(const Application& application, const std::function<void(SimDevice&)>& set_up = {})
        : host(std::make_unique<Host>()) {
        // set_up runs before the application is known, so its behaviour settings hold for the
        // whole load.
        if (set_up) set_up(host->sim);
        host->sim.know_application(application);
        auto loader = ipu::driver::Loader::create(host->device, varnel::testing::bootloader_elf()).take();
        // The load goes through the driver's Loader with the test bootloader instead of
        // hand-written traffic.
        const bool loaded = loader.load(application, 0).ok();
        if (!set_up) {
            EXPECT_TRUE(loaded);
            EXPECT_EQ(host->sim.stage(), SimStage::Running);
        }
    }
    std::unique_ptr<Host> host;
};

Application with_completion(std::uint32_t tile, std::uint32_t address) {
    Application application = varnel::testing::loadable_application();
    // A 4-byte u32 output named completion at the given tile address, where the completion word is
    // written.
    application.outputs.push_back({.name = "completion", .dtype = "u32", .shape = {1},
                                   .slices = {{.tile = tile, .tile_address = address, .size = 4}}});
    return application;
}

TEST(SimApplication, DiagnosticCompletesAfterItsPolls) {
    // Cases as (polls, word); polls counts state reads after the release, so 0 and 1 both complete
    // on the first read after it.
    for (const auto& [polls, word] : std::vector<std::pair<unsigned, std::uint32_t>>{{3, 1}, {1, 0}, {0, 1}}) {
        SCOPED_TRACE(polls);
        Loaded loaded(with_completion(7, 0x4c020), [polls = polls, word = word](SimDevice& sim) {
            sim.behaviour().completion_polls = polls;
            sim.behaviour().completion_word = word;
        });
        Host& host = *loaded.host;
        const std::uint32_t before = host.sim.tile(7).memory.word(0x4c020);
        // Tile 7's context-state register, tile registers being 64 apart from 0x30000.
        const std::uint32_t state_register = 0x30000 + 64 * 7;
        EXPECT_EQ(host.read(state_register), 0u);  // polls before the release do not count
        host.write(0x302c, 1);
        host.wait();
        EXPECT_EQ(host.read(0x302c), 0u);  // the release is taken
        // Reads before the last show context 0 not stopped and the word unchanged; the polls-th
        // read shows state 3 with the word written.
        for (unsigned poll = 1; poll < polls; ++poll) {
            EXPECT_EQ(host.read(state_register) & 3, 0u) << poll;
            EXPECT_EQ(host.sim.tile(7).memory.word(0x4c020), before);
        }
        EXPECT_EQ(host.read(state_register) & 3, 3u);
        EXPECT_EQ(host.sim.tile(7).memory.word(0x4c020), word);
        EXPECT_EQ(host.device.read_tile_word(7, 0x4c020).value(), word);
    }

    // An empty completion_polls never completes: 100 reads all show context 0 not stopped.
    Loaded never(with_completion(7, 0x4c020), [](SimDevice& sim) { sim.behaviour().completion_polls.reset(); });
    never.host->write(0x302c, 1);
    for (int poll = 0; poll < 100; ++poll) EXPECT_EQ(never.host->read(0x30000 + 64 * 7) & 3, 0u);
}

TEST(SimApplication, EachCreditGrantIsConsumedAndFillsTheOutput) {
    // The third credit grant after the release is never consumed.
    Loaded loaded(varnel::testing::loadable_application(), [](SimDevice& sim) { sim.behaviour().stop_credits_at = 3; });
    Host& host = *loaded.host;
    // Credits written before the release stay and are not counted as grants.
    host.write(0x3030, 5);  // before the release: stays
    host.wait();
    EXPECT_EQ(host.read(0x3030), 5u);
    host.write(0x3030, 0);
    host.write(0x302c, 1);
    auto page = HostBuffer::create(host.sim, 300).take();
    host.write(0x3044, 0x800);
    ASSERT_TRUE(host.device.attach_buffer(0, page.data(), page.size()).ok());
    // The grant reads back unchanged until it is consumed.
    host.write(0x3030, 0xabcd0002);  // grant 1
    EXPECT_EQ(host.read(0x3030), 0xabcd0002u);
    host.wait();
    EXPECT_EQ(host.read(0x3030), 0u);  // all 32 bits
    // The consumed grant fills the whole attached page with i % 251.
    for (std::size_t i = 0; i < page.size(); ++i) ASSERT_EQ(page.bytes()[i], static_cast<std::byte>(i % 251)) << i;
    std::fill(page.bytes_mut().begin(), page.bytes_mut().end(), std::byte{0});
    host.write(0x3030, 0);  // grant 2: nothing to consume, nothing written
    host.wait();
    EXPECT_EQ(page.bytes()[1], std::byte{0});
    host.write(0x3030, 1);  // grant 3: never consumed
    host.wait(1h);
    EXPECT_EQ(host.read(0x3030), 1u);
    // Only the three writes after the release count as grants.
    EXPECT_EQ(host.sim.credit_grants(), 3u);
    host.device.detach_buffer(0);
    EXPECT_TRUE(host.sim.violations().empty());
}

TEST(SimApplication, OutputCanBeLeftUnwritten) {
    // Grants are still consumed, but nothing is written to the page.
    Loaded loaded(varnel::testing::loadable_application(), [](SimDevice& sim) { sim.behaviour().write_output = false; });
    Host& host = *loaded.host;
    host.write(0x302c, 1);
    auto page = HostBuffer::create(host.sim, 64).take();
    host.write(0x3044, 0x800);
    ASSERT_TRUE(host.device.attach_buffer(0, page.data(), page.size()).ok());
    host.write(0x3030, 1);
    host.wait();
    EXPECT_EQ(host.read(0x3030), 0u);
    EXPECT_EQ(page.bytes()[1], std::byte{0});
    host.device.detach_buffer(0);
}

// The device steps of "run-diagnostic" and "run-output" after the load, by
// hand: on a healthy device both succeed and break no rule.
TEST(SimApplication, RunsOfTheFrontEndSucceedOnAHealthyDevice) {
    Application diagnostic = with_completion(9, 0x4c040);
    // The diagnostic entry point takes 3 external syncs, matched by the 3 credits written before
    // the mark.
    diagnostic.entry_points.push_back({.name = "main", .external_syncs = 3});
    Loaded run(diagnostic);
    Host& host = *run.host;
    host.write(0x3044, 0x800);
    host.write(0x3030, 3);
    ASSERT_TRUE(host.device.set_mark(1).ok());
    int polls = 0;
    // Polls tile 9 context 0 in 100 µs steps of simulated time until it reads state 3, giving up
    // after 99 polls.
    while (host.device.tile_context_state(9, 0).value() != 3) {
        ASSERT_LT(++polls, 100);
        host.sim.sleep(100us);
    }
    EXPECT_EQ(host.device.read_tile_word(9, 0x4c040).value(), 1u);
    const Bytes image = diagnostic.tile_image(20).value();
    // Tile 20's first image word sits at 0x4c010.
    EXPECT_EQ(host.device.read_tile_word(20, 0x4c010).value(), ipu::bytes::load_u32(image, 0));
    EXPECT_TRUE(host.sim.faults().empty());
    EXPECT_TRUE(host.sim.violations().empty());

    Loaded output(varnel::testing::loadable_application());
    Device& device = output.host->device;
    SimDevice& sim = output.host->sim;
    auto page = HostBuffer::create(sim, 4096).take();
    // The command buffer goes to index 1 and the output page to index 0, each attach after its own
    // notice.
    auto command = HostBuffer::create(sim, 4096).take();
    ASSERT_TRUE(device.set_mark(1).ok());
    // Waits until the credits register reads 0 before attaching.
    ASSERT_TRUE(device.wait_mark(0x3030, 0, 10s).ok());
    ASSERT_TRUE(device.write_config(0x3044, 0x800).ok());
    ASSERT_TRUE(command.attach(device, 1).ok());
    ASSERT_TRUE(device.write_config(0x3044, 0x800).ok());
    ASSERT_TRUE(page.attach(device, 0).ok());
    for (const std::uint32_t credits : {1u, 0u, 1u, 1u, 1u, 1u, 1u, 1u}) {  // 7 external syncs
        ASSERT_TRUE(device.write_config(0x3030, credits).ok());
        ASSERT_TRUE(device.wait_mark(0x3030, 0, 10s).ok());
    }
    sim.memory_fence();
    // Output bytes 64 to 67 carry the same offset % 251 pattern as in the credit test.
    for (std::size_t offset = 64; offset < 68; ++offset) EXPECT_EQ(page.bytes()[offset], std::byte(offset % 251));
    device.detach_buffer(0);
    device.detach_buffer(1);
    // Eight grants, one for each write in the loop.
    EXPECT_EQ(sim.credit_grants(), 8u);
    EXPECT_TRUE(sim.faults().empty());
    EXPECT_TRUE(sim.violations().empty());
}

// --- The host exchange -------------------------------------------------------------

// A generated host graph loaded, its pages in one host buffer (page 1 at 0,
// page 2 at 4096), driven by hand.
struct Exchange {
    // A host-graph application loaded through Loaded; both pages live in one 8192-byte buffer.
    Exchange() : loaded(varnel::testing::host_graph_application()), host(*loaded.host) {
        pages.emplace(HostBuffer::create(host.sim, 8192).take());
    }
    // The destructor body runs before members are destroyed, so buffers are detached before pages
    // releases its mapping.
    ~Exchange() { (void)host.device.detach_all_buffers(); }

    // Index 1 is the first 4096 bytes; any other index is the second.
    std::span<std::byte> page(std::uint32_t index) { return pages->bytes_mut().subspan(index == 1 ? 0 : 4096, 4096); }
    void attach(std::uint32_t index, bool notice = true, std::uint32_t size = 4096) {
        if (notice) host.write(0x3044, 0x800);
        EXPECT_TRUE(host.device.attach_buffer(index, page(index).data(), size).ok());
    }
    // The mark answered by clearing GS2.
    void mark() {
        host.write(0x3044, 0x800);
        host.write(0x302c, 1);
        // The credits register reads 1 right after the mark, before the device has answered.
        EXPECT_EQ(host.read(0x3030), 1u);
        host.wait();
        EXPECT_EQ(host.read(0x3030), 0u);
        EXPECT_EQ(host.read(0x302c), 0u);
    }
    // Detach of all, then pages 1 and 2 of 4096 bytes in that order, then the acknowledgement, the
    // sequence the first rendezvous case accepts with no violation.
    void rendezvous() {
        mark();
        EXPECT_TRUE(host.device.detach_all_buffers().ok());
        attach(1);
        attach(2);
        acknowledge();
    }
    // GS2 = 1, and whether the device answered within a millisecond.
    bool acknowledge() {
        host.write(0x3030, 1);
        host.wait();
        // True only if the device cleared the register within the millisecond of simulated time.
        return host.read(0x3030) == 0;
    }
    void command(std::uint32_t word, bool fence = true) {
        // The command word is stored at offset 0 of page 1; the fence can be left out to test the
        // rule that requires it.
        ipu::bytes::store_u32(page(1), 0, word);
        if (fence) host.sim.memory_fence();
    }

    Loaded loaded;
    Host& host;
    std::optional<HostBuffer> pages;
};

TEST(SimHostExchange, RendezvousChecksThePagesAttachedSinceTheDetachOfAll) {
    struct Case {
        const char* name;
        std::function<void(Exchange&)> attach;
        std::vector<std::string> violations;
    };
    const std::vector<Case> cases{
        {"as the package says",
         [](Exchange& e) {
             e.attach(2);  // before the detach of all: forgotten
             EXPECT_TRUE(e.host.device.detach_all_buffers().ok());
             e.attach(1);
             e.attach(2);
         },
         {}},
        {"another order",
         [](Exchange& e) {
             EXPECT_TRUE(e.host.device.detach_all_buffers().ok());
             e.attach(2);
             e.attach(1);
         },
         {"startup rendezvous: pages attached [2:4096, 1:4096], expected [1:4096, 2:4096]"}},
        {"another size",
         [](Exchange& e) {
             EXPECT_TRUE(e.host.device.detach_all_buffers().ok());
             e.attach(1);
             e.attach(2, true, 100);
         },
         {"startup rendezvous: pages attached [1:4096, 2:100], expected [1:4096, 2:4096]"}},
        {"without the detach of all",
         [](Exchange& e) {
             e.attach(1);
             e.attach(2);
         },
         {"startup rendezvous acknowledged without the detach of all host buffers"}},
        {"an attach without the notice",
         [](Exchange& e) {
             EXPECT_TRUE(e.host.device.detach_all_buffers().ok());
             e.attach(1);
             e.attach(2, false);
         },
         {"attach of index 2 without 0x800 written to 0x3044 since the previous attach"}},
    };
    // Each case gets a fresh exchange: mark, the case's attaches, then an acknowledgement that
    // completes the rendezvous even when violations were recorded, never as a fault.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange exchange;
        exchange.mark();
        c.attach(exchange);
        EXPECT_FALSE(exchange.host.sim.rendezvous_done());
        EXPECT_TRUE(exchange.acknowledge());
        EXPECT_TRUE(exchange.host.sim.rendezvous_done());
        EXPECT_EQ(exchange.host.sim.violations(), c.violations);
        EXPECT_TRUE(exchange.host.sim.faults().empty());
    }
}

// Input slice t is read in phase 2t, output slice j written in phase
// 2(n + j) + 1, and nothing is written before its phase ends.
TEST(SimHostExchange, CallsMoveTheirSlicesPhaseByPhase) {
    Exchange exchange;
    exchange.rendezvous();
    const Bytes input = varnel::testing::noise(16, 3);
    // 16 bytes of input placed at offset 128 of page 1.
    std::copy(input.begin(), input.end(), exchange.page(1).begin() + 128);
    exchange.command(2);
    // Worked: one input and one output slice, so the input is read in phase 0 and the output
    // written in phase 2(1 + 0) + 1 = 3, the fourth acknowledgement.
    for (std::uint32_t phase = 0; phase < 4; ++phase) {
        SCOPED_TRACE(phase);
        EXPECT_TRUE(exchange.host.sim.calls_completed().empty());
        if (phase == 1) {  // read in phase 0: changing the page now changes nothing
            std::fill(exchange.page(1).begin() + 128, exchange.page(1).begin() + 144, std::byte{0});
        }
        EXPECT_TRUE(exchange.acknowledge());
        const bool written = phase == 3;
        EXPECT_EQ(exchange.page(2)[0] != std::byte{0} || exchange.page(2)[1] != std::byte{0}, written);
    }
    // The expected output is computed from the original input, which proves the zeroing in phase 1
    // changed nothing.
    const auto& graph = varnel::testing::host_graph_application().host_exchange.calls[1];
    const Bytes expected = varnel::testing::expected_call_output(graph, input);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), exchange.page(2).begin()));
    EXPECT_EQ(exchange.host.sim.calls_completed(), std::vector<std::string>{"graph"});
    EXPECT_TRUE(exchange.host.sim.faults().empty());
    EXPECT_TRUE(exchange.host.sim.violations().empty());
}

TEST(SimHostExchange, WhatTheApplicationRefuses) {
    struct Case {
        const char* name;
        std::function<void(Exchange&)> run;
        std::vector<std::string> faults;
        std::vector<std::string> violations;
        bool held;  // GS2 never answered again
    };
    const std::vector<Case> cases{
        {"a command word without a fence",
         [](Exchange& e) {
             e.command(1, false);
             // The missing fence is a violation, yet the acknowledgement is still answered.
             e.host.write(0x3030, 1);
         },
         {},
         {"call 1: command word handed over without a memory fence since the previous call"}, false},
        {"an acknowledgement while the device works",
         [](Exchange& e) {
             e.command(1);
             e.host.write(0x3030, 1);
             // The second write comes before the first has been answered.
             e.host.write(0x3030, 1);
         },
         {"GS2 written with 1 while the device works on an acknowledgement"}, {}, false},
        {"an acknowledgement of another value",
         [](Exchange& e) {
             e.command(1);
             e.host.write(0x3030, 2);
         },
         {"GS2 written with 2; the host acknowledges with 1"}, {}, true},
        {"a page no longer attached",
         [](Exchange& e) {
             // Page 1 is detached before the command is written into it.
             e.host.device.detach_buffer(1);
             e.command(1);
             e.host.write(0x3030, 1);
         },
         {"call 1 command word: host page 1 is not attached"}, {}, true},
        {"a command the application does not know",
         [](Exchange& e) {
             // An unknown command traps tile 0 context 0 (state 3, status 0xc0, pc 0x4c010)
             // without recording any fault or violation, and the acknowledgement is never
             // answered.
             e.command(77);
             const auto& first = e.host.sim.tile(0);
             e.host.write(0x3030, 1);
             EXPECT_EQ(first.state[0], 3);
             EXPECT_EQ(first.status[0], 0xc0u);
             EXPECT_EQ(first.program_counter[0], 0x4c010u);
         },
         {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange exchange;
        exchange.rendezvous();
        c.run(exchange);
        // One millisecond of simulated time before checking whether the credits register is held.
        exchange.host.wait();
        EXPECT_EQ(exchange.host.read(0x3030) != 0, c.held);
        EXPECT_EQ(exchange.host.sim.faults(), c.faults);
        EXPECT_EQ(exchange.host.sim.violations(), c.violations);
    }
}

// A second mark is refused; credits written before the answer to the first
// (as "load" preloads them) are stored, and the answer clears them.
TEST(SimHostExchange, MarksAfterTheRendezvousBeganAreFaults) {
    Exchange exchange;
    exchange.host.write(0x302c, 1);
    // Credits written after the mark but before its answer are stored.
    exchange.host.write(0x3030, 5);
    EXPECT_EQ(exchange.host.read(0x3030), 5u);
    exchange.host.write(0x302c, 2);
    EXPECT_EQ(exchange.host.sim.faults(), std::vector<std::string>{"mark 2 after the startup rendezvous began"});
    exchange.host.wait();
    // The answer to the first mark clears the stored credits.
    EXPECT_EQ(exchange.host.read(0x3030), 0u);
}

// --- Injections and knobs --------------------------------------------------------------

TEST(SimInjections, OneTileInstructionFailsNotAll) {
    Host host;
    // Context 0 of tile 3 is put in state 2 before instructions are sent to it.
    host.sim.tile(3).state[0] = 2;
    host.sim.tile(3).memory.set_word(0x4c100, 42);
    // Injections on tile 3 only: the second instruction fails with status 5 and the seventh stays
    // busy for ever.
    host.sim.fail_tile_instruction(3, 2, {.error_code = 5});
    host.sim.fail_tile_instruction(3, 7, {.busy_forever = true});
    EXPECT_EQ(host.device.read_tile_word(3, 0x4c100).error().display(),
              "invalid device data: TDI instruction failed with status 0x5");  // instructions 1 and 2
    EXPECT_EQ(host.device.read_tile_word(3, 0x4c100).value(), 42u);           // 3 to 5
    EXPECT_EQ(host.device.read_tile_word(3, 0x4c100).error().display(),
              "device timeout: TDI instruction");  // 6 and 7
    host.sim.tile(4).memory.set_word(0x4c100, 43);
    EXPECT_EQ(host.device.read_tile_word(4, 0x4c100).value(), 43u);  // another tile's instructions go through
}

TEST(SimInjections, RequestFailuresCompose) {
    Host host;
    // As the expectations show, the second request fails with -1 and EIO and the third returns 7,
    // while the first and fourth go through.
    host.sim.fail_request(0xed12, InjectedFailure{-1, EIO}, 2);
    host.sim.fail_request(0xed12, InjectedFailure{7, 0}, 3);
    EXPECT_TRUE(host.device.detach_all_buffers().ok());
    EXPECT_EQ(host.device.detach_all_buffers().error().display(), "detach all host buffers: Input/output error (os error 5)");
    EXPECT_EQ(host.device.detach_all_buffers().error().display(), "detach all host buffers: ioctl returned 7");
    EXPECT_TRUE(host.device.detach_all_buffers().ok());
}

TEST(SimInjections, RegistersArePinnedOnce) {
    SimDevice sim;
    sim.pin_register(0x3030, 1);
    // A register can be pinned once; pinning 0x30000 throws as well.
    EXPECT_THROW(sim.pin_register(0x3030, 2), std::logic_error);
    EXPECT_THROW(sim.pin_register(0x30000, 2), std::logic_error);
    EXPECT_EQ(sim.register_value(0x3030), 1u);
}

TEST(SimInjections, IdleMarksAreAnsweredOnlyByTheStandIn) {
    Host host;
    // With no idle answer set, a mark is never answered, even after an hour.
    host.write(0x302c, 1);
    host.wait(1h);
    EXPECT_EQ(host.read(0x302c), 1u);
    // A 5 µs idle answer clears the mark within the next millisecond.
    host.sim.behaviour().idle_answer = 5us;
    host.write(0x302c, 1);
    host.wait();
    EXPECT_EQ(host.read(0x302c), 0u);
}

// --- What varnel-sim writes ----------------------------------------------------------

TEST(SimOutputs, LoadedTileMemoryComparesEqualWithTheExtractedImages) {
    Application application = varnel::testing::loadable_application({.count = 128});
    const std::size_t blob = application.add_blob(varnel::testing::noise(5000, 3));
    // Tile 65 gets an extra segment of 5000 file bytes in 6000 bytes of memory, and its written
    // file still equals tile_image.
    application.tiles[65].segments.push_back({.address = 0x60000, .memory_size = 6000, .blob = blob, .file_size = 5000});
    Loaded loaded(application, [](SimDevice& sim) { sim.behaviour().stall_sentinel = true; });  // not Running
    varnel::testing::TempDir folder;
    EXPECT_EQ(varnel::testing::write_loaded_tile_memory(loaded.host->sim, application, folder.path()), std::nullopt);
    for (const std::uint32_t tile : {0u, 65u, 127u}) {
        const auto written = varnel::testing::read_file(folder / (std::to_string(tile) + ".bin"));
        const Bytes image = application.tile_image(tile).value();
        ASSERT_EQ(written.size(), image.size());
        EXPECT_EQ(std::memcmp(written.data(), image.data(), image.size()), 0) << tile;
    }

    // A load that stopped part-way: only the tiles loaded so far.
    Loaded partial(application, [](SimDevice& sim) { sim.behaviour().stall_batch = 1; });
    varnel::testing::TempDir second;
    EXPECT_EQ(varnel::testing::write_loaded_tile_memory(partial.host->sim, application, second.path()), std::nullopt);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(second.path()), {}), 64);
    // A folder that does not exist fails on the first file written, 0.bin, and the error text is
    // returned.
    EXPECT_EQ(varnel::testing::write_loaded_tile_memory(partial.host->sim, application, second / "missing" / "x"),
              "cannot write " + (second / "missing" / "x" / "0.bin").string() +
                  ": No such file or directory (os error 2)");
}

// --- Scenarios -------------------------------------------------------------------------

TEST(SimScenarios, ParametersComposeAndMistakesAreNamed) {
    SimDevice sim;
    // Entries are split on ';', with surrounding blanks and empty entries ignored; numbers accept
    // 0x, and transfer=2 of autoloader-busy sets index 1.
    EXPECT_EQ(varnel::testing::apply_sim_scenarios(
                  "stall-batch batch=2 ; completion polls=5 word=0;;credits delay=20 stop-at=0x4;"
                  "autoloader-busy transfer=2 time=7; tdi-fault tile=3 occurrence=2 busy=yes; page-size bytes=3000",
                  sim),
              std::nullopt);
    const auto& behaviour = sim.behaviour();
    EXPECT_EQ(behaviour.stall_batch, 2u);
    EXPECT_EQ(behaviour.completion_polls, 5u);
    EXPECT_EQ(behaviour.completion_word, 0u);
    EXPECT_EQ(behaviour.credit_time, std::chrono::microseconds(20));
    EXPECT_EQ(behaviour.stop_credits_at, 4u);
    EXPECT_EQ(behaviour.autoloader_busy[1], std::chrono::microseconds(7));
    EXPECT_EQ(sim.page_size(), 3000);

    // A second call on the same device adds to the first; tiles=1,4-6 takes inclusive ranges,
    // giving tiles 1, 4, 5 and 6 while tile 2 stays untouched, and stop-never empties
    // stop_after_reads.
    EXPECT_EQ(varnel::testing::apply_sim_scenarios(
                  "stall-rendezvous at=acknowledgement; hold-phase call=3 phase=2; unknown-command command=9; "
                  "host-graph completion=never consume=1 word=0; trap tiles=1,4-6 status=0x40 pc=0x4c100; "
                  "stop-never tile=7",
                  sim),
              std::nullopt);
    EXPECT_EQ(behaviour.stall_rendezvous, varnel::testing::SimRendezvousStall::Acknowledgement);
    EXPECT_EQ(behaviour.hold_phase, (varnel::testing::SimCallPhase{3, 2}));
    EXPECT_EQ(behaviour.unknown_commands, std::set<std::uint32_t>{9});
    EXPECT_EQ(behaviour.graph_completion, varnel::testing::SimGraphCompletion::Never);
    EXPECT_EQ(behaviour.final_acknowledgements_consumed, 1u);
    EXPECT_EQ(behaviour.completion_word, 0u);
    for (const std::uint16_t tile : {1, 4, 5, 6}) {
        EXPECT_EQ(sim.tile(tile).state[0], 3) << tile;
        EXPECT_EQ(sim.tile(tile).status[0], 0x40u);
        EXPECT_EQ(sim.tile(tile).program_counter[0], 0x4c100u);
    }
    EXPECT_EQ(sim.tile(2).state[0], 0);
    EXPECT_EQ(sim.tile(7).stop_after_reads, std::nullopt);

    // Each text must return exactly its error; tile numbers go up to 5119, so 5120 is refused.
    for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
             {"nothing-like-this", "unknown scenario nothing-like-this"},
             {"stall-batch", "stall-batch: missing batch="},
             {"stall-batch batch=x", "stall-batch: batch=x is not a number"},
             {"stall-batch bat=1", "stall-batch: unknown parameter bat"},
             {"stall-batch 1", "stall-batch: 1 is not key=value"},
             {"no-output write=no", "no-output: unknown parameter write"},
             {"credits write=maybe", "credits: write=maybe is not yes or no"},
             {"credits delay=forever", "credits: delay=forever is not a number"},
             {"autoloader-busy transfer=3", "autoloader-busy: transfer= is 1 or 2"},
             {"sync-mark mark=0x100000000", "sync-mark: mark=4294967296 is too large"},
             {"stuck-register offset=0x3030 value=1; stuck-register offset=0x3030 value=2",
              "stuck-register: register 0x3030 is pinned already"},
             {"stall-rendezvous at=later", "stall-rendezvous: at= is mark or acknowledgement"},
             {"host-graph completion=soon", "host-graph: completion= is last-phase, final-ack or never"},
             {"trap tiles=3-1", "trap: tiles=3-1 is not a list of tiles"},
             {"trap tiles=5119-5120", "trap: tiles=5119-5120 is not a list of tiles"},
             {"trap tiles=1,x", "trap: tiles=x is not a number"},
             {"stop-never tile=5120", "stop-never: no such tile"},
         }) {
        // A fresh device per text, so pins and behaviour from one case do not reach the next.
        SimDevice fresh;
        EXPECT_EQ(varnel::testing::apply_sim_scenarios(text, fresh), error) << text;
    }
}

}  // namespace
