// The application loader: the bootloader install through the hardware
// autoloader, the framed tile batches in the transport buffer, the execute
// sentinel and the initial synchronization, and the exchange-buffer guard.

#include "ipu/driver/loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "ipu/base/bytes.hpp"
#include "ipu/base/log.hpp"
#include "ipu/driver/host_buffer.hpp"
#include "ipu/elf/object.hpp"

namespace ipu::driver {

namespace {

using namespace std::chrono_literals;
using namespace loader;

constexpr std::uint32_t kLoadSegment = 1;  // PT_LOAD
constexpr auto kAutoloaderLimit = 2s;
constexpr auto kMarkLimit = 10s;

// Autoloader words: the zone of the staged image, the destination of the
// copy to the tiles, and the control bits of the two transfers.
constexpr std::uint32_t kAutoloaderZone = 0x2000000;
constexpr std::uint32_t kAutoloaderDestination = 0x209c000;
constexpr std::uint32_t kStageTransfer = 0x100100;
constexpr std::uint32_t kTileTransfer = 0x100;
// The status is read back after every 32 image words.
constexpr std::size_t kWordsPerStatusRead = 32;

constexpr std::uint32_t kLoadingCcsrBits = 0x402;  // bits 1 and 10, cleared while loading
constexpr std::uint8_t kSentinelByte = 0xFF;

// The control word exchange buffer `index` holds outside a load: the
// primary buffers 0 to 7 hold value 0, the others value 1.
constexpr std::uint32_t operational_control(std::uint32_t index) { return xb::control(index / 8); }

// Frames `image` into `out`, a whole number of frames at least as long as
// framed_length(image.size()); the payload past the image's end is zero, as
// if the image had been padded with zeros to fill `out`. Every byte of `out`
// is written.
void frame_into(std::span<std::byte> out, std::uint32_t physical_tile, std::span<const std::byte> image) {
    const std::uint64_t frames = out.size() / kFrameSize;
    for (std::uint64_t frame = 0; frame < frames; ++frame) {
        std::byte* at = out.data() + frame * kFrameSize;
        const std::span<std::byte> header(at, kFrameHeader);
        bytes::store_u32(header, 0, static_cast<std::uint32_t>(frame));
        bytes::store_u32(header, 4, physical_tile);
        bytes::store_u32(header, 8, frame + 1 == frames ? kLastFrameFlag : 0);
        bytes::store_u32(header, 12, 0);

        const std::uint64_t first = frame * kFramePayload;
        const std::uint64_t copied = first < image.size() ? std::min(kFramePayload, image.size() - first) : 0;
        if (copied != 0) std::memcpy(at + kFrameHeader, image.data() + first, copied);
        std::memset(at + kFrameHeader + copied, 0, kFramePayload - copied);
        std::memset(at + kFrameHeader + kFramePayload, int{kSentinelByte}, kFrameSize - kFrameHeader - kFramePayload);
    }
}

// Where the tile's image begins: its lowest segment address, none without
// segments.
std::optional<std::uint32_t> lowest_address(const package::TileImage& tile) {
    if (tile.segments.empty()) return std::nullopt;
    return std::min_element(tile.segments.begin(), tile.segments.end(), [](const auto& a, const auto& b) {
               return a.address < b.address;
           })->address;
}

// The image of a tile whose one segment holds all of it, file bytes only:
// exactly the bytes a rebuild would copy out of the blob, without the copy.
// Validation has put the segment's bytes inside its blob.
std::optional<std::span<const std::byte>> whole_segment(const package::Application& application,
                                                        const package::TileImage& tile) {
    if (tile.segments.size() != 1) return std::nullopt;
    const package::Segment& segment = tile.segments.front();
    if (segment.file_size != segment.memory_size) return std::nullopt;
    return std::span<const std::byte>(application.blobs[segment.blob].bytes).subspan(segment.blob_offset,
                                                                                      segment.file_size);
}

// A failed wait, with what was being waited for in front of its message.
DriverResult<void> wait_with_context(Device& device, const std::string& context) {
    auto waited = device.wait_mark(reg::kHostSyncMark, 0, kMarkLimit);
    if (waited.ok()) return {};
    return fail(DriverError::timeout(fmt::format("{}: {}", context, waited.error().display())));
}

}  // namespace

DriverResult<std::vector<std::byte>> frame_tile(std::uint32_t physical_tile, std::span<const std::byte> image) {
    if (image.empty()) return fail(DriverError::invalid("cannot frame empty tile image"));
    std::vector<std::byte> framed(framed_length(image.size()));
    frame_into(framed, physical_tile, image);
    return framed;
}

// --- Exchange-buffer guard --------------------------------------------------

DriverResult<ExchangeBufferGuard> ExchangeBufferGuard::create(Device& device) {
    const std::uint32_t saved = IPU_TRY(device.read_config(reg::kControlStatus));
    // A failure part-way leaves what is parked parked: no guard exists yet
    // to put it back.
    for (std::uint32_t index = 0; index < xb::kBuffers; ++index) {
        IPU_TRY(device.write_config(xb::address(index), xb::kParked));
    }
    IPU_TRY(device.write_config(reg::kControlStatus, saved & ~kLoadingCcsrBits));
    IPU_TRY(device.read_config(reg::kControlStatus));
    return ExchangeBufferGuard(device, saved);
}

ExchangeBufferGuard::ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)), saved_ccsr_(other.saved_ccsr_) {}

ExchangeBufferGuard::~ExchangeBufferGuard() {
    if (device_ != nullptr) (void)restore_all();
}

DriverResult<void> ExchangeBufferGuard::restore(std::uint32_t buffers) {
    for (std::uint32_t index = 0; index < buffers; ++index) {
        IPU_TRY(device_->write_config(xb::address(index), operational_control(index)));
    }
    return {};
}

DriverResult<void> ExchangeBufferGuard::restore_primary() { return restore(8); }

DriverResult<void> ExchangeBufferGuard::restore_all() {
    IPU_TRY(restore(xb::kBuffers));
    IPU_TRY(device_->write_config(reg::kControlStatus, saved_ccsr_));
    IPU_TRY(device_->read_config(reg::kControlStatus));
    return {};
}

// --- Bootloader -------------------------------------------------------------

DriverResult<Loader> Loader::create(Device& device, std::span<const std::byte> bootloader_file) {
    const elf::ObjectFile object = IPU_TRY(elf::ObjectFile::parse(bootloader_file));
    std::optional<std::vector<std::byte>> taken;
    for (const auto& segment : object.segments()) {
        if (segment.type != kLoadSegment || segment.virtual_address != kBootloaderAddress ||
            segment.memory_size == 0) {
            continue;
        }
        if (taken) return fail(DriverError::invalid("multiple bootloader load segments"));
        const auto data = IPU_TRY(object.segment_data(segment));
        taken.emplace(data.begin(), data.end());
    }
    if (!taken) return fail(DriverError::invalid("missing bootloader segment"));
    // A segment of memory but no file bytes would give an image without a
    // last word for the autoloader's load pointer.
    if (taken->empty()) return fail(DriverError::invalid("empty bootloader segment"));
    if (taken->size() > kBootloaderMaxBytes) return fail(DriverError::invalid("bootloader exceeds descriptor area"));
    taken->resize((taken->size() + 1023) / 1024 * 1024);
    return Loader(device, std::move(*taken));
}

DriverResult<void> Loader::install_bootloader(std::uint64_t tile_count) {
    IPU_DEBUG("installing secondary bootloader", log::number("tile_count", tile_count),
              log::number("bootloader_bytes", bootloader_.size()));
    IPU_TRY(device_->write_config(reg::kAutoloader, 0));
    const std::size_t words = bootloader_.size() / 4;
    for (std::size_t word = 0; word < words; ++word) {
        IPU_TRY(device_->write_config(reg::kAutoloaderData, bytes::load_u32(bootloader_, 4 * word)));
        if (word % kWordsPerStatusRead == kWordsPerStatusRead - 1) IPU_TRY(device_->read_config(reg::kAutoloader));
    }
    const auto kib = static_cast<std::uint32_t>(bootloader_.size() / 1024);
    const auto load_pointer = static_cast<std::uint32_t>(words - 1) & 63;
    IPU_TRY(device_->write_config(reg::kAutoloaderDescriptor, kAutoloaderZone | kib << 10));
    IPU_TRY(device_->write_config(reg::kAutoloader, kStageTransfer | load_pointer));
    IPU_TRY(device_->wait_autoloader(kAutoloaderLimit));
    IPU_TRY(device_->write_config(reg::kAutoloaderDescriptor, kAutoloaderDestination | kib));
    const auto last_tile = static_cast<std::uint32_t>(tile_count - 1);
    IPU_TRY(device_->write_config(reg::kAutoloader, last_tile << 9 | kTileTransfer | load_pointer));
    return device_->wait_autoloader(kAutoloaderLimit);
}

// --- Application ------------------------------------------------------------

DriverResult<void> Loader::load(const package::Application& application, std::uint32_t final_mark) {
    IPU_TRY(application.validate());
    const std::uint64_t tile_count = application.tiles.size();
    IPU_INFO("loading application", log::number("tile_count", tile_count), log::number("final_mark", final_mark));
    if (tile_count == 0 || tile_count % kBatchTiles != 0 || tile_count > kMaxTiles) {
        return fail(DriverError::invalid("tile count is not complete loader batches"));
    }
    IPU_TRY(install_bootloader(tile_count));
    IPU_TRY(device_->write_config(reg::kHostNotice, reg::kHostNoticeValue));

    // Released in reverse: the guard (restoring once more), the attachment
    // (detaching index 0), the buffer.
    HostBuffer transport = IPU_TRY(HostBuffer::create(device_->platform(), kTransportSize));
    const BufferAttachment attachment = IPU_TRY(BufferAttachment::create(*device_, 0, transport));
    ExchangeBufferGuard guard = IPU_TRY(ExchangeBufferGuard::create(*device_));
    IPU_TRY(guard.restore_primary());

    // Each batch is handed over exactly as if the whole buffer had been
    // zeroed first and each image rebuilt, padded and framed on its own
    // before being copied in: the descriptor slots and every frame are
    // written whole, straight from the image (from its blob when one segment
    // holds it all), the rest of the descriptor area is never written, and
    // whatever the previous batch left past this batch's end is cleared.
    // Zeroing 42 MB per batch and the copies through temporaries would cost
    // more than the images themselves.
    //
    // This rests on the buffer still holding what the host wrote for the
    // previous batch: the bootloader only reads the transport. A device that
    // wrote into it between batches would leave bytes there that only the
    // full clear removes.
    const std::span<std::byte> buffer = transport.bytes_mut();
    std::uint64_t previous_end = kDescriptorArea;
    for (std::uint64_t batch = 0; batch < tile_count / kBatchTiles; ++batch) {
        const std::uint64_t first_tile = batch * kBatchTiles;
        std::uint64_t cursor = kDescriptorArea;
        for (std::uint64_t slot = 0; slot < kBatchTiles; ++slot) {
            const package::TileImage& tile = application.tiles[first_tile + slot];
            if (const auto lowest = lowest_address(tile); lowest != kImageAddress) {
                const std::string begins = lowest ? fmt::format("Some({})", *lowest) : "None";
                return fail(DriverError::invalid(fmt::format("tile {} begins at {}, not secondary-loader address 0x{:x}",
                                                             tile.physical_tile, begins, kImageAddress)));
            }
            package::Bytes rebuilt;
            std::span<const std::byte> image;
            if (const auto whole = whole_segment(application, tile)) {
                package::trace_tile_image(tile.physical_tile, tile.segments.front().address, whole->size());
                image = *whole;
            } else {
                rebuilt = IPU_TRY(application.tile_image(tile.physical_tile));
                image = rebuilt;
            }
            const std::uint64_t padded = std::max<std::uint64_t>(image.size(), kMinimumImage);
            const std::uint64_t framed = framed_length(padded);
            if (cursor + framed > kTransportSize) return fail(DriverError::invalid("tile batch exceeds transport"));
            bytes::store_u32(buffer, 8 * slot, static_cast<std::uint32_t>(cursor));
            bytes::store_u32(buffer, 8 * slot + 4, static_cast<std::uint32_t>(framed / kFrameSize));
            frame_into(buffer.subspan(cursor, framed), tile.physical_tile, image);
            cursor += framed;
        }
        if (previous_end > cursor) std::memset(buffer.data() + cursor, 0, previous_end - cursor);
        previous_end = cursor;
        device_->platform().memory_fence();
        IPU_DEBUG("submitting application tile batch", log::number("batch", batch),
                  log::number("first_tile", first_tile), log::number("transport_bytes", cursor));
        IPU_TRY(device_->set_mark(1));
        IPU_TRY(wait_with_context(*device_, fmt::format("bootloader batch {}", batch)));
    }

    std::memset(buffer.data(), int{kSentinelByte}, buffer.size());
    device_->platform().memory_fence();
    IPU_TRY(wait_with_context(*device_, "before execute sentinel"));
    IPU_TRY(device_->set_mark(1));
    IPU_TRY(wait_with_context(*device_, "execute sentinel"));
    IPU_TRY(device_->set_mark(final_mark != 0 ? final_mark : static_cast<std::uint32_t>(tile_count / kBatchTiles)));
    IPU_TRY(wait_with_context(*device_, "application initial sync"));

    IPU_TRY(guard.restore_all());
    IPU_INFO("application loaded and initial synchronization completed", log::number("tile_count", tile_count));
    return {};
}

}  // namespace ipu::driver
