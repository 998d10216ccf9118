#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_decompressBound
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "ipu/base/log.hpp"
#include "ipu/package/application.hpp"
#include "ipu/package/message.hpp"
#include "ipu/package/schema/application.capnp.h"

namespace ipu::package {

namespace {

using Codec = schema::BlobCodec;

struct DecompressorDeleter {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
using Decompressor = std::unique_ptr<ZSTD_DCtx, DecompressorDeleter>;

Unexpected<PackageError> codec_failure(const char* text) { return fail(PackageError::io(text)); }

// The most bytes `compressed_size` bytes of Zstandard frames can decode to:
// every block has a 3-byte header and decodes to at most 128 KiB. Unlike the
// content size in a frame's header, this cannot be forged.
std::uint64_t block_output_bound(std::uint64_t compressed_size) {
    constexpr std::uint64_t block_header_size = 3;
    constexpr std::uint64_t block_size_max = 128 * 1024;
    return (compressed_size / block_header_size + 1) * block_size_max;
}

// One Zstandard frame into a buffer of at most `recorded_size` bytes. The
// buffer is never larger than the frame can decode to, so a damaged size
// (recorded or in the frame's header) cannot reserve memory that the data
// could not fill.
Result<Bytes, PackageError> decompress(ZSTD_DCtx* context, capnp::Data::Reader frame, std::uint64_t recorded_size) {
    const unsigned long long declared = ZSTD_getFrameContentSize(frame.begin(), frame.size());
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared > recorded_size) {
        return codec_failure(ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
    }
    const unsigned long long bound = ZSTD_decompressBound(frame.begin(), frame.size());
    const std::uint64_t capacity =
        bound == ZSTD_CONTENTSIZE_ERROR
            ? 0
            : std::min({recorded_size, std::uint64_t{bound}, block_output_bound(frame.size())});
    Bytes bytes(static_cast<std::size_t>(capacity));
    const std::size_t written =
        ZSTD_decompressDCtx(context, bytes.data(), bytes.size(), frame.begin(), frame.size());
    if (ZSTD_isError(written)) return codec_failure(ZSTD_getErrorName(written));
    bytes.resize(written);
    return bytes;
}

bool same_digest(capnp::Data::Reader stored, const Digest& digest) {
    return stored.size() == digest.size() && std::memcmp(stored.begin(), digest.data(), digest.size()) == 0;
}

Result<void, PackageError> read_blobs(capnp::List<schema::Blob>::Reader list, Application& application) {
    Decompressor context(ZSTD_createDCtx());
    if (!context) return fail(out_of_memory());
    application.blobs.reserve(list.size());
    for (auto blob : list) {
        auto data = blob.getData();
        const Codec codec = IPU_TRY(checked_enum(blob.getCodec()));
        Bytes bytes;
        if (codec == Codec::RAW) {
            const auto* first = reinterpret_cast<const std::byte*>(data.begin());
            bytes.assign(first, first + data.size());
        } else {
            bytes = IPU_TRY(decompress(context.get(), data, blob.getUncompressedSize()));
        }
        const Digest digest = sha256(bytes);
        if (!same_digest(blob.getSha256(), digest)) return fail(PackageError::invalid("blob digest mismatch"));
        if (!application.blob_indices.emplace(digest, application.blobs.size()).second) {
            return fail(PackageError::invalid("duplicate package blob digest"));
        }
        application.blobs.push_back(Blob{digest, std::move(bytes)});
    }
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

Result<Application, PackageError> read_application(schema::Application::Reader root) {
    const auto incompatible = [] { return fail(PackageError::invalid("incompatible package header")); };
    if (root.getSchemaVersion() != schema_version) return incompatible();
    const std::string stored_target = IPU_TRY(read_text(root.getTarget()));
    if (stored_target != target || root.getTileMemoryBase() != tile_memory_base ||
        root.getTileMemorySize() != tile_memory_size) {
        return incompatible();
    }

    Application application;
    application.compiler_version = IPU_TRY(read_text(root.getCompilerVersion()));
    IPU_TRY(read_blobs(root.getBlobs(), application));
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
        return read_application(message.root<schema::Application>());
    });
    if (application.ok()) {
        IPU_INFO("application package read", ipu::log::number("tiles", application->tiles.size()),
                 ipu::log::number("blobs", application->blobs.size()),
                 ipu::log::formatted("compiler", application->compiler_version));
    }
    return application;
}

}  // namespace ipu::package
