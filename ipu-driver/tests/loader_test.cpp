// The loader against the device model: the bootloader taken from its ELF
// file and installed by the autoloader, the framed batches, the sentinel and
// the initial synchronization, the exchange-buffer guard, and every way a
// load can fail.

#include <elf.h>
#include <sys/mman.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ipu/base/bytes.hpp"
#include "ipu/base/log.hpp"
#include "ipu/driver/loader.hpp"
#include "sim_fixture.hpp"
#include "varnel/testing/device_fixtures.hpp"
#include "varnel/testing/elf_builder.hpp"
#include "varnel/testing/legacy_image.hpp"

namespace {

using namespace ipu::driver;
using namespace std::chrono_literals;
using driver_test::outcome;
using ipu::package::Application;
using ipu::package::Bytes;
using varnel::testing::InjectedFailure;
using varnel::testing::LoadableTiles;
using varnel::testing::SimEvent;
using varnel::testing::elf::ElfBuilder;

// SetUp and each failure case preset register 0x2000 to this value before a load. A restore can
// then be told apart from the 0xd the guard writes while the buffers are parked.
constexpr std::uint32_t kSavedCcsr = 0x40f;  // bits 1 and 10 set, among others
// The text of a wait on register 0x302c that gave up with the mark still at 1: the host raised it
// and the model never cleared it. The failure cases put the name of the step that waited in front
// of it.
const std::string kMarkTimeout = "device timeout: HSP register 0x302c: expected 0, observed 1";

// Each int is cast to std::byte, so only values 0 to 255 keep their number; every call in these
// tests passes values in that range.
Bytes bytes_of(std::initializer_list<int> values) {
    Bytes out;
    for (int value : values) out.push_back(static_cast<std::byte>(value));
    return out;
}

// Loads `application` as `sim` knows it, with the default bootloader.
DriverResult<void> load_with(Device& device, varnel::testing::SimDevice& sim, const Application& application,
                             std::uint32_t final_mark) {
    // The model is given the application before any traffic. The loader is created afresh on each
    // call, and a creation error becomes the result without any load being tried.
    sim.know_application(application);
    auto loader = Loader::create(device, varnel::testing::bootloader_elf());
    if (!loader.ok()) return ipu::fail(loader.take_error());
    return loader->load(application, final_mark);
}

// The same on a device opened on `sim` for the load alone.
DriverResult<void> load_on(varnel::testing::SimDevice& sim, const Application& application,
                           std::uint32_t final_mark = 0) {
    // The device lives only for this call and is closed before load_on returns. Tests that need a
    // model of their own use it, keeping their traffic apart from the fixture's device.
    auto device = Device::open(sim, "/dev/ipu0");
    if (!device.ok()) return ipu::fail(device.take_error());
    return load_with(*device, sim, application, final_mark);
}

// The exchange-buffer and control-status registers hold their operational values.
void expect_registers_restored(const varnel::testing::SimDevice& sim) {
    // Buffers 0 to 7 must hold 0x2 and buffers 8 to 15 must hold 0x20820a. These are
    // xb::control(0) and xb::control(1), not the parking value 0x7fffffa. Register 0x2000 must be
    // back at kSavedCcsr, not at the 0xd written while parked.
    for (std::uint32_t index = 0; index < 16; ++index) {
        EXPECT_EQ(sim.register_value(xb::address(index)), index < 8 ? 0x2u : 0x20820au) << index;
    }
    EXPECT_EQ(sim.register_value(0x2000), kSavedCcsr);
}

// The traffic of putting the exchange buffers and the control-status word
// back to their operational values.
std::vector<std::string> restore_traffic() {
    // Sixteen exchange-buffer writes in index order, then the saved word written to 0x2000 and
    // read back. The whole-traffic test expects this sequence twice: once from restore_all and
    // once from the guard's drop.
    std::vector<std::string> lines;
    for (std::uint32_t index = 0; index < 16; ++index) {
        lines.push_back(fmt::format("write 0x{:x} 0x{:x}", xb::address(index), index < 8 ? 0x2 : 0x20820a));
    }
    lines.push_back("write 0x2000 0x40f");
    lines.push_back("read 0x2000 = 0x40f");
    return lines;
}

// Buffer 0 was attached, and detached before it was unmapped.
void expect_transport_released_in_order(const varnel::testing::SimDevice& sim) {
    // Only request and unmap events are kept, so register traffic does not disturb the order
    // check. 42213376 is 0x2842000, the transport size worked out in
    // BatchMayFillTheTransportExactly. Both events must be found before their order is compared,
    // and no attachment may remain.
    const auto trace = sim.trace({SimEvent::Kind::Request, SimEvent::Kind::Unmap});
    const auto detach = std::find(trace.begin(), trace.end(), "ioctl 0xc008ed0c value=0");
    const auto unmap = std::find(trace.begin(), trace.end(), "unmap anonymous length=42213376");
    ASSERT_NE(detach, trace.end());
    ASSERT_NE(unmap, trace.end());
    EXPECT_LT(detach, unmap);
    EXPECT_TRUE(sim.attachments().empty());
}

// Every tile of `application` was loaded, in package order, and its memory
// holds the bootloader's first 16 bytes, then its image from 0x4c010, then
// the zeros its frames carried after the image (the padding to 16692 bytes
// and the rest of the last frame, up to the end of tile memory).
void expect_tiles_hold_their_images(const varnel::testing::SimDevice& sim, const Application& application) {
    // The bootloader bytes expected on each tile. Only the 16 of them between 0x4c000 and 0x4c010
    // are checked, since the tile image starts right after.
    const Bytes bootloader = varnel::testing::noise(1024, 0xb007);
    ASSERT_EQ(sim.loaded_tiles().size(), application.tiles.size());
    for (std::size_t i = 0; i < application.tiles.size(); ++i) {
        const std::uint32_t physical = application.tiles[i].physical_tile;
        ASSERT_EQ(sim.loaded_tiles()[i], physical);
        const Bytes image = application.tile_image(physical).value();
        // The image is padded to 16692 bytes, then rounded up to whole 992-byte frame payloads. A
        // 1-byte image gives (16692 + 991) / 992 = 17 frames, so 16864 bytes. A 20000-byte image
        // gives 21 frames, so 20832 bytes.
        const std::size_t framed = (std::max<std::size_t>(image.size(), 16692) + 991) / 992 * 992;
        // The read stops at 0xe8000, the end of tile memory, so an image near the 638960-byte
        // window never reads past it. Where unsent memory reads 0xa5, as in the fixture, the zero
        // check below proves the host wrote those zeros.
        const auto memory = sim.tile_memory(physical, 0x4c010, std::min<std::size_t>(framed, 0xe8000 - 0x4c010));
        ASSERT_TRUE(std::equal(image.begin(), image.end(), memory.begin())) << "tile " << physical;
        ASSERT_TRUE(std::all_of(memory.begin() + static_cast<std::ptrdiff_t>(image.size()), memory.end(),
                                [](std::byte b) { return b == std::byte{0}; }))
            << "tile " << physical;
        // Read separately because the bootloader head sits in front of the image start, at
        // 0x4c000.
        const auto head = sim.tile_memory(physical, 0x4c000, 16);
        ASSERT_TRUE(std::equal(head.begin(), head.end(), bootloader.begin())) << "tile " << physical;
    }
}

// The log records (info and above), each with the number of platform calls
// the device had seen when it was written.
class RecordsAgainstTraffic {
public:
    // Installs a global log configuration for this object's lifetime. The sink captures this and
    // sim, so each record is stored with the event count at the moment it is written.
    explicit RecordsAgainstTraffic(const varnel::testing::SimDevice& sim) {
        ipu::log::Config config;
        config.filter = *ipu::log::Filter::parse("info");
        config.color = false;
        config.sink = [this, &sim](std::string_view record) { records_.emplace_back(sim.events().size(), record); };
        ipu::log::install(std::move(config));
    }
    // Replaces the configuration with one that passes nothing and discards records. Without this,
    // later records would reach a sink that points at a destroyed object and possibly a dead
    // SimDevice.
    ~RecordsAgainstTraffic() {
        ipu::log::Config quiet;
        quiet.filter = *ipu::log::Filter::parse("off");
        quiet.sink = [](std::string_view) {};
        ipu::log::install(std::move(quiet));
    }
    // Copying is refused because the installed sink holds this object's address; a copy would
    // never receive records.
    RecordsAgainstTraffic(const RecordsAgainstTraffic&) = delete;
    RecordsAgainstTraffic& operator=(const RecordsAgainstTraffic&) = delete;

    // The calls seen when the first record holding `message` was written.
    std::optional<std::size_t> calls_before(std::string_view message) const {
        // Records are scanned in writing order, so the first match wins. nullopt means no
        // info-level record contained the text.
        for (const auto& [calls, record] : records_) {
            if (record.find(message) != std::string::npos) return calls;
        }
        return std::nullopt;
    }

private:
    // Pairs of (platform calls seen so far, formatted record), in writing order.
    std::vector<std::pair<std::size_t, std::string>> records_;
};

// Three batches of different sizes (large images, then tiny ones padded to
// the minimum, then medium ones), so that a batch ends well short of the one
// before it and the next reaches past it again, with tiles of every kind: a
// blob of their own, one segment at an offset into a shared blob, memory past
// the file bytes, two segments.
Application mixed_application() {
    Application application;
    // One 300000-byte blob shared by the tiles of cases 1 to 3. The largest read from it, tile 61
    // at offset 61·17 = 1037 for 200793 bytes, stays inside it.
    const std::size_t shared = application.add_blob(varnel::testing::noise(300000, 99));
    // Tiles 0 to 63 frame to at least 202 frames each, since 200000 / 992 is above 201. The
    // 1-to-7-byte tiles of batch 1 pad to 17 frames each. Batch 2 lands in between, at 51 frames
    // or more.
    auto image_bytes = [](std::size_t tile) -> std::uint32_t {
        if (tile < 64) return static_cast<std::uint32_t>(200000 + 13 * tile);
        if (tile < 128) return static_cast<std::uint32_t>(1 + tile % 7);
        return static_cast<std::uint32_t>(50000 + 101 * (tile % 64));
    };
    for (std::size_t tile = 0; tile < 192; ++tile) {
        // (tile·5 + 1) % 192 is a permutation of 0 to 191, because 5 and 192 share no factor.
        // Every physical tile therefore appears once, in an order different from package order.
        ipu::package::TileImage image{.physical_tile = static_cast<std::uint32_t>((tile * 5 + 1) % 192),
                                      .entry_point = 0x4c010};
        const std::uint32_t n = image_bytes(tile);
        switch (tile % 4) {
            case 0: {
                const std::size_t own = application.add_blob(varnel::testing::noise(n, static_cast<std::uint32_t>(tile + 7)));
                // A blob of exactly n bytes per tile, read from offset 0.
                image.segments.push_back({.address = 0x4c010, .memory_size = n, .blob = own, .file_size = n});
                break;
            }
            case 1:
                image.segments.push_back({.address = 0x4c010, .memory_size = n, .blob = shared,
                                          .blob_offset = static_cast<std::uint32_t>(tile * 17), .file_size = n});
                break;
            case 2:
                // Only n / 2 bytes come from the file; the rest of memory_size is zeros. For the
                // 1-byte tiles (for example tile 70), n / 2 is 0, so there are no file bytes at
                // all.
                image.segments.push_back(
                    {.address = 0x4c010, .memory_size = n, .blob = shared, .blob_offset = 5, .file_size = n / 2});
                break;
            default:  // the higher segment listed first
                // The lower segment ends at most at 0x4c010 + 0x3f000 = 0x8b010, below the upper
                // one at 0x8c010. These tiles therefore also have a gap between their segments.
                image.segments.push_back(
                    {.address = 0x4c010 + 0x40000, .memory_size = 64, .blob = shared, .blob_offset = 3, .file_size = 64});
                image.segments.push_back({.address = 0x4c010, .memory_size = std::min<std::uint32_t>(n, 0x3f000),
                                          .blob = shared, .blob_offset = 11,
                                          .file_size = std::min<std::uint32_t>(n, 0x3f000)});
                break;
        }
        application.tiles.push_back(std::move(image));
    }
    return application;
}

// The transport of `batch` by the load's literal steps: the whole buffer
// zeroed, then each image rebuilt, padded to the minimum, framed on its own,
// and copied in behind its descriptor slot.
Bytes literal_batch(const Application& application, std::size_t batch) {
    // Starting from a zeroed buffer makes every byte after the batch's last frame zero. The spy
    // compares the whole buffer, so frames left over from a larger earlier batch would show.
    Bytes transport(loader::kTransportSize);
    std::uint64_t cursor = loader::kDescriptorArea;
    // A batch is always 64 consecutive tiles in package order: slot s holds tile 64·batch + s.
    for (std::size_t slot = 0; slot < 64; ++slot) {
        const auto& tile = application.tiles[64 * batch + slot];
        Bytes image = application.tile_image(tile.physical_tile).value();
        // Images shorter than loader::kMinimumImage are zero-extended before framing.
        if (image.size() < loader::kMinimumImage) image.resize(loader::kMinimumImage);
        const Bytes framed = frame_tile(tile.physical_tile, image).value();
        // Descriptor slot s spans bytes 8s to 8s+7. It holds the transport offset of the tile's
        // first frame, then its frame count (every frame is 1024 bytes).
        ipu::bytes::store_u32(transport, 8 * slot, static_cast<std::uint32_t>(cursor));
        ipu::bytes::store_u32(transport, 8 * slot + 4, static_cast<std::uint32_t>(framed.size() / 1024));
        std::copy(framed.begin(), framed.end(), transport.begin() + static_cast<std::ptrdiff_t>(cursor));
        cursor += framed.size();
    }
    return transport;
}

// The device model's platform, with a look at the transport each time the
// host hands it to the bootloader (GS1 = 1), before the device reads it.
class HandOverSpy final : public Platform {
public:
    // Every platform call is forwarded to sim; only mmap and store32 add anything.
    HandOverSpy(varnel::testing::SimDevice& sim, std::function<void(std::span<const std::byte>)> seen)
        : sim_(sim), seen_(std::move(seen)) {}

    int open(const char* path, int flags) override { return sim_.open(path, flags); }
    int close(int fd) override { return sim_.close(fd); }
    int ioctl(int fd, unsigned long request, unsigned long argument) override {
        return sim_.ioctl(fd, request, argument);
    }
    void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) override {
        void* mapping = sim_.mmap(address, length, protection, flags, fd, offset);
        // Only the device-node mapping is kept, recognised by not being anonymous. The anonymous
        // mapping is the transport, which the spy reads through sim.attached_memory instead.
        if ((flags & MAP_ANONYMOUS) == 0 && mapping != MAP_FAILED) node_ = static_cast<std::byte*>(mapping);
        return mapping;
    }
    int munmap(void* address, std::size_t length) override { return sim_.munmap(address, length); }
    std::uint32_t load32(const volatile std::uint32_t* address) override { return sim_.load32(address); }
    void store32(volatile std::uint32_t* address, std::uint32_t value) override {
        // A GS1 store is recognised by its address inside the node mapping. node_ stays null until
        // that mapping exists, so no earlier store can match.
        const bool gs1 = reinterpret_cast<const volatile std::byte*>(address) == node_ + 0x302c;
        // The value 1 in the Bootloader stage marks a batch or the sentinel being handed over; the
        // initial synchronization comes in a later stage and is not counted. The callback runs
        // before the store is forwarded, so it sees the buffer before the model consumes it.
        if (gs1 && value == 1 && sim_.stage() == varnel::testing::SimStage::Bootloader) {
            seen_(sim_.attached_memory(0));
        }
        sim_.store32(address, value);
    }
    Clock::time_point now() override { return sim_.now(); }
    void sleep(Clock::duration duration) override { sim_.sleep(duration); }
    void memory_fence() override { sim_.memory_fence(); }
    long page_size() override { return sim_.page_size(); }

private:
    varnel::testing::SimDevice& sim_;
    std::function<void(std::span<const std::byte>)> seen_;
    std::byte* node_ = nullptr;
};

// Each test gets a device opened on the fixture's model, with a known control-status word and
// recognisable unsent memory.
class LoaderTest : public driver_test::SimDeviceTest {
protected:
    // Register 0x2000 starts at kSavedCcsr so the guard saves a known value. The 0xa5 fill makes
    // any tile byte the host did not write fail the zero checks.
    void SetUp() override {
        device.emplace(open_device());
        sim.set_register(0x2000, kSavedCcsr);
        // Bytes the host never sent do not pass for zeros.
        sim.behaviour().unloaded_memory = std::byte{0xa5};
    }

    // Loads on the fixture's device, which stays open after the call.
    DriverResult<void> load(const Application& application, std::uint32_t final_mark = 0) {
        return load_with(*device, sim, application, final_mark);
    }

    // Filled in SetUp; the tests dereference it only after that.
    std::optional<Device> device;
};

// --- The bootloader file ------------------------------------------------------

TEST_F(LoaderTest, BootloaderIsTheOneNonEmptyLoadSegmentAtItsAddress) {
    // build adds segments to an ET_EXEC builder, and outcome is the expected text from
    // Loader::create. image is the bootloader the loader keeps, compared only on success.
    struct Case {
        const char* name;
        std::function<void(ElfBuilder&)> build;
        std::string outcome;
        Bytes image{};
    };
    const Bytes four_k = varnel::testing::noise(4096, 1);
    auto padded = [](Bytes bytes, std::size_t length) {
        bytes.resize(length);
        return bytes;
    };
    // Together the cases show the rule. Only loadable segments at 0x4c000 with non-zero memory
    // size count, and exactly one must exist. Its file bytes are zero-padded to a multiple of
    // 1024, and more than 4096 of them are refused.
    const std::vector<Case> cases{
        {"4096 file bytes, taken as they are",
         [&](ElfBuilder& b) { b.segment({.vaddr = 0x4c000, .memsz = 4096, .data = four_k}); }, "ok", four_k},
        {"4097 file bytes",
         [&](ElfBuilder& b) { b.segment({.vaddr = 0x4c000, .memsz = 4097, .data = padded(four_k, 4097)}); },
         "invalid device data: bootloader exceeds descriptor area"},
        {"one byte, padded to 1024",
         [](ElfBuilder& b) { b.segment({.vaddr = 0x4c000, .memsz = 1, .data = bytes_of({0x5a})}); }, "ok",
         padded(bytes_of({0x5a}), 1024)},
        {"others ignored before and after",
         [](ElfBuilder& b) {
             // The segments at 0x4d000 and 0x60000, the note at 0x4c000 and the zero-size load
             // segments are all passed over, whether they come before or after the one that
             // counts.
             b.segment({.vaddr = 0x4d000, .memsz = 8, .data = bytes_of({1, 2, 3, 4, 5, 6, 7, 8})});
             b.segment({.type = PT_NOTE, .vaddr = 0x4c000, .memsz = 4, .data = bytes_of({9, 9, 9, 9})});
             b.segment({.vaddr = 0x4c000, .memsz = 0});
             b.segment({.vaddr = 0x4c000, .memsz = 2, .data = bytes_of({7, 8})});
             b.segment({.vaddr = 0x4c000, .memsz = 0});
             b.segment({.vaddr = 0x60000, .memsz = 4, .data = bytes_of({1, 1, 1, 1})});
         },
         "ok", padded(bytes_of({7, 8}), 1024)},
        {"memory beyond the file bytes contributes nothing",
         [](ElfBuilder& b) { b.segment({.vaddr = 0x4c000, .memsz = 3000, .data = bytes_of({1, 2, 3})}); }, "ok",
         padded(bytes_of({1, 2, 3}), 1024)},
        {"1025 bytes become 2048",
         [&](ElfBuilder& b) { b.segment({.vaddr = 0x4c000, .memsz = 1025, .data = padded(four_k, 1025)}); }, "ok",
         padded(padded(four_k, 1025), 2048)},
        {"two", [](ElfBuilder& b) {
             b.segment({.vaddr = 0x4c000, .memsz = 4, .data = bytes_of({1, 2, 3, 4})});
             b.segment({.vaddr = 0x4c000, .memsz = 4, .data = bytes_of({5, 6, 7, 8})});
         },
         "invalid device data: multiple bootloader load segments"},
        {"none", [](ElfBuilder& b) { b.segment({.vaddr = 0x4c010, .memsz = 4, .data = bytes_of({1, 2, 3, 4})}); },
         "invalid device data: missing bootloader segment"},
        {"memory but no file bytes", [](ElfBuilder& b) { b.segment({.vaddr = 0x4c000, .memsz = 64}); },
         "invalid device data: empty bootloader segment"},
        {"file range outside the file",
         [](ElfBuilder& b) {
             // The file range starts at 0x100000, far beyond the end of the small built file.
             b.segment({.vaddr = 0x4c000, .memsz = 16, .data = bytes_of({1, 2, 3, 4}), .offset = 0x100000});
         },
         "ELF error: ELF segment data lies outside the file"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ElfBuilder builder;
        builder.object_type(ET_EXEC);
        test.build(builder);
        auto loader = Loader::create(*device, builder.build());
        EXPECT_EQ(outcome(loader), test.outcome);
        if (loader.ok()) {
            EXPECT_EQ(loader->bootloader(), test.image);
        }
    }
    // Three bytes are not an ELF file; only the error kind is checked, not its text.
    auto garbage = Loader::create(*device, bytes_of({1, 2, 3}));
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error().kind(), DriverError::Kind::Elf);
    EXPECT_TRUE(sim.events().empty());  // no register was touched
}

// --- The install ------------------------------------------------------------

std::vector<std::string> install_traffic(const Bytes& image, std::uint32_t descriptor1, std::uint32_t control1,
                                         std::uint32_t descriptor2, std::uint32_t control2) {
    // The expected autoloader exchange. First 0x2068 is cleared. Then the image is streamed to
    // 0x2070 one 32-bit word per write, with a read of 0x2068 after every 32nd word. Last come two
    // transfers, each a descriptor to 0x206c, a control word to 0x2068, and a read that finds the
    // control word with 0x100 cleared.
    std::vector<std::string> lines{"write 0x2068 0x0"};
    for (std::size_t word = 0; word < image.size() / 4; ++word) {
        lines.push_back(fmt::format("write 0x2070 0x{:x}", ipu::bytes::load_u32(image, 4 * word)));
        // For 1024 bytes the 256 words give 8 reads, after words 31, 63, …, 255; for 4096 bytes
        // there are 32.
        if (word % 32 == 31) lines.push_back("read 0x2068 = 0x0");
    }
    lines.push_back(fmt::format("write 0x206c 0x{:x}", descriptor1));
    lines.push_back(fmt::format("write 0x2068 0x{:x}", control1));
    // With zero busy time the model has finished the transfer by the first poll, so the wait reads
    // once and sees 0x100 cleared.
    lines.push_back(fmt::format("read 0x2068 = 0x{:x}", control1 & ~0x100u));
    lines.push_back(fmt::format("write 0x206c 0x{:x}", descriptor2));
    lines.push_back(fmt::format("write 0x2068 0x{:x}", control2));
    lines.push_back(fmt::format("read 0x2068 = 0x{:x}", control2 & ~0x100u));
    return lines;
}

TEST_F(LoaderTest, InstallMatchesTheWorkedValues) {
    sim.set_autoloader_busy_time(0us);  // each wait reads once
    // Each row holds the bootloader bytes, the tile count, the image words (bytes / 4), then the
    // descriptor and control words of both transfers. The rows differ in image length and in tile
    // count, 64 against 2048.
    for (const auto& [bytes, tiles, words, d1, c1, d2, c2] :
         std::vector<std::tuple<std::size_t, std::uint64_t, std::size_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                std::uint32_t>>{
             {1024, 64, 256, 0x2000400, 0x10013f, 0x209c001, 0x7f3f},
             {4096, 2048, 1024, 0x2001000, 0x10013f, 0x209c004, 0xfff3f},
         }) {
        SCOPED_TRACE(bytes);
        sim.clear_events();
        // Captured at debug level; the install writes exactly one record.
        varnel::testing::LogCapture log("debug");
        auto loader = Loader::create(*device, varnel::testing::bootloader_elf(bytes));
        ASSERT_EQ(outcome(loader), "ok");
        ASSERT_EQ(outcome(loader->install_bootloader(tiles)), "ok");
        EXPECT_EQ(sim.trace(), install_traffic(loader->bootloader(), d1, c1, d2, c2));
        EXPECT_EQ(sim.trace({SimEvent::Kind::Read}).size(), words / 32 + 2);  // image length / 128, and the waits
        EXPECT_EQ(log.lines(), (std::vector<std::string>{fmt::format(
                                   "DEBUG installing secondary bootloader tile_count={} bootloader_bytes={}", tiles,
                                   bytes)}));
        // After the install the model is in the Bootloader stage, which the later hand-overs
        // depend on.
        EXPECT_EQ(sim.stage(), varnel::testing::SimStage::Bootloader);
    }
    EXPECT_TRUE(sim.faults().empty());
}

TEST_F(LoaderTest, InstallWaitsForEachTransfer) {
    // The two transfers stay busy 1 ms and 3 ms. With 100 µs sleeps between polls that makes at
    // least 10 + 30 = 40 sleeps.
    sim.behaviour().autoloader_busy = {1ms, 3ms};
    auto loader = Loader::create(*device, varnel::testing::bootloader_elf());
    ASSERT_EQ(outcome(loader->install_bootloader(64)), "ok");
    const auto sleeps = sim.trace({SimEvent::Kind::Sleep});
    EXPECT_GE(sleeps.size(), 40u);
    EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](const std::string& line) { return line == "sleep 100us"; }));
    EXPECT_TRUE(sim.faults().empty());
}

// --- Framing and the exchange buffers ----------------------------------------

TEST(FrameTile, FramesCarry992BytesBetweenHeaderAndTrailer) {
    // An empty image is refused rather than framed into zero frames.
    EXPECT_EQ(outcome(frame_tile(3, {})), "invalid device data: cannot frame empty tile image");

    const Bytes exact = varnel::testing::noise(992, 4);
    // 992 bytes fill one frame exactly. The frame is a 16-byte header (frame index 0, tile 3,
    // 0x08000000, 0), then the payload at 16, then 16 trailer bytes.
    const Bytes one = frame_tile(3, exact).value();
    ASSERT_EQ(one.size(), 1024u);
    EXPECT_EQ(ipu::bytes::load_u32(one, 0), 0u);
    EXPECT_EQ(ipu::bytes::load_u32(one, 4), 3u);
    EXPECT_EQ(ipu::bytes::load_u32(one, 8), 0x08000000u);
    EXPECT_EQ(ipu::bytes::load_u32(one, 12), 0u);
    EXPECT_TRUE(std::equal(exact.begin(), exact.end(), one.begin() + 16));

    Bytes longer = exact;
    longer.push_back(std::byte{0x77});
    // 993 bytes need two frames. 0x08000000 at header byte 8 appears only in the last frame, so
    // frame 0 carries 0 there.
    const Bytes two = frame_tile(9, longer).value();
    ASSERT_EQ(two.size(), 2048u);
    EXPECT_EQ(ipu::bytes::load_u32(two, 8), 0u);
    EXPECT_EQ(ipu::bytes::load_u32(two, 1024), 1u);
    EXPECT_EQ(ipu::bytes::load_u32(two, 1028), 9u);
    EXPECT_EQ(ipu::bytes::load_u32(two, 1032), 0x08000000u);
    EXPECT_EQ(two[1024 + 16], std::byte{0x77});
    // The last frame's payload after its single carried byte is zeros, from 1024+17 up to the
    // trailer at 2048-16.
    EXPECT_TRUE(std::all_of(two.begin() + 1024 + 17, two.begin() + 2048 - 16, [](std::byte b) { return b == std::byte{0}; }));
    // In both frames, bytes 1008 to 1023 of the frame are the 0xff trailer.
    for (std::size_t frame : {0, 1}) {
        EXPECT_TRUE(std::all_of(two.begin() + 1024 * frame + 1008, two.begin() + 1024 * frame + 1024,
                                [](std::byte b) { return b == std::byte{0xff}; }));
    }

    // A 1-byte image padded to 16692 bytes: 17 frames, the last with 820
    // image bytes, zeros from 836 to 1007 and 0xFF after.
    Bytes padded(16692);
    padded[0] = std::byte{1};
    const Bytes seventeen = frame_tile(5, padded).value();
    ASSERT_EQ(seventeen.size(), 17u * 1024);
    const std::size_t last = 16 * 1024;
    EXPECT_EQ(ipu::bytes::load_u32(seventeen, last), 16u);
    EXPECT_EQ(ipu::bytes::load_u32(seventeen, last + 8), 0x08000000u);
    // framed_length gives the framed size from the image length alone, matching the 17 frames
    // frame_tile produced.
    EXPECT_EQ(framed_length(16692), 17u * 1024);
    EXPECT_EQ(16692 - 16 * 992, 820);
    // The last frame's payload starts at 16 and carries 820 image bytes, so image bytes end at
    // 836; 836 to 1007 are zero padding.
    EXPECT_TRUE(std::all_of(seventeen.begin() + last + 836, seventeen.begin() + last + 1008,
                            [](std::byte b) { return b == std::byte{0}; }));
}

TEST(ExchangeBuffers, AddressesAndControlWords) {
    // Indices 0 to 7 step by 0x400 from 0x5404 and indices 8 to 15 step by 0x400 from 0x1b804; the
    // two runs are not contiguous.
    const std::vector<std::uint32_t> addresses{0x5404,  0x5804,  0x5c04,  0x6004,  0x6404,  0x6804,  0x6c04,  0x7004,
                                               0x1b804, 0x1bc04, 0x1c004, 0x1c404, 0x1c804, 0x1cc04, 0x1d004, 0x1d404};
    for (std::uint32_t index = 0; index < 16; ++index) EXPECT_EQ(xb::address(index), addresses[index]) << index;
    // control(0) and control(1) are the operational values of buffers 0 to 7 and 8 to 15;
    // control(63) is the parking value the guard writes.
    EXPECT_EQ(xb::control(0), 0x2u);
    EXPECT_EQ(xb::control(1), 0x20820au);
    EXPECT_EQ(xb::control(63), 0x7fffffau);
    EXPECT_EQ(xb::control(64 + 1), 0x20820au);  // only the low six bits count
}

TEST_F(LoaderTest, GuardParksRestoresAndRestoresAgainWhenDropped) {
    {
        // Creating the guard saves register 0x2000, parks all sixteen buffers at 0x7fffffa and
        // writes 0xd to 0x2000.
        auto guard = ExchangeBufferGuard::create(*device);
        ASSERT_EQ(outcome(guard), "ok");
        EXPECT_EQ(guard->saved_ccsr(), kSavedCcsr);
        for (std::uint32_t index = 0; index < 16; ++index) EXPECT_EQ(sim.register_value(xb::address(index)), 0x7fffffau);
        EXPECT_EQ(sim.register_value(0x2000), 0xdu);
        // restore_primary restores buffers 0 to 7 only. 0x7004 (index 7) returns to 0x2, while
        // 0x1b804 (index 8) stays parked.
        ASSERT_EQ(outcome(guard->restore_primary()), "ok");
        EXPECT_EQ(sim.register_value(0x7004), 0x2u);
        EXPECT_EQ(sim.register_value(0x1b804), 0x7fffffau);
        // Clearing here leaves the trace after the scope holding only what the guard's destruction
        // wrote.
        sim.clear_events();
    }
    // The drop restores all sixteen buffers and the saved word, even though buffers 0 to 7 were
    // already restored.
    EXPECT_EQ(sim.trace(), restore_traffic());
}

// --- Whole loads --------------------------------------------------------------

// The whole traffic of a 64-tile load, with a device that answers at once,
// and where its records fall in it.
TEST_F(LoaderTest, WholeTrafficOf64Tiles) {
    // Zero busy, batch and sync times make every wait succeed on its first reads, so the traffic
    // is fixed and can be listed exactly.
    sim.set_autoloader_busy_time(0us);
    sim.behaviour().batch_time = 0us;
    sim.behaviour().sync_time = 0us;
    const Application application = varnel::testing::loadable_application();
    sim.know_application(application);
    auto loader = Loader::create(*device, varnel::testing::bootloader_elf());
    ASSERT_TRUE(loader.ok());
    // Cleared after Loader::create, which touches no register, so only the load's own traffic
    // remains.
    sim.clear_events();
    std::optional<std::size_t> loading, loaded;
    {
        RecordsAgainstTraffic records(sim);
        ASSERT_EQ(outcome(loader->load(application, 0)), "ok");
        loading = records.calls_before("loading application");
        loaded = records.calls_before("application loaded and initial synchronization completed");
    }

    std::vector<std::string> expected =
        install_traffic(loader->bootloader(), 0x2000400, 0x10013f, 0x209c001, 0x7f3f);
    auto add = [&](std::vector<std::string> lines) { expected.insert(expected.end(), lines.begin(), lines.end()); };
    // After the install comes a write to 0x3044, then the anonymous transport is mapped with
    // MAP_POPULATE and attached as buffer 0. Last, the control-status word is read so it can be
    // saved before parking.
    add({"write 0x3044 0x800",
         fmt::format("map anonymous length=42213376 prot=0x3 flags=0x{:x}", MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE),
         "ioctl 0xc008ed0b attach index=0 size=42213376", "read 0x2000 = 0x40f"});
    for (std::uint32_t index = 0; index < 16; ++index) add({fmt::format("write 0x{:x} 0x7fffffa", xb::address(index))});
    // 0xd is written to 0x2000 and read back before the primary buffers 0 to 7 get 0x2.
    add({"write 0x2000 0xd", "read 0x2000 = 0xd"});
    for (std::uint32_t index = 0; index < 8; ++index) add({fmt::format("write 0x{:x} 0x2", xb::address(index))});
    // One mark round: 1 is written to GS1 (0x302c), and two reads already find 0.
    const std::vector<std::string> mark_round{"write 0x302c 0x1", "read 0x302c = 0x0", "read 0x302c = 0x0"};
    add({"fence"});
    add(mark_round);                              // batch 0
    add({"fence", "read 0x302c = 0x0"});          // the sentinel fill, then the wait before it
    add(mark_round);                              // the execute sentinel
    add(mark_round);                              // the initial synchronization: 64 / 64 = 1
    add(restore_traffic());                       // restore_all
    // The position right after restore_all's traffic, where the closing info record must fall.
    const std::size_t restored = expected.size();
    add(restore_traffic());                       // the guard's drop
    // Detach of buffer 0 comes before the unmap, and both come last of all.
    add({"ioctl 0xc008ed0c value=0", "unmap anonymous length=42213376"});
    EXPECT_EQ(sim.trace(), expected);
    // "loading application" before the first register write; the closing
    // record once restore_all has run, before the guard and the transport
    // are released.
    EXPECT_EQ(loading, 0u);
    EXPECT_EQ(loaded, restored);
    EXPECT_TRUE(sim.faults().empty());
    EXPECT_TRUE(sim.violations().empty());
    expect_tiles_hold_their_images(sim, application);
}

TEST_F(LoaderTest, SixtyFourTilesLoadInOneBatchWithTheirRecords) {
    // Tile 5 has 1 byte and every other tile has 300 + 991·tile. That is 300 bytes for slot 0 and
    // 62733 for slot 63, so small images pad to 17 frames while slot 63 takes (62733 + 991) / 992
    // = 64.
    const Application application = varnel::testing::loadable_application(
        {.count = 64, .image_bytes = [](std::size_t tile) { return tile == 5 ? 1 : 300 + 991 * tile; }});
    varnel::testing::LogCapture log("debug");
    ASSERT_EQ(outcome(load(application)), "ok");
    expect_tiles_hold_their_images(sim, application);

    // Slot 0 at 4096, each next slot right after the previous one's frames;
    // short images padded to 16692 bytes (17 frames).
    ASSERT_EQ(sim.batches().size(), 1u);
    // The offset grows by 1024 bytes per frame; after the loop it equals the transport_bytes the
    // debug record must show.
    std::uint32_t offset = 4096;
    for (std::size_t slot = 0; slot < 64; ++slot) {
        const auto& taken = sim.batches()[0][slot];
        EXPECT_EQ(taken.offset, offset);
        EXPECT_EQ(taken.tile, slot);
        const std::size_t image = slot == 5 ? 1 : 300 + 991 * slot;
        EXPECT_EQ(taken.frames, (std::max<std::size_t>(image, 16692) + 991) / 992) << slot;
        offset += 1024 * taken.frames;
    }
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO loading application tile_count=64 final_mark=0",
                               "DEBUG installing secondary bootloader tile_count=64 bootloader_bytes=1024",
                               fmt::format("DEBUG submitting application tile batch batch=0 first_tile=0 "
                                           "transport_bytes={}",
                                           offset),
                               "INFO application loaded and initial synchronization completed tile_count=64",
                           }));
    // The device polls were answered after a while: the host slept between reads.
    const auto sleeps = sim.trace({SimEvent::Kind::Sleep});
    EXPECT_FALSE(sleeps.empty());
    EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](const std::string& line) { return line == "sleep 100us"; }));
    EXPECT_TRUE(sim.violations().empty());
    EXPECT_TRUE(sim.faults().empty());
    expect_registers_restored(sim);
    expect_transport_released_in_order(sim);
}

// The largest loads, with small images: 1472 tiles numbered out of order,
// and the most tiles a load takes.
TEST_F(LoaderTest, LargeLoadsLeaveEveryTileWithItsImage) {
    // 1472 is 23 batches and 2048 is 32. (tile·7 + 3) % count is a permutation in both cases,
    // since 7 shares no factor with either count. Every physical tile is therefore loaded once,
    // out of package order.
    for (const std::size_t count : {1472u, 2048u}) {
        SCOPED_TRACE(count);
        varnel::testing::SimDevice big;
        // Register accesses cost no simulated time on this model.
        big.set_access_time(0us);
        const Application application = varnel::testing::loadable_application(
            {.count = count,
             .image_bytes = [](std::size_t tile) { return 64 + (tile * 37) % 2000; },
             .physical = [count](std::size_t tile) { return static_cast<std::uint32_t>((tile * 7 + 3) % count); }});
        ASSERT_EQ(outcome(load_on(big, application)), "ok");
        EXPECT_EQ(big.batches().size(), count / 64);
        EXPECT_TRUE(big.faults().empty());
        EXPECT_TRUE(big.violations().empty());
        ASSERT_EQ(big.loaded_tiles().size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t physical = application.tiles[i].physical_tile;
            ASSERT_EQ(big.loaded_tiles()[i], physical);
            const Bytes image = application.tile_image(physical).value();
            // Only the image bytes are compared here; padding and the bootloader head are checked
            // by expect_tiles_hold_their_images in the smaller tests.
            const auto memory = big.tile_memory(physical, 0x4c010, image.size());
            ASSERT_TRUE(std::equal(image.begin(), image.end(), memory.begin())) << physical;
        }
    }
}

// Tiles of one segment are framed from their blob, the others from their
// rebuilt image; the device sees the same bytes either way.
TEST_F(LoaderTest, TilesOfSeveralSegmentsLoadAsTheirRebuiltImages) {
    Application application = varnel::testing::loadable_application({.count = 64});
    const std::size_t blob = application.add_blob(varnel::testing::noise(40000, 77));
    // Every third tile (0, 3, …, 63) is rewritten, and tile % 4 then picks one of four layouts;
    // all four occur among these tiles.
    for (std::size_t tile = 0; tile < 64; tile += 3) {
        auto& segments = application.tiles[tile].segments;
        switch (tile % 4) {
            case 0:  // zeros past the file bytes
                segments[0] = {.address = 0x4c010, .memory_size = 30000, .blob = blob, .blob_offset = 9,
                               .file_size = 20000};
                break;
            case 1:  // a gap, then a second segment listed first
                segments.insert(segments.begin(), {.address = 0x50000, .memory_size = 5000, .blob = blob,
                                                   .blob_offset = 100, .file_size = 5000});
                break;
            case 2:  // an empty segment beside a segment from the middle of a blob
                // Offset 39993 plus 7 bytes ends exactly at the end of the 40000-byte blob.
                segments[0] = {.address = 0x4c010, .memory_size = 7, .blob = blob, .blob_offset = 39993,
                               .file_size = 7};
                // A zero-size segment at 0x60000 adds no bytes to the image.
                segments.push_back({.address = 0x60000, .memory_size = 0, .blob = blob});
                break;
            default:  // memory without file bytes
                segments[0] = {.address = 0x4c010, .memory_size = 17000, .blob = blob, .file_size = 0};
                break;
        }
    }
    ASSERT_EQ(outcome(load(application)), "ok");
    expect_tiles_hold_their_images(sim, application);
    EXPECT_TRUE(sim.faults().empty());
}

// The cheaper framing hands the bootloader exactly the bytes of the literal
// steps, over the whole buffer: each batch (ending short of the one before,
// so that stale frames would show) and the all-0xFF sentinel.
TEST(LoaderHandOver, EveryHandOverIsWhatTheLiteralStepsGive) {
    // The package is validated first, so a failing load points at the loader, not at the package.
    const Application application = mixed_application();
    ASSERT_TRUE(application.validate().ok());
    varnel::testing::SimDevice sim;
    sim.set_access_time(0us);
    sim.behaviour().unloaded_memory = std::byte{0xa5};
    sim.know_application(application);
    std::size_t handovers = 0;
    std::vector<std::string> differences;
    HandOverSpy spy(sim, [&](std::span<const std::byte> seen) {
        const std::size_t handover = handovers++;
        // Hand-overs 0 to 2 are the three batches, checked against literal_batch. The fourth is
        // the sentinel: the whole transport set to 0xff.
        const Bytes wanted = handover < 3 ? literal_batch(application, handover)
                                          : Bytes(loader::kTransportSize, std::byte{0xff});
        // A size difference is reported on its own, because the byte comparison would otherwise
        // run past the end of the shorter buffer.
        if (seen.size() != wanted.size()) {
            differences.push_back(fmt::format("hand-over {}: {} bytes attached", handover, seen.size()));
            return;
        }
        // Only the first differing byte is recorded per hand-over.
        const auto first = std::mismatch(seen.begin(), seen.end(), wanted.begin()).first;
        if (first != seen.end()) {
            differences.push_back(fmt::format("hand-over {}: first difference at byte {}", handover, first - seen.begin()));
        }
    });
    auto device = Device::open(spy, "/dev/ipu0");
    ASSERT_EQ(outcome(device), "ok");
    auto loader = Loader::create(*device, varnel::testing::bootloader_elf());
    ASSERT_EQ(outcome(loader->load(application, 0)), "ok");
    EXPECT_EQ(handovers, 4u);  // three batches and the sentinel
    EXPECT_EQ(differences, std::vector<std::string>{});
    EXPECT_TRUE(sim.faults().empty());
    EXPECT_TRUE(sim.violations().empty());
    expect_tiles_hold_their_images(sim, application);
}

// Every tile's image is recorded as rebuilt, in package order and under the
// package's name, also when it is framed straight from its blob.
TEST_F(LoaderTest, EveryTileImageIsRecordedAsRebuilt) {
    const Application application = mixed_application();
    std::vector<std::string> expected;
    // One trace record per tile, in package order, carrying the size tile_image reports.
    for (const auto& tile : application.tiles) {
        expected.push_back(fmt::format("TRACE reconstructing tile image physical_tile={} load_base=0x4c010 image_bytes={}",
                                       tile.physical_tile, application.tile_image(tile.physical_tile)->size()));
    }
    varnel::testing::LogCapture log("ipu_package=trace");
    ASSERT_EQ(outcome(load(application)), "ok");
    EXPECT_EQ(log.lines(), expected);
}

// A batch whose frames end exactly at the end of the transport is handed
// over; one frame more is refused before the hand-over.
TEST_F(LoaderTest, BatchMayFillTheTransportExactly) {
    // 63 whole windows of 645 frames each, and a last tile of 585 frames:
    // 4096 bytes of descriptors and 41220 frames fill 0x2842000 bytes.
    constexpr std::uint32_t kWindow = 0xe8000 - 0x4c010;
    static_assert((kWindow + 991) / 992 == 645 && 4096 + (63 * 645 + 585) * 1024 == 0x2842000);
    // One byte more on the last tile needs a 586th frame, 1024 bytes past the end of the
    // transport.
    for (const auto& [last, result] : std::vector<std::pair<std::uint32_t, std::string>>{
             {585 * 992, "ok"}, {585 * 992 + 1, "invalid device data: tile batch exceeds transport"}}) {
        SCOPED_TRACE(last);
        varnel::testing::SimDevice fresh;
        fresh.set_access_time(0us);
        Application application = varnel::testing::loadable_application();
        // One window-sized blob supplies every tile, each reading from offset 0.
        const std::size_t blob = application.add_blob(varnel::testing::noise(kWindow, 5));
        for (std::size_t tile = 0; tile < 64; ++tile) {
            const std::uint32_t bytes = tile == 63 ? last : kWindow;
            application.tiles[tile].segments[0] = {.address = 0x4c010, .memory_size = bytes, .blob = blob,
                                                   .file_size = bytes};
        }
        EXPECT_EQ(outcome(load_on(fresh, application)), result);
        // No batch on refusal shows the transport limit is checked by the host, before any
        // hand-over.
        EXPECT_EQ(fresh.batches().size(), result == "ok" ? 1u : 0u);
        EXPECT_TRUE(fresh.faults().empty());
        EXPECT_TRUE(fresh.violations().empty());
    }
}

TEST_F(LoaderTest, ClosingMarkIsTheFinalMarkOrTheBatchCount) {
    // With final mark 0, the closing mark is the batch count, 128 / 64 = 2; a non-zero final mark
    // is written as given. sync_mark makes the model clear only that mark.
    for (const auto& [mark, expected] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 2}, {7, 7}}) {
        SCOPED_TRACE(mark);
        varnel::testing::SimDevice fresh;
        fresh.behaviour().sync_mark = expected;
        ASSERT_EQ(outcome(load_on(fresh, varnel::testing::loadable_application({.count = 128}), mark)), "ok");
        const auto writes = fresh.trace({SimEvent::Kind::Write});
        // Searched from the end, so the match is the last GS1 write, the closing mark, not a
        // batch's 1.
        const auto last_mark = std::find_if(writes.rbegin(), writes.rend(), [](const std::string& line) {
            return line.starts_with("write 0x302c ");
        });
        EXPECT_EQ(*last_mark, fmt::format("write 0x302c 0x{:x}", expected));
        EXPECT_TRUE(fresh.faults().empty());
    }
}

// --- Refusals before the device is touched -------------------------------------

TEST_F(LoaderTest, TileCountsThatAreNotWholeBatches) {
    // 63 and 65 are not multiples of 64. 2112 is 33 whole batches, one more than the 2048 tiles
    // LargeLoads reaches, and it gets the same message.
    for (const std::size_t count : {63u, 65u, 2112u}) {
        SCOPED_TRACE(count);
        sim.clear_events();
        varnel::testing::LogCapture log("info");
        const Application application = varnel::testing::loadable_application({.count = count});
        auto loader = Loader::create(*device, varnel::testing::bootloader_elf());
        EXPECT_EQ(outcome(loader->load(application, 0)), "invalid device data: tile count is not complete loader batches");
        // The opening info record is still written: the refusal comes after it but before any
        // device traffic.
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{fmt::format("INFO loading application tile_count={} final_mark=0", count)}));
        EXPECT_TRUE(sim.events().empty());
    }
    // No tiles at all is an invalid package, refused before anything else.
    EXPECT_EQ(outcome(load(Application{})), "package error: invalid package: application has no tiles");
    EXPECT_TRUE(sim.events().empty());
}

// --- Failures part-way --------------------------------------------------------

struct FailureCase {
    // set_up may change the model's behaviour, the application, or both, before the load; error is
    // the expected outcome text.
    const char* name;
    std::function<void(varnel::testing::SimDevice&, Application&)> set_up;
    std::string error;
    bool transport_made = true;  // the transport was attached, the guard made
};

TEST_F(LoaderTest, EveryFailureLeavesRegistersRestoredAndTheTransportReleased) {
    // A nullopt busy time keeps the autoloader busy forever, so the install times out before any
    // transport exists; a failed map or attach likewise leaves no guard. The spoilt frame, the
    // stalls and the early mark all time out with GS1 still at 1. The last two mark cases time out
    // with the initial mark 2, which the model never clears.
    const std::vector<FailureCase> cases{
        {"autoloader busy on the staging transfer",
         [](auto& sim, auto&) { sim.behaviour().autoloader_busy[0] = std::nullopt; },
         "device timeout: hardware autoloader", false},
        {"autoloader busy on the copy to the tiles",
         [](auto& sim, auto&) { sim.behaviour().autoloader_busy[1] = std::nullopt; },
         "device timeout: hardware autoloader", false},
        {"transport cannot be mapped", [](auto& sim, auto&) { sim.fail_anonymous_map(ENOMEM, 1); },
         "allocate pinned host buffer: Cannot allocate memory (os error 12)", false},
        {"transport cannot be attached",
         [](auto& sim, auto&) { sim.fail_request(0xc008ed0b, InjectedFailure{-1, EBUSY}); },
         "attach host buffer: Device or resource busy (os error 16)", false},
        {"a frame rejected by the bootloader",
         [](auto& sim, auto&) { sim.behaviour().corrupt_frame = varnel::testing::SimFramePosition{1, 3, 2}; },
         "device timeout: bootloader batch 1: " + kMarkTimeout},
        {"a batch never answered", [](auto& sim, auto&) { sim.behaviour().stall_batch = 1; },
         "device timeout: bootloader batch 1: " + kMarkTimeout},
        {"the mark raised after the last batch", [](auto& sim, auto&) { sim.behaviour().raise_after_last_batch = true; },
         "device timeout: before execute sentinel: " + kMarkTimeout},
        {"the sentinel never answered", [](auto& sim, auto&) { sim.behaviour().stall_sentinel = true; },
         "device timeout: execute sentinel: " + kMarkTimeout},
        {"the initial synchronization never answered",
         [](auto& sim, auto&) { sim.behaviour().stall_initial_sync = true; },
         "device timeout: application initial sync: device timeout: HSP register 0x302c: expected 0, observed 2"},
        {"the application expects another initial mark", [](auto& sim, auto&) { sim.behaviour().sync_mark = 3; },
         "device timeout: application initial sync: device timeout: HSP register 0x302c: expected 0, observed 2"},
        {"a batch overflowing the transport",
         [](auto&, Application& application) {
             // Full-window images: the 64th tile's frames no longer fit.
             const std::size_t blob = application.add_blob(Bytes(0xe8000 - 0x4c010, std::byte{0x3c}));
             // Batch 1 is 64 full-window tiles: 4096 + 64·645·1024 = 42274816 bytes, over the
             // 42213376-byte transport. Batch 0 has already loaded, so the guard exists and must
             // be undone.
             for (std::size_t tile = 64; tile < 128; ++tile) {
                 application.tiles[tile].segments[0] = {.address = 0x4c010, .memory_size = 0xe8000 - 0x4c010,
                                                        .blob = blob, .file_size = 0xe8000 - 0x4c010};
             }
         },
         "invalid device data: tile batch exceeds transport"},
        {"a tile not at the secondary-loader address",
         [](auto&, Application& application) { application.tiles[69].segments[0].address = 0x4c000; },
         "invalid device data: tile 69 begins at Some(311296), not secondary-loader address 0x4c010"},
        {"a tile without segments",
         [](auto&, Application& application) { application.tiles[100].segments.clear(); },
         "invalid device data: tile 100 begins at None, not secondary-loader address 0x4c010"},
    };
    // Each case runs on its own SimDevice with the saved word preset, so no state carries over
    // between cases.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        varnel::testing::SimDevice fresh;
        fresh.set_register(0x2000, kSavedCcsr);
        Application application = varnel::testing::loadable_application({.count = 128});
        test.set_up(fresh, application);
        EXPECT_EQ(outcome(load_on(fresh, application)), test.error);
        EXPECT_TRUE(fresh.violations().empty());
        EXPECT_TRUE(fresh.attachments().empty());
        const auto writes = fresh.trace({SimEvent::Kind::Write});
        // Whether the guard was made is read from the trace: its parking write to buffer 0
        // (0x5404) must appear exactly when transport_made is set.
        const bool parked = std::find(writes.begin(), writes.end(), "write 0x5404 0x7fffffa") != writes.end();
        EXPECT_EQ(parked, test.transport_made);
        if (test.transport_made) {
            expect_registers_restored(fresh);
            expect_transport_released_in_order(fresh);
        } else {
            // Without a guard, register 0x2000 must still hold the value preset before the load.
            EXPECT_EQ(fresh.register_value(0x2000), kSavedCcsr);
        }
    }
}

TEST_F(LoaderTest, RejectedFrameIsRecordedAndHoldsTheMark) {
    // With the frame spoilt, the model records a fault, loads no tile and leaves GS1 at 1, which
    // is what the host's wait gives up on.
    sim.behaviour().corrupt_frame = varnel::testing::SimFramePosition{0, 7, 16};
    const Application application = varnel::testing::loadable_application();
    EXPECT_EQ(outcome(load(application)), "device timeout: bootloader batch 0: " + kMarkTimeout);
    EXPECT_EQ(sim.faults(), (std::vector<std::string>{"batch 0: slot 7 frame 16: trailer is not 0xFF"}));
    EXPECT_TRUE(sim.loaded_tiles().empty());
    EXPECT_EQ(sim.register_value(0x302c), 1u);
}

TEST_F(LoaderTest, FinalMarkAbove16BitsIsRefusedAfterTheSentinel) {
    const Application application = varnel::testing::loadable_application();
    // 0x10000 does not fit in 16 bits. The refusal comes with the model already in InitialSync,
    // and the cleanup still runs afterwards.
    EXPECT_EQ(outcome(load(application, 0x10000)), "invalid device data: HSP mark out of range");
    EXPECT_EQ(sim.stage(), varnel::testing::SimStage::InitialSync);
    expect_registers_restored(sim);
    expect_transport_released_in_order(sim);
}

TEST_F(LoaderTest, TilesBeforeABadTileAreFramedButTheBatchIsNotHandedOver) {
    Application application = varnel::testing::loadable_application();
    // Tile 5 begins at 0x4c000, not 0x4c010. The error stops the load before GS1 is raised, so the
    // model sees no batch.
    application.tiles[5].segments[0].address = 0x4c000;
    EXPECT_EQ(outcome(load(application)),
              "invalid device data: tile 5 begins at Some(311296), not secondary-loader address 0x4c010");
    const auto writes = sim.trace({SimEvent::Kind::Write});
    EXPECT_EQ(std::count(writes.begin(), writes.end(), "write 0x302c 0x1"), 0);
    EXPECT_TRUE(sim.batches().empty());
}

// A refused detach of the transport changes nothing in the load's outcome;
// the transport stays mapped, since the device may still write it.
TEST_F(LoaderTest, RefusedTransportDetachKeepsItMapped) {
    // Every detach request fails with EIO. The fixture's device stays open, so no unmap at all is
    // expected: neither the transport nor the node.
    sim.fail_request(0xc008ed0c, InjectedFailure{-1, EIO});
    varnel::testing::LogCapture log("warn");
    const Application application = varnel::testing::loadable_application();
    EXPECT_EQ(outcome(load(application)), "ok");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARN host buffer detach failed; its memory stays mapped index=0 "
                                                     "error=detach host buffer: Input/output error (os error 5)"}));
    const auto unmaps = sim.trace({SimEvent::Kind::Unmap});
    EXPECT_TRUE(unmaps.empty());
    EXPECT_TRUE(sim.violations().empty());
    expect_registers_restored(sim);

    // The same after a failed batch: the error is the batch's.
    varnel::testing::SimDevice fresh;
    fresh.fail_request(0xc008ed0c, InjectedFailure{-1, EIO});
    fresh.behaviour().stall_batch = 0;
    // load_on closes its device, so the 0x80000-byte node mapping is unmapped, while the
    // transport, never detached, stays mapped.
    EXPECT_EQ(outcome(load_on(fresh, application)), "device timeout: bootloader batch 0: " + kMarkTimeout);
    EXPECT_EQ(fresh.trace({SimEvent::Kind::Unmap}), (std::vector<std::string>{"unmap node length=0x80000"}));
    EXPECT_TRUE(fresh.violations().empty());
}

TEST_F(LoaderTest, InvalidPackageIsAPackageError) {
    Application application = varnel::testing::loadable_application();
    // Two tiles sharing physical tile 0 make the package invalid; this is caught before any
    // platform call.
    application.tiles[1].physical_tile = application.tiles[0].physical_tile;
    auto result = load(application);
    EXPECT_EQ(outcome(result), "package error: invalid package: duplicate physical tile 0");
    EXPECT_EQ(result.error().kind(), DriverError::Kind::Package);
    EXPECT_TRUE(sim.events().empty());
}

}  // namespace
