#define ZSTD_STATIC_LINKING_ONLY  // frame sizes and block-by-block decoding
#include <zstd.h>
#include <zstd_errors.h>

#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "ipu/base/log.hpp"
#include "ipu/package/application.hpp"
#include "ipu/package/message.hpp"
#include "ipu/package/schema/application.capnp.h"
#include "workers.hpp"

namespace ipu::package {

namespace {

using Codec = schema::BlobCodec;

struct DecompressorDeleter {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
using Decompressor = std::unique_ptr<ZSTD_DCtx, DecompressorDeleter>;

Unexpected<PackageError> codec_failure(const char* text) { return fail(PackageError::io(text)); }
Unexpected<PackageError> codec_failure(ZSTD_ErrorCode code) { return codec_failure(ZSTD_getErrorString(code)); }

// The most bytes `compressed_size` bytes of Zstandard frames can decode to:
// every block has a 3-byte header and decodes to at most 128 KiB. Unlike the
// content size in a frame's header, this cannot be forged.
std::uint64_t block_output_bound(std::uint64_t compressed_size) {
    constexpr std::uint64_t block_header_size = 3;
    return (compressed_size / block_header_size + 1) * ZSTD_BLOCKSIZE_MAX;
}

// Frames whose headers give their content sizes, `size` bytes in all, decoded
// block by block straight into a buffer reserved for exactly that size. Room
// for a block is made just before it is decoded, so a forged content size
// costs address space but no memory: the buffer's pages are touched only as
// far as the frames really decode.
Result<Bytes, PackageError> decompress_sized(ZSTD_DCtx* context, capnp::Data::Reader frames, std::uint64_t size) {
    Bytes bytes;
    // Never reallocated: the blocks decoded so far are the window of the next.
    bytes.reserve(static_cast<std::size_t>(size));
    const kj::byte* next = frames.begin();
    std::size_t left = frames.size();
    while (left > 0) {
        if (const std::size_t begun = ZSTD_decompressBegin(context); ZSTD_isError(begun)) {
            return codec_failure(ZSTD_getErrorName(begun));
        }
        for (std::size_t wanted; (wanted = ZSTD_nextSrcSizeToDecompress(context)) != 0;) {
            if (wanted > left) return codec_failure(ZSTD_error_srcSize_wrong);
            const ZSTD_nextInputType_e input = ZSTD_nextInputType(context);
            const bool block = input == ZSTDnit_block || input == ZSTDnit_lastBlock;
            const std::size_t used = bytes.size();
            bytes.resize(used + (block ? std::min<std::size_t>(ZSTD_BLOCKSIZE_MAX, size - used) : 0));
            const std::size_t written =
                ZSTD_decompressContinue(context, bytes.data() + used, bytes.size() - used, next, wanted);
            if (ZSTD_isError(written)) return codec_failure(ZSTD_getErrorName(written));
            bytes.resize(used + written);
            next += wanted;
            left -= wanted;
        }
    }
    return bytes;
}

// Frames that do not give their content sizes, decoded as a stream into a
// buffer that grows with what they really produce, to at most `limit` bytes.
Result<Bytes, PackageError> decompress_streamed(ZSTD_DCtx* context, capnp::Data::Reader frames, std::uint64_t limit) {
    constexpr std::size_t first_room = 4096;
    ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
    ZSTD_inBuffer input{frames.begin(), frames.size(), 0};
    Bytes bytes;
    std::size_t written = 0;
    while (true) {
        // Room for one byte past the limit tells output beyond it from output
        // that ends there.
        if (written == bytes.size()) bytes.resize(std::min(limit + 1, std::max(2 * written, first_room)));
        ZSTD_outBuffer output{bytes.data(), bytes.size(), written};
        const std::size_t hint = ZSTD_decompressStream(context, &output, &input);
        if (ZSTD_isError(hint)) return codec_failure(ZSTD_getErrorName(hint));
        written = output.pos;
        if (written > limit) return codec_failure(ZSTD_error_dstSize_tooSmall);
        if (input.pos == input.size && (hint == 0 || written < bytes.size())) {
            if (hint != 0) return codec_failure(ZSTD_error_srcSize_wrong);  // the frame is cut short
            break;
        }
    }
    bytes.resize(written);
    bytes.shrink_to_fit();
    return bytes;
}

// Zstandard frames into at most `recorded_size` bytes. Memory follows what
// the frames really decode to: neither the recorded size nor a frame's own
// content size (both may be forged) reserves memory the data does not fill.
Result<Bytes, PackageError> decompress(ZSTD_DCtx* context, capnp::Data::Reader frames, std::uint64_t recorded_size) {
    const unsigned long long first = ZSTD_getFrameContentSize(frames.begin(), frames.size());
    if (first != ZSTD_CONTENTSIZE_UNKNOWN && first != ZSTD_CONTENTSIZE_ERROR && first > recorded_size) {
        return codec_failure(ZSTD_error_dstSize_tooSmall);
    }
    const unsigned long long bound = ZSTD_decompressBound(frames.begin(), frames.size());
    if (bound == ZSTD_CONTENTSIZE_ERROR) {
        // Frames the library cannot even measure: its own verdict on them,
        // given no room to decode into.
        const std::size_t written = ZSTD_decompressDCtx(context, nullptr, 0, frames.begin(), frames.size());
        if (ZSTD_isError(written)) return codec_failure(ZSTD_getErrorName(written));
        return Bytes{};
    }
    const std::uint64_t limit = std::min({recorded_size, std::uint64_t{bound}, block_output_bound(frames.size())});
    const unsigned long long size = ZSTD_findDecompressedSize(frames.begin(), frames.size());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) {
        return decompress_streamed(context, frames, limit);
    }
    if (size > recorded_size) return codec_failure(ZSTD_error_dstSize_tooSmall);
    // More than the blocks can hold: a forged size that decoding would only
    // find short.
    if (size > limit) return codec_failure(ZSTD_error_corruption_detected);
    return decompress_sized(context, frames, size);
}

bool same_digest(capnp::Data::Reader stored, const Digest& digest) {
    return stored.size() == digest.size() && std::memcmp(stored.begin(), digest.data(), digest.size()) == 0;
}

// A blob's record, taken from the message before any blob is decoded, so
// that the decoding runs on every core without the message layer.
struct BlobRecord {
    capnp::Data::Reader data{};
    Codec codec = Codec::RAW;
    std::uint64_t recorded_size = 0;
    capnp::Data::Reader sha256{};
    std::optional<PackageError> fault{};         // the record itself is bad: nothing to decode
    std::optional<PackageError> digest_fault{};  // the stored digest cannot be read: met after decoding
};

BlobRecord read_record(schema::Blob::Reader blob) {
    BlobRecord record;
    auto data = guarded([&]() -> Result<capnp::Data::Reader, PackageError> { return blob.getData(); });
    if (!data.ok()) {
        record.fault = data.take_error();
        return record;
    }
    record.data = *data;
    auto codec = checked_enum(blob.getCodec());
    if (!codec.ok()) {
        record.fault = codec.take_error();
        return record;
    }
    record.codec = *codec;
    record.recorded_size = blob.getUncompressedSize();
    auto digest = guarded([&]() -> Result<capnp::Data::Reader, PackageError> { return blob.getSha256(); });
    if (digest.ok()) {
        record.sha256 = *digest;
    } else {
        record.digest_fault = digest.take_error();
    }
    return record;
}

// The blob's bytes, checked against its stored digest.
Result<Blob, PackageError> decode(const Decompressor& context, const BlobRecord& record) {
    return guarded([&]() -> Result<Blob, PackageError> {
        Blob blob;
        if (record.codec == Codec::RAW) {
            const auto* first = reinterpret_cast<const std::byte*>(record.data.begin());
            blob.bytes.assign(first, first + record.data.size());
        } else {
            if (!context) return fail(out_of_memory());
            blob.bytes = IPU_TRY(decompress(context.get(), record.data, record.recorded_size));
        }
        blob.digest = sha256(blob.bytes);
        if (record.digest_fault) return fail(*record.digest_fault);
        if (!same_digest(record.sha256, blob.digest)) return fail(PackageError::invalid("blob digest mismatch"));
        return blob;
    });
}

// Gives the file's pages back behind the blobs taken so far, so that the
// stored bytes and the decoded ones are not all held at once. Blobs are taken
// in file order, and the blobs after them are being decoded meanwhile: pages
// are given back a few MiB at a time (each call interrupts every core), and
// a margin behind the last byte taken, so that the pages the next blobs are
// reading (the last one partly read, those faulted in around it) stay.
class ReleaseBehind {
public:
    explicit ReleaseBehind(MessageInput& input) : input_(input) {}

    void taken(std::span<const std::byte> stored) {
        if (stored.empty()) return;
        // Blob data begin after the structure: its pages are not released.
        if (from_ == nullptr) from_ = stored.data();
        to_ = std::max(to_, stored.data() + stored.size());
        if (to_ > from_ && static_cast<std::size_t>(to_ - from_) >= batch_bytes + margin_bytes) {
            from_ = input_.release(std::span(from_, to_ - margin_bytes));
        }
    }
    // Every blob is taken: the rest goes too.
    void finish() {
        if (from_ != nullptr && to_ > from_) from_ = input_.release(std::span(from_, to_));
    }

private:
    static constexpr std::size_t batch_bytes = std::size_t{4} << 20;
    static constexpr std::size_t margin_bytes = std::size_t{1} << 20;
    MessageInput& input_;
    const std::byte* from_ = nullptr;  // nothing before it is released again
    const std::byte* to_ = nullptr;    // the end of what has been taken
};

// One blob on its way from the message into the application.
struct BlobWork {
    std::size_t index = 0;
    BlobRecord record{};
    std::optional<Result<Blob, PackageError>> decoded{};
};

// Decodes and checks the blobs on every core, a few at a time, taking them
// into the application in file order. A damaged package fails as a one-core
// read would: at its first faulty blob in file order, with that blob's first
// fault. Once a fault is met no blob is started; those already under way (at
// most one per token) are dropped. The file's pages are given back as the
// blobs are taken.
Result<void, PackageError> read_blobs(capnp::List<schema::Blob>::Reader list, MessageInput& input,
                                      Application& application) {
    const std::size_t count = list.size();
    application.blobs.reserve(count);
    tbb::enumerable_thread_specific<Decompressor> contexts([] { return Decompressor(ZSTD_createDCtx()); });
    ReleaseBehind release(input);
    const auto tokens = static_cast<std::size_t>(2 * tbb::this_task_arena::max_concurrency());
    auto failure = in_order_on_every_core(
        count, tokens,
        [&](std::size_t index) {
            return BlobWork{.index = index, .record = read_record(list[static_cast<unsigned>(index)])};
        },
        [&](BlobWork work) {
            if (!work.record.fault) work.decoded = decode(contexts.local(), work.record);
            return work;
        },
        [&](BlobWork work) -> std::optional<PackageError> {
            release.taken(std::as_bytes(std::span(work.record.data.begin(), work.record.data.size())));
            if (work.record.fault) return std::move(work.record.fault);
            if (!work.decoded->ok()) return work.decoded->take_error();
            if (!application.blob_indices.emplace((*work.decoded)->digest, work.index).second) {
                return PackageError::invalid("duplicate package blob digest");
            }
            application.blobs.push_back(work.decoded->take());
            return std::nullopt;
        });
    if (failure) return fail(std::move(*failure));
    release.finish();
    return {};
}

std::vector<TileImage> read_tiles(capnp::List<schema::TileImage>::Reader list) {
    std::vector<TileImage> tiles;
    tiles.reserve(list.size());
    for (auto tile : list) {
        TileImage& image = tiles.emplace_back();
        image.physical_tile = tile.getPhysicalTile();
        image.entry_point = tile.getEntryPoint();
        image.command_address = tile.getCommandAddress();
        image.diagnostic_address = tile.getDiagnosticAddress();
        auto segments = tile.getSegments();
        image.segments.reserve(segments.size());
        for (auto segment : segments) {
            image.segments.push_back(Segment{
                .address = segment.getAddress(),
                .memory_size = segment.getMemorySize(),
                .blob = segment.getBlobIndex(),
                .blob_offset = segment.getBlobOffset(),
                .file_size = segment.getFileSize(),
                .flags = segment.getFlags(),
            });
        }
    }
    return tiles;
}

Result<std::vector<Binding>, PackageError> read_bindings(capnp::List<schema::Binding>::Reader list) {
    std::vector<Binding> bindings;
    bindings.reserve(list.size());
    for (auto binding : list) {
        Binding& model = bindings.emplace_back();
        model.name = IPU_TRY(read_text(binding.getName()));
        model.dtype = IPU_TRY(read_text(binding.getDtype()));
        auto shape = binding.getShape();
        model.shape.reserve(shape.size());
        for (std::uint32_t dimension : shape) model.shape.push_back(dimension);
        auto slices = binding.getSlices();
        model.slices.reserve(slices.size());
        for (auto slice : slices) {
            model.slices.push_back(RegionSlice{
                .tile = slice.getTile(),
                .tile_address = slice.getTileAddress(),
                .file_offset = slice.getFileOffset(),
                .size = slice.getSize(),
            });
        }
    }
    return bindings;
}

std::vector<HostSlice> read_host_slices(capnp::List<schema::HostSlice>::Reader list) {
    std::vector<HostSlice> slices;
    slices.reserve(list.size());
    for (auto slice : list) {
        slices.push_back(HostSlice{
            .page = slice.getPage(),
            .page_offset = slice.getPageOffset(),
            .file_offset = slice.getFileOffset(),
            .size = slice.getSize(),
        });
    }
    return slices;
}

Result<HostExchange, PackageError> read_host_exchange(schema::HostExchange::Reader reader) {
    HostExchange exchange;
    exchange.startup_mark = reader.getStartupMark();
    exchange.command_page = reader.getCommandPage();
    exchange.command_offset = reader.getCommandOffset();
    auto pages = reader.getPages();
    exchange.pages.reserve(pages.size());
    for (auto page : pages) exchange.pages.push_back(HostPage{page.getIndex(), page.getSize()});
    auto attach_order = reader.getAttachOrder();
    exchange.attach_order.reserve(attach_order.size());
    for (std::uint32_t index : attach_order) exchange.attach_order.push_back(index);
    auto calls = reader.getCalls();
    exchange.calls.reserve(calls.size());
    for (auto call : calls) {
        HostCall& model = exchange.calls.emplace_back();
        model.name = IPU_TRY(read_text(call.getName()));
        model.command = call.getCommand();
        model.phases = call.getPhases();
        model.invocations = call.getInvocations();
        model.inputs = read_host_slices(call.getInputs());
        model.outputs = read_host_slices(call.getOutputs());
    }
    return exchange;
}

Result<std::vector<EntryPoint>, PackageError> read_entry_points(capnp::List<schema::EntryPoint>::Reader list) {
    std::vector<EntryPoint> entries;
    entries.reserve(list.size());
    for (auto entry : list) {
        EntryPoint& model = entries.emplace_back();
        model.name = IPU_TRY(read_text(entry.getName()));
        model.command = entry.getCommand();
        model.external_syncs = entry.getExternalSyncs();
    }
    return entries;
}

Result<Application, PackageError> read_application(schema::Application::Reader root, MessageInput& input) {
    const auto incompatible = [] { return fail(PackageError::invalid("incompatible package header")); };
    if (root.getSchemaVersion() != schema_version) return incompatible();
    const std::string stored_target = IPU_TRY(read_text(root.getTarget()));
    if (stored_target != target || root.getTileMemoryBase() != tile_memory_base ||
        root.getTileMemorySize() != tile_memory_size) {
        return incompatible();
    }

    Application application;
    application.compiler_version = IPU_TRY(read_text(root.getCompilerVersion()));
    IPU_TRY(read_blobs(root.getBlobs(), input, application));
    application.tiles = read_tiles(root.getTiles());
    application.inputs = IPU_TRY(read_bindings(root.getInputs()));
    application.outputs = IPU_TRY(read_bindings(root.getOutputs()));
    application.weights = IPU_TRY(read_bindings(root.getWeights()));
    application.host_exchange = IPU_TRY(read_host_exchange(root.getHostExchange()));
    application.entry_points = IPU_TRY(read_entry_points(root.getEntryPoints()));
    auto writes = root.getDeviceConfigWrites();
    application.device_config_writes.reserve(writes.size());
    for (auto write : writes) application.device_config_writes.push_back({write.getOffset(), write.getValue()});

    IPU_TRY(application.validate());
    if (!same_digest(root.getBuildDigest(), application.build_digest())) {
        return fail(PackageError::invalid("build digest mismatch"));
    }
    return application;
}

}  // namespace

Result<Application, PackageError> Application::read(io::InputFile file) {
    IPU_INFO("reading application package");
    auto application = guarded([&]() -> Result<Application, PackageError> {
        auto message = IPU_TRY(MessageInput::read(std::move(file)));
        return read_application(message.root<schema::Application>(), message);
    });
    if (application.ok()) {
        IPU_INFO("application package read", ipu::log::number("tiles", application->tiles.size()),
                 ipu::log::number("blobs", application->blobs.size()),
                 ipu::log::formatted("compiler", application->compiler_version));
    }
    return application;
}

}  // namespace ipu::package
