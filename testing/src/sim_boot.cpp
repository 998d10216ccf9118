// The device from reset to a running application: the hardware autoloader
// that copies the bootloader to the tiles, the bootloader that takes the
// tile images in batches through the transport attached at index 0, the
// execute sentinel, and the initial synchronization. The device reads the
// transport with its own code: descriptor slots, frames and their checks.

#include <sys/mman.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "ipu/base/bytes.hpp"
#include "sim_hardware.hpp"
#include "varnel/testing/sim_device.hpp"

namespace varnel::testing {

namespace {

#ifndef MADV_POPULATE_WRITE
// Defined only when the system headers lack it, so the madvise hint in write_slot still compiles.
constexpr int MADV_POPULATE_WRITE = 23;
#endif

using ipu::bytes::load_u32;

// The tile count of a copy to the tiles.
std::uint32_t copy_tiles(std::uint32_t control) {
    // The tile field holds the count less one, so a field of 3 copies to 4 tiles.
    return ((control >> hw::kAutoloaderTileShift) & hw::kAutoloaderTileMask) + 1;
}

}  // namespace

// --- Autoloader -------------------------------------------------------------

void SimDevice::stage_word(std::uint32_t value) {
    // Staging keeps at most one word past kAutoloaderMaxWords. That is enough for check_transfer
    // to see too many and refuse; any later words are dropped.
    if (autoloader_.staged.size() > hw::kAutoloaderMaxWords) return;  // refused at the transfer
    autoloader_.staged.push_back(value);
}

void SimDevice::autoloader_control(std::uint32_t value) {
    if ((value & hw::kAutoloaderStart) == 0) {
        // A control word without the start bit resets the staging.
        if (value == 0) autoloader_.staged.clear();
        return;
    }
    // A restart while busy is a fault but still proceeds. The new transfer number makes the
    // earlier transfer's pending finish do nothing.
    if (autoloader_.busy) fault(fmt::format("autoloader started with 0x{:x} while still busy", value));
    const std::uint64_t transfer = ++autoloader_.transfer;
    autoloader_.busy = true;
    // busy is set before the check, so a refused transfer stays busy.
    if (const auto refused = check_transfer(value)) {
        // A transfer the autoloader cannot make never ends.
        fault(*refused);
        return;
    }
    const bool staging = (value & hw::kAutoloaderStage) != 0;
    // Delays are indexed 0 for staging and 1 for the copy to the tiles. With no delay set, the
    // transfer never finishes.
    const auto busy = behaviour_.autoloader_busy[staging ? 0 : 1];
    if (!busy) return;
    after(*busy, [this, transfer, value] {
        // Only the latest transfer may finish; a timer left from an earlier start sees another
        // number and is ignored.
        if (transfer == autoloader_.transfer) finish_transfer(value);
    });
}

// Returns the reason a transfer is refused, or nothing. Staging may use the stage bit and a copy
// may use the tile-count field; any other bit beyond start and pointer is refused.
std::optional<std::string> SimDevice::check_transfer(std::uint32_t control) const {
    const bool staging = (control & hw::kAutoloaderStage) != 0;
    const std::uint32_t pointer = control & hw::kAutoloaderPointerMask;
    const std::uint32_t descriptor = registers_[hw::kAutoloaderDescriptor / 4];
    const std::uint32_t known = hw::kAutoloaderStart | hw::kAutoloaderPointerMask |
                                (staging ? hw::kAutoloaderStage : hw::kAutoloaderTileMask << hw::kAutoloaderTileShift);
    if ((control & ~known) != 0) return fmt::format("autoloader control word 0x{:x} has unknown bits", control);
    std::size_t words = 0;
    if (staging) {
        words = autoloader_.staged.size();
        if (words == 0 || words % hw::kWordsPerKib != 0 || words > hw::kAutoloaderMaxWords) {
            return fmt::format("autoloader staging of {} words, not 1 to 4 whole KiB", words);
        }
        const auto kib = static_cast<std::uint32_t>(words / hw::kWordsPerKib);
        // The staging descriptor carries the size in KiB shifted left by 10, so 2 KiB must read
        // kStageZone | 0x800.
        if (descriptor != (hw::kStageZone | kib << 10)) {
            return fmt::format("autoloader staging descriptor 0x{:x}, expected 0x{:x} for {} KiB", descriptor,
                               hw::kStageZone | kib << 10, kib);
        }
    } else {
        if (autoloader_.image.empty()) return std::string("autoloader copy to the tiles without a staged bootloader");
        // A copy sends the staged bootloader, so its size comes from the image, with the KiB count
        // unshifted in the descriptor.
        words = autoloader_.image.size() / 4;
        const auto kib = static_cast<std::uint32_t>(words / hw::kWordsPerKib);
        if (descriptor != (hw::kTileDestination | kib)) {
            return fmt::format("autoloader tile descriptor 0x{:x}, expected 0x{:x}", descriptor,
                               hw::kTileDestination | kib);
        }
    }
    // The pointer names the last word, so a transfer of n words must give (n - 1) &
    // kAutoloaderPointerMask.
    if (pointer != ((words - 1) & hw::kAutoloaderPointerMask)) {
        return fmt::format("autoloader load pointer {}, expected {}", pointer, (words - 1) & hw::kAutoloaderPointerMask);
    }
    if (staging) return std::nullopt;
    const std::uint32_t tiles = copy_tiles(control);
    // Without an application, any tile count passes.
    if (application_ && tiles != application_->tiles.size()) {
        return fmt::format("autoloader copies the bootloader to {} tiles; the application has {}", tiles,
                           application_->tiles.size());
    }
    return std::nullopt;
}

// Clears the start bit in the control register, which the host can poll to see that the transfer
// has ended.
void SimDevice::finish_transfer(std::uint32_t control) {
    autoloader_.busy = false;
    registers_[hw::kAutoloaderControl / 4] &= ~hw::kAutoloaderStart;
    if ((control & hw::kAutoloaderStage) != 0) {
        // Staging ends with the staged words copied into image, to be sent as the bootloader.
        autoloader_.image.resize(autoloader_.staged.size() * 4);
        std::memcpy(autoloader_.image.data(), autoloader_.staged.data(), autoloader_.image.size());
        return;
    }
    // The bootloader now runs on the tiles and waits for its first batch.
    boot_ = Boot{};
    boot_.tiles = copy_tiles(control);
    boot_.bootloader = autoloader_.image;
    // Application and host exchange state start afresh with each boot.
    app_ = App{};
    exchange_ = Exchange{};
    stage_ = SimStage::Bootloader;
}

// --- GS1 --------------------------------------------------------------------

std::uint32_t SimDevice::read_gs1() {
    // The value is read before any change, so the host sees 0 on this read and the restored mark
    // on the next.
    const std::uint32_t value = registers_[hw::kGs1 / 4];
    // Only the low 16 bits must be 0 for the pending mark to come back.
    if (boot_.raise_pending && (value & 0xffff) == 0) {
        // The host has seen the last batch taken; the mark comes back.
        boot_.raise_pending = false;
        registers_[hw::kGs1 / 4] = 1;
    }
    return value;
}

void SimDevice::on_gs1(std::uint32_t value) {
    switch (stage_) {
        case SimStage::Idle:
            // Without idle_answer, a mark written while idle stays in GS1.
            if (value != 0 && behaviour_.idle_answer) {
                after(*behaviour_.idle_answer, [this] { registers_[hw::kGs1 / 4] = 0; });
            }
            return;
        case SimStage::Bootloader:
            // After a refusal the bootloader is held and ignores every later mark; a 0 is never
            // taken as a mark.
            if (value == 0 || boot_.held) return;
            if (boot_.in_progress) {
                fault(fmt::format("mark {} written before the bootloader answered the previous one", value));
                return;
            }
            if (value != 1) {
                fault(fmt::format("mark {} while the bootloader waits for a batch", value));
                boot_.held = true;
                return;
            }
            // A missing fence is recorded as a violation, but the batch is still taken.
            if (!fence_since_handover_) violation("transport handed over without a memory fence since the last mark");
            fence_since_handover_ = false;
            take_batch();
            return;
        case SimStage::InitialSync: {
            if (value == 0) return;
            // The expected mark is the sync_mark override, or else the tile count divided by
            // kSlots in integer division.
            if (const std::uint32_t expected = expected_sync_mark(); value != expected) {
                fault(fmt::format("initial synchronization mark {}; the application expects {}", value, expected));
                return;
            }
            // A stalled synchronization keeps the mark in GS1 and the stage at InitialSync.
            if (behaviour_.stall_initial_sync) return;
            after(behaviour_.sync_time, [this] {
                registers_[hw::kGs1 / 4] = 0;
                stage_ = SimStage::Running;
            });
            return;
        }
        case SimStage::Running: application_mark(value); return;
    }
}

std::uint32_t SimDevice::expected_sync_mark() const {
    return behaviour_.sync_mark.value_or(boot_.tiles / static_cast<std::uint32_t>(hw::kSlots));
}

// --- Bootloader -------------------------------------------------------------

void SimDevice::take_batch() {
    const std::span<const std::byte> transport = attached_memory(hw::kTransportIndex);
    // The batch number is taken before the count is raised, for messages and for the stall_batch
    // comparison.
    const std::uint64_t batch = boot_.batches;
    auto refuse = [&](const std::string& why) {
        fault(fmt::format("batch {}: {}", batch, why));
        boot_.held = true;
    };
    if (transport.empty()) return refuse("no transport attached at index 0");
    if (transport.size() < hw::kDescriptorBytes) return refuse("the transport is smaller than its descriptor area");
    // Both words of slot 0 equal to kSentinelWord mark the execute sentinel rather than a batch.
    if (load_u32(transport, 0) == hw::kSentinelWord && load_u32(transport, 4) == hw::kSentinelWord) {
        return take_sentinel(transport);
    }
    // A batch that arrives after every tile is loaded is refused.
    if (boot_.loaded.size() >= boot_.tiles) return refuse(fmt::format("all {} tiles are loaded already", boot_.tiles));

    // The whole batch is checked before anything is written: a refused
    // batch leaves the tiles as they were.
    const std::uint64_t slots = std::min<std::uint64_t>(hw::kSlots, boot_.tiles - boot_.loaded.size());
    // Only as many slots as tiles remain are used. With fewer tiles left than kSlots, the
    // remaining slots must hold zero in both words.
    std::set<std::uint32_t> batch_tiles;
    for (std::uint64_t slot = 0; slot < hw::kSlots; ++slot) {
        if (slot >= slots) {
            if (load_u32(transport, hw::kSlotBytes * slot) != 0 || load_u32(transport, hw::kSlotBytes * slot + 4) != 0) {
                return refuse(fmt::format("slot {} is used past the batch's {} tiles", slot, slots));
            }
            continue;
        }
        if (const auto refused = check_slot(transport, slot, batch_tiles)) return refuse(*refused);
    }
    // Each taken slot records its offset, its frame count and the tile named by its first frame,
    // at offset + 4.
    std::vector<SimSlot>& taken = boot_.taken.emplace_back();
    for (std::uint64_t slot = 0; slot < slots; ++slot) {
        const std::uint32_t offset = load_u32(transport, hw::kSlotBytes * slot);
        taken.push_back(SimSlot{offset, load_u32(transport, hw::kSlotBytes * slot + 4), load_u32(transport, offset + 4)});
    }
    ++boot_.batches;
    boot_.in_progress = true;
    // A stalled batch is counted and marked in progress, but it writes nothing and never clears
    // GS1.
    if (behaviour_.stall_batch == batch) return;

    for (const SimSlot& slot : taken) write_slot(transport, slot);
    // Computed after write_slot has added this batch's tiles to loaded.
    const bool last = boot_.loaded.size() == boot_.tiles;
    after(behaviour_.batch_time, [this, last] {
        registers_[hw::kGs1 / 4] = 0;
        boot_.in_progress = false;
        // With raise_pending set, read_gs1 puts the mark back to 1 after the host has read the 0.
        if (last && behaviour_.raise_after_last_batch) boot_.raise_pending = true;
    });
}

// Checks one slot against the transport. Frames must be numbered from 0 and each must name the
// first frame's tile. The last-frame flag may appear only on the final frame, the reserved word
// must be zero and the trailer all 0xFF; then the tile itself is checked. batch_tiles collects the
// batch's tiles so a repeat within the batch is caught.
std::optional<std::string> SimDevice::check_slot(std::span<const std::byte> transport, std::uint64_t slot,
                                                 std::set<std::uint32_t>& batch_tiles) const {
    const std::uint64_t offset = load_u32(transport, hw::kSlotBytes * slot);
    const std::uint64_t frames = load_u32(transport, hw::kSlotBytes * slot + 4);
    if (frames == 0) return fmt::format("slot {} has no frames", slot);
    // Offset and frame count are widened to 64 bits before the end of the slot is computed.
    if (offset + frames * hw::kFrameBytes > transport.size()) {
        return fmt::format("slot {}: {} frames at 0x{:x} reach past the {}-byte transport", slot, frames, offset,
                           transport.size());
    }
    const std::uint32_t tile = load_u32(transport, offset + 4);
    for (std::uint64_t frame = 0; frame < frames; ++frame) {
        const std::span<const std::byte> bytes = transport.subspan(offset + frame * hw::kFrameBytes, hw::kFrameBytes);
        auto refuse = [&](const std::string& why) { return fmt::format("slot {} frame {}: {}", slot, frame, why); };
        if (const std::uint32_t number = load_u32(bytes, 0); number != frame) {
            return refuse(fmt::format("frame number {}, expected {}", number, frame));
        }
        if (const std::uint32_t frame_tile = load_u32(bytes, 4); frame_tile != tile) {
            return refuse(fmt::format("physical tile {}, expected {}", frame_tile, tile));
        }
        const std::uint32_t flags = frame + 1 == frames ? hw::kLastFrame : 0;
        if (const std::uint32_t found = load_u32(bytes, 8); found != flags) {
            return refuse(fmt::format("flags 0x{:x}, expected 0x{:x}", found, flags));
        }
        if (const std::uint32_t reserved = load_u32(bytes, 12); reserved != 0) {
            return refuse(fmt::format("reserved word 0x{:x} is not zero", reserved));
        }
        const auto trailer = bytes.subspan(hw::kFrameBytes - hw::kFrameTrailerBytes);
        // boot_.batches has not been raised yet, so it equals the number of the batch being
        // checked. corrupt_frame makes that one frame fail the trailer check.
        const bool damaged = behaviour_.corrupt_frame == SimFramePosition{boot_.batches, slot, frame};
        if (damaged || std::any_of(trailer.begin(), trailer.end(), [](std::byte b) { return b != std::byte{0xff}; })) {
            return refuse("trailer is not 0xFF");
        }
        // A frame must start inside tile memory, and what it carries past
        // the end can only be the zero padding of a tile's last frame.
        const std::uint64_t address = hw::kImageAddress + frame * hw::kFramePayloadBytes;
        // Frame f lands at kImageAddress + f * kFramePayloadBytes.
        if (address >= hw::kTileMemoryEnd) {
            return refuse(fmt::format("payload at 0x{:x} past the end of tile memory", address));
        }
        // fits is how many payload bytes still land in tile memory; every byte past that must be
        // zero.
        const std::uint64_t fits = hw::kTileMemoryEnd - address;
        const auto payload = bytes.subspan(hw::kFrameHeaderBytes, hw::kFramePayloadBytes);
        if (fits < payload.size() &&
            std::any_of(payload.begin() + static_cast<std::ptrdiff_t>(fits), payload.end(),
                        [](std::byte b) { return b != std::byte{0}; })) {
            return refuse(fmt::format("payload at 0x{:x} past the end of tile memory", address));
        }
    }
    // Tile checks follow the frame checks, so a frame error is reported before a bad tile number.
    if (tile >= hw::kTiles) return fmt::format("slot {}: physical tile {} does not exist", slot, tile);
    if (application_ && application_->tile_set.count(tile) == 0) {
        return fmt::format("slot {}: tile {} is not one of the application's tiles", slot, tile);
    }
    // A tile already loaded by an earlier batch is caught before insert runs. Otherwise insert
    // returning false means the tile repeats within this batch.
    if (boot_.loaded_set.count(tile) != 0 || !batch_tiles.insert(tile).second) {
        return fmt::format("slot {}: tile {} loaded twice", slot, tile);
    }
    return std::nullopt;
}

void SimDevice::write_slot(std::span<const std::byte> transport, const SimSlot& slot) {
    std::byte* memory = tile(static_cast<std::uint16_t>(slot.tile)).memory.data_;
    // unloaded_memory fills the whole tile memory first, so tests can see which bytes the image
    // did not cover.
    if (behaviour_.unloaded_memory) {
        std::memset(memory, std::to_integer<int>(*behaviour_.unloaded_memory), hw::kTileMemoryBytes);
    } else {
        // The pages about to be written, faulted in with one call rather
        // than one fault each (the biggest cost of a full load); only a hint.
        const std::uint64_t end = std::min<std::uint64_t>(hw::kTileMemoryEnd,
                                                          hw::kImageAddress + slot.frames * hw::kFramePayloadBytes);
        ::madvise(memory, end - hw::kTileMemoryBase, MADV_POPULATE_WRITE);
    }
    // The autoloader's copy of the bootloader, then the image over it.
    std::memcpy(memory + (hw::kBootloaderAddress - hw::kTileMemoryBase), boot_.bootloader.data(),
                boot_.bootloader.size());
    // Frames land back to back from kImageAddress. The last one is cut at the end of tile memory,
    // where check_slot has already required zeros.
    for (std::uint64_t frame = 0; frame < slot.frames; ++frame) {
        const std::uint64_t address = hw::kImageAddress + frame * hw::kFramePayloadBytes;
        const std::uint64_t length = std::min<std::uint64_t>(hw::kFramePayloadBytes, hw::kTileMemoryEnd - address);
        std::memcpy(memory + (address - hw::kTileMemoryBase),
                    transport.data() + slot.offset + frame * hw::kFrameBytes + hw::kFrameHeaderBytes, length);
    }
    // loaded keeps the load order, and loaded_set serves the lookups in check_slot.
    boot_.loaded.push_back(slot.tile);
    boot_.loaded_set.insert(slot.tile);
}

// Accepts the sentinel only when every slot holds kSentinelWord in both words and every tile is
// loaded. After sync_time, GS1 clears and the device moves to InitialSync; stall_sentinel leaves
// GS1 set.
void SimDevice::take_sentinel(std::span<const std::byte> transport) {
    auto refuse = [&](const std::string& why) {
        fault(fmt::format("execute sentinel: {}", why));
        boot_.held = true;
    };
    for (std::uint64_t slot = 0; slot < hw::kSlots; ++slot) {
        if (load_u32(transport, hw::kSlotBytes * slot) != hw::kSentinelWord ||
            load_u32(transport, hw::kSlotBytes * slot + 4) != hw::kSentinelWord) {
            return refuse(fmt::format("slot {} is not all 0xFF", slot));
        }
    }
    if (boot_.loaded.size() != boot_.tiles) {
        return refuse(fmt::format("{} of {} tiles loaded", boot_.loaded.size(), boot_.tiles));
    }
    boot_.in_progress = true;
    if (behaviour_.stall_sentinel) return;
    after(behaviour_.sync_time, [this] {
        registers_[hw::kGs1 / 4] = 0;
        boot_.in_progress = false;
        stage_ = SimStage::InitialSync;
    });
}

}  // namespace varnel::testing
