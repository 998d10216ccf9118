#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/debug.h>
#include <kj/io.h>
#include <zstd.h>

#include <memory>
#include <optional>

#include "ipu/base/log.hpp"
#include "ipu/package/application.hpp"
#include "ipu/package/message.hpp"
#include "ipu/package/schema/application.capnp.h"

namespace ipu::package {

struct EncodedPackage::Message {
    capnp::MallocMessageBuilder builder;
};

namespace {

// Package compression level: level 3 is the codec's default balance, and
// every package ever written used it.
constexpr int compression_level = 3;

struct CompressorDeleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
using Compressor = std::unique_ptr<ZSTD_CCtx, CompressorDeleter>;

// A list length the message layer can hold (it throws beyond 2^29 - 1, but a
// plain cast would wrap lengths of 2^32 and more into small ones).
unsigned length(std::size_t size) {
    KJ_REQUIRE(size < (std::size_t{1} << 29), "list is too long for a message", size);
    return static_cast<unsigned>(size);
}

capnp::Text::Reader text(const std::string& value) { return capnp::Text::Reader(value.data(), value.size()); }

capnp::Data::Reader as_data(std::span<const std::byte> bytes) {
    return capnp::Data::Reader(reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size());
}

Result<void, PackageError> write_blobs(const std::vector<Blob>& blobs, capnp::List<schema::Blob>::Builder list) {
    Compressor context(ZSTD_createCCtx());
    if (!context) return fail(out_of_memory());
    Bytes frame;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        const Blob& blob = blobs[i];
        auto element = list[static_cast<unsigned>(i)];
        element.setSha256(as_data(std::as_bytes(std::span(blob.digest))));
        element.setUncompressedSize(blob.bytes.size());
        // Reused across blobs: only grows to the largest bound seen.
        frame.resize(ZSTD_compressBound(blob.bytes.size()));
        const std::size_t compressed = ZSTD_compressCCtx(context.get(), frame.data(), frame.size(), blob.bytes.data(),
                                                         blob.bytes.size(), compression_level);
        if (ZSTD_isError(compressed)) return fail(PackageError::io(ZSTD_getErrorName(compressed)));
        IPU_DEBUG("encoded package blob", ipu::log::number("blob", i),
                  ipu::log::number("raw_bytes", blob.bytes.size()), ipu::log::number("compressed_bytes", compressed));
        if (compressed < blob.bytes.size()) {
            element.setCodec(schema::BlobCodec::ZSTD);
            element.setData(as_data(std::span(frame.data(), compressed)));
        } else {
            element.setCodec(schema::BlobCodec::RAW);
            element.setData(as_data(blob.bytes));
        }
    }
    return {};
}

void write_tiles(const std::vector<TileImage>& tiles, capnp::List<schema::TileImage>::Builder list) {
    for (unsigned i = 0; i < list.size(); ++i) {
        const TileImage& tile = tiles[i];
        auto element = list[i];
        element.setPhysicalTile(tile.physical_tile);
        element.setEntryPoint(tile.entry_point);
        element.setCommandAddress(tile.command_address);
        element.setDiagnosticAddress(tile.diagnostic_address);
        auto segments = element.initSegments(length(tile.segments.size()));
        for (unsigned k = 0; k < segments.size(); ++k) {
            const Segment& segment = tile.segments[k];
            auto out = segments[k];
            out.setAddress(segment.address);
            out.setMemorySize(segment.memory_size);
            out.setBlobIndex(static_cast<std::uint32_t>(segment.blob));
            out.setBlobOffset(segment.blob_offset);
            out.setFileSize(segment.file_size);
            out.setFlags(segment.flags);
        }
    }
}

void write_bindings(const std::vector<Binding>& bindings, capnp::List<schema::Binding>::Builder list) {
    for (unsigned i = 0; i < list.size(); ++i) {
        const Binding& binding = bindings[i];
        auto element = list[i];
        element.setName(text(binding.name));
        element.setDtype(text(binding.dtype));
        element.setShape(kj::arrayPtr(binding.shape.data(), binding.shape.size()));
        auto slices = element.initSlices(length(binding.slices.size()));
        for (unsigned k = 0; k < slices.size(); ++k) {
            const RegionSlice& slice = binding.slices[k];
            auto out = slices[k];
            out.setTile(slice.tile);
            out.setTileAddress(slice.tile_address);
            out.setFileOffset(slice.file_offset);
            out.setSize(slice.size);
        }
    }
}

void write_host_slices(const std::vector<HostSlice>& slices, capnp::List<schema::HostSlice>::Builder list) {
    for (unsigned i = 0; i < list.size(); ++i) {
        const HostSlice& slice = slices[i];
        auto out = list[i];
        out.setPage(slice.page);
        out.setPageOffset(slice.page_offset);
        out.setFileOffset(slice.file_offset);
        out.setSize(slice.size);
    }
}

void write_host_exchange(const HostExchange& exchange, schema::HostExchange::Builder out) {
    out.setStartupMark(exchange.startup_mark);
    out.setCommandPage(exchange.command_page);
    out.setCommandOffset(exchange.command_offset);
    auto pages = out.initPages(length(exchange.pages.size()));
    for (unsigned i = 0; i < pages.size(); ++i) {
        pages[i].setIndex(exchange.pages[i].index);
        pages[i].setSize(exchange.pages[i].size);
    }
    out.setAttachOrder(kj::arrayPtr(exchange.attach_order.data(), exchange.attach_order.size()));
    auto calls = out.initCalls(length(exchange.calls.size()));
    for (unsigned i = 0; i < calls.size(); ++i) {
        const HostCall& call = exchange.calls[i];
        auto element = calls[i];
        element.setName(text(call.name));
        element.setCommand(call.command);
        element.setPhases(call.phases);
        element.setInvocations(call.invocations);
        write_host_slices(call.inputs, element.initInputs(length(call.inputs.size())));
        write_host_slices(call.outputs, element.initOutputs(length(call.outputs.size())));
    }
}

// Collects what the message layer writes into the output file, keeping the
// first failure for the writer to report.
class FileStream final : public kj::OutputStream {
public:
    explicit FileStream(io::OutputFile& file) : file_(file) {}

    void write(const void* buffer, size_t size) override {
        if (!failure_) {
            auto written = file_.write(std::span(static_cast<const std::byte*>(buffer), size));
            if (!written.ok()) failure_ = written.take_error();
        }
    }

    const std::optional<io::IoError>& failure() const { return failure_; }

private:
    io::OutputFile& file_;
    std::optional<io::IoError> failure_;
};

}  // namespace

Result<EncodedPackage, PackageError> Application::encode() const {
    IPU_TRY(validate());
    IPU_INFO("writing application package", ipu::log::number("tiles", tiles.size()),
             ipu::log::number("blobs", blobs.size()));
    return guarded([&]() -> Result<EncodedPackage, PackageError> {
        auto message = std::make_unique<EncodedPackage::Message>();
        auto root = message->builder.initRoot<schema::Application>();
        root.setSchemaVersion(schema_version);
        root.setCompilerVersion(text(compiler_version));
        root.setTarget(capnp::Text::Reader(target.data(), target.size()));
        root.setTileMemoryBase(tile_memory_base);
        root.setTileMemorySize(tile_memory_size);
        IPU_TRY(write_blobs(blobs, root.initBlobs(length(blobs.size()))));
        write_tiles(tiles, root.initTiles(length(tiles.size())));
        write_bindings(inputs, root.initInputs(length(inputs.size())));
        write_bindings(outputs, root.initOutputs(length(outputs.size())));
        write_bindings(weights, root.initWeights(length(weights.size())));
        write_host_exchange(host_exchange, root.initHostExchange());
        auto entries = root.initEntryPoints(length(entry_points.size()));
        for (unsigned i = 0; i < entries.size(); ++i) {
            entries[i].setName(text(entry_points[i].name));
            entries[i].setCommand(entry_points[i].command);
            entries[i].setExternalSyncs(entry_points[i].external_syncs);
        }
        auto writes = root.initDeviceConfigWrites(length(device_config_writes.size()));
        for (unsigned i = 0; i < writes.size(); ++i) {
            writes[i].setOffset(device_config_writes[i].offset);
            writes[i].setValue(device_config_writes[i].value);
        }
        const Digest digest = build_digest();
        root.setBuildDigest(as_data(std::as_bytes(std::span(digest))));
        return EncodedPackage(std::move(message), digest);
    });
}

Result<void, PackageError> Application::write(io::OutputFile file) const {
    auto encoded = IPU_TRY(encode());
    return encoded.write(std::move(file));
}

EncodedPackage::EncodedPackage(std::unique_ptr<Message> message, Digest digest)
    : message_(std::move(message)), digest_(digest) {}
EncodedPackage::EncodedPackage(EncodedPackage&&) noexcept = default;
EncodedPackage& EncodedPackage::operator=(EncodedPackage&&) noexcept = default;
EncodedPackage::~EncodedPackage() = default;

Bytes EncodedPackage::bytes() const {
    auto words = capnp::messageToFlatArray(message_->builder);
    auto flat = words.asBytes();
    const auto* first = reinterpret_cast<const std::byte*>(flat.begin());
    return Bytes(first, first + flat.size());
}

Result<void, PackageError> EncodedPackage::write(io::OutputFile file) const {
    FileStream stream(file);
    capnp::writeMessage(stream, message_->builder);
    if (stream.failure()) return fail(PackageError::capnp(stream.failure()->text()));
    auto committed = file.commit();
    if (!committed.ok()) return fail(PackageError::capnp(committed.error().text()));
    IPU_INFO("application package written", ipu::log::formatted("digest", hex_digest(digest_)));
    return {};
}

}  // namespace ipu::package
