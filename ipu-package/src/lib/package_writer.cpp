// A package file is one message in the standard stream framing, laid out so
// that it can be written as its blobs are compressed, on every core, with
// only a few compressed frames held at a time:
//
//   segment table | structure segments | blob data
//
// The structure (every field but the blobs' data) is built by the message
// layer as usual, with each Blob.data left null. The blobs' stored bytes
// follow, in blob order, each preceded by a landing pad (a pointer to the
// bytes right after it) that its Blob.data reaches through a far pointer;
// they continue the last structure segment, and go on in segments of their
// own only when it is full (so a small package stays one segment). A blob is
// never stored longer than its own bytes, so which segment holds which blob
// is fixed from the blobs' sizes before any is compressed, and the data
// start at a known offset; only the segments' lengths and the far pointers
// wait for the compression, so the segment table and the structure are
// written last, in front of the data.
// The bytes depend on the blobs alone, never on how many cores compressed
// them.

#include <capnp/any.h>
#include <capnp/message.h>
#include <kj/debug.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/task_arena.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "ipu/base/bytes.hpp"
#include "ipu/base/log.hpp"
#include "ipu/package/application.hpp"
#include "ipu/package/message.hpp"
#include "ipu/package/schema/application.capnp.h"
#include "ipu/package/writer.hpp"
#include "workers.hpp"

namespace ipu::package {

namespace {

// Package compression level: level 3 is the codec's default balance, and
// every package ever written used it.
constexpr int compression_level = 3;

// A list of the message, a Data field's bytes among them, holds fewer than
// 2^29 elements.
constexpr std::uint64_t max_list_length = (std::uint64_t{1} << 29) - 1;

// The blob data reach the output in pieces of this size.
constexpr std::size_t chunk_bytes = std::size_t{4} << 20;

constexpr std::uint64_t word_bytes = sizeof(capnp::word);
std::uint64_t words_for(std::uint64_t bytes) { return (bytes + word_bytes - 1) / word_bytes; }

struct CompressorDeleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
using Compressor = std::unique_ptr<ZSTD_CCtx, CompressorDeleter>;

// A failed output, as the message layer reported it when it wrote.
PackageError output_failure(const io::IoError& error) { return PackageError::capnp(error.text()); }

// Writes into a regular file at offsets.
class FileSink final : public PackageSink {
public:
    explicit FileSink(io::OutputFile& file) : file_(file) {}
    Result<void, io::IoError> put(std::uint64_t offset, std::span<const std::byte> bytes) override {
        return file_.write_at(offset, bytes);
    }

private:
    io::OutputFile& file_;
};

// A list length the message layer can hold (it throws beyond 2^29 - 1, but a
// plain cast would wrap lengths of 2^32 and more into small ones).
unsigned length(std::size_t size) {
    KJ_REQUIRE(size <= max_list_length, "list is too long for a message", size);
    return static_cast<unsigned>(size);
}

capnp::Text::Reader text(const std::string& value) { return capnp::Text::Reader(value.data(), value.size()); }

capnp::Data::Reader as_data(std::span<const std::byte> bytes) {
    return capnp::Data::Reader(reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size());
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


// The blobs' stored bytes, on their way into the data segments: each behind
// its landing pad, gathered into chunks for the sink.
class DataSegments {
public:
    // Plans where the data of `blobs` go: after the `first_words` words of
    // segment `first_segment`, then in new segments of at most
    // `segment_words` words.
    DataSegments(const std::vector<Blob>& blobs, std::uint64_t first_segment, std::uint64_t first_words,
                 std::uint64_t segment_words, PackageSink& sink)
        : first_segment_(first_segment), sink_(sink) {
        std::uint64_t planned = first_words;
        std::uint32_t segment = 0;
        segment_of_.reserve(blobs.size());
        for (const Blob& blob : blobs) {
            // Data longer than a Data field can hold fails when it comes.
            const std::uint64_t most = 1 + words_for(std::min<std::uint64_t>(blob.bytes.size(), max_list_length));
            if (planned > 0 && planned + most > segment_words) {
                ++segment;
                planned = 0;
            }
            planned += most;
            most_words_ += most;
            segment_of_.push_back(segment);
        }
        words_.resize(std::size_t{segment} + 1, 0);
        words_.front() = first_words;
    }

    // The segments they take, the first one included.
    std::size_t count() const { return words_.size(); }
    // The most words they can take: every blob stored as long as it is.
    std::uint64_t most_words() const { return most_words_; }
    // Where their bytes start in the file.
    void start_at(std::uint64_t offset) { chunk_start_ = offset; }

    // Appends the stored bytes of blob `index` (blobs come in order), and
    // returns the far pointer to their landing pad.
    Result<std::uint64_t, io::IoError> append(std::size_t index, std::span<const std::byte> data) {
        const std::uint32_t segment = segment_of_[index];
        const std::uint64_t pad = words_[segment];
        // Far pointer: kind 2, one landing pad at word `pad` of the segment.
        const std::uint64_t far = 2 | (pad << 3) | ((first_segment_ + segment) << 32);
        // Landing pad: a list of bytes (element size 2) starting right after it.
        const std::uint64_t landing = 1 | (std::uint64_t{2} << 32) | (std::uint64_t{data.size()} << 35);
        IPU_TRY(put(bytes::little_endian(landing)));
        IPU_TRY(put(data));
        static constexpr std::array<std::byte, word_bytes> zeros{};
        IPU_TRY(put(std::span(zeros).first(static_cast<std::size_t>(words_for(data.size()) * word_bytes - data.size()))));
        words_[segment] += 1 + words_for(data.size());
        return far;
    }

    // Puts what is still gathered; the segments' lengths in words.
    Result<std::vector<std::uint64_t>, io::IoError> finish() {
        IPU_TRY(flush());
        return words_;
    }

private:
    Result<void, io::IoError> put(std::span<const std::byte> bytes) {
        while (!bytes.empty()) {
            if (!chunk_) chunk_ = std::make_unique_for_overwrite<std::byte[]>(chunk_bytes);
            const std::size_t taken = std::min(bytes.size(), chunk_bytes - used_);
            std::memcpy(chunk_.get() + used_, bytes.data(), taken);
            used_ += taken;
            bytes = bytes.subspan(taken);
            if (used_ == chunk_bytes) IPU_TRY(flush());
        }
        return {};
    }

    Result<void, io::IoError> flush() {
        if (used_ == 0) return {};
        IPU_TRY(sink_.put(chunk_start_, std::span(chunk_.get(), used_)));
        chunk_start_ += used_;
        used_ = 0;
        return {};
    }

    std::uint64_t first_segment_;
    std::vector<std::uint32_t> segment_of_;  // each blob's data segment
    std::uint64_t most_words_ = 0;
    std::vector<std::uint64_t> words_;  // each data segment's words so far
    std::unique_ptr<std::byte[]> chunk_;
    std::size_t used_ = 0;
    std::uint64_t chunk_start_ = 0;
    PackageSink& sink_;
};

// One blob on its way to the file: how it is stored, and the stored bytes.
struct StoredBlob {
    std::size_t index = 0;
    schema::BlobCodec codec = schema::BlobCodec::RAW;
    std::unique_ptr<std::byte[]> frame{};  // when the Zstandard frame is stored
    std::size_t frame_size = 0;
    std::span<const std::byte> data{};  // the frame or the blob's own bytes
    std::optional<PackageError> failure{};
};

StoredBlob compress(const Compressor& context, std::size_t index, const Blob& blob) {
    StoredBlob stored{.index = index};
    if (!context) {
        stored.failure = out_of_memory();
        return stored;
    }
    const std::size_t bound = ZSTD_compressBound(blob.bytes.size());
    stored.frame = std::make_unique_for_overwrite<std::byte[]>(bound);
    stored.frame_size = ZSTD_compressCCtx(context.get(), stored.frame.get(), bound, blob.bytes.data(),
                                          blob.bytes.size(), compression_level);
    if (ZSTD_isError(stored.frame_size)) {
        stored.failure = PackageError::io(ZSTD_getErrorName(stored.frame_size));
        return stored;
    }
    if (stored.frame_size < blob.bytes.size()) {
        stored.codec = schema::BlobCodec::ZSTD;
        stored.data = std::span(stored.frame.get(), stored.frame_size);
    } else {
        stored.frame.reset();
        stored.data = blob.bytes;
    }
    if (stored.data.size() > max_list_length) stored.failure = PackageError::capnp("blob is too large for a message");
    return stored;
}

// Where Blob.data of `blob` lies in the structure: its pointer section
// follows its data section, and data is pointer 1.
std::byte* data_pointer(schema::Blob::Builder blob) {
    auto section = capnp::toAny(blob).getDataSection();
    return reinterpret_cast<std::byte*>(section.end()) + word_bytes;
}

// Compresses the blobs on every core and puts their stored bytes into
// `segments` in blob order, pointing each Blob.data of `list` at them. The
// first failure in blob order is returned, as a one-core run would meet it.
Result<void, PackageError> write_blob_data(const std::vector<Blob>& blobs, capnp::List<schema::Blob>::Builder list,
                                           DataSegments& segments) {
    tbb::enumerable_thread_specific<Compressor> contexts([] { return Compressor(ZSTD_createCCtx()); });
    // A few frames per core are in flight: the rest wait to be compressed.
    const auto tokens = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency() + 2);
    auto failure = in_order_on_every_core(
        blobs.size(), tokens, [](std::size_t index) { return index; },
        [&](std::size_t index) { return compress(contexts.local(), index, blobs[index]); },
        [&](StoredBlob stored) -> std::optional<PackageError> {
            if (stored.failure) return std::move(stored.failure);
            const Blob& blob = blobs[stored.index];
            IPU_DEBUG("encoded package blob", ipu::log::number("blob", stored.index),
                      ipu::log::number("raw_bytes", blob.bytes.size()),
                      ipu::log::number("compressed_bytes", stored.frame_size));
            auto element = list[static_cast<unsigned>(stored.index)];
            element.setCodec(stored.codec);
            auto far = segments.append(stored.index, stored.data);
            if (!far.ok()) return output_failure(far.error());
            std::memcpy(data_pointer(element), bytes::little_endian(*far).data(), word_bytes);
            return std::nullopt;
        });
    if (failure) return fail(std::move(*failure));
    return {};
}

// The segment table of the stream framing for segments of `words` words.
Bytes segment_table(const std::vector<std::uint64_t>& words) {
    Bytes table(static_cast<std::size_t>(segment_table_words(words.size()) * word_bytes));
    bytes::store_u32(table, 0, static_cast<std::uint32_t>(words.size() - 1));
    for (std::size_t i = 0; i < words.size(); ++i) {
        bytes::store_u32(table, 4 * (i + 1), static_cast<std::uint32_t>(words[i]));
    }
    return table;
}

}  // namespace

// In room taken once: growing it piece by piece would copy what it holds,
// twice the package for a moment.
void MemorySink::expect(std::uint64_t most) { bytes_.reserve(static_cast<std::size_t>(most)); }

Result<void, io::IoError> MemorySink::put(std::uint64_t offset, std::span<const std::byte> piece) {
    const auto at = static_cast<std::size_t>(offset);
    if (bytes_.size() < at + piece.size()) bytes_.resize(at + piece.size());
    std::copy(piece.begin(), piece.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
    return {};
}

Result<Digest, PackageError> write_package(const Application& application, PackageSink& sink,
                                           const MessageBounds& bounds) {
    IPU_TRY(application.validate());
    IPU_INFO("writing application package", ipu::log::number("tiles", application.tiles.size()),
             ipu::log::number("blobs", application.blobs.size()));
    return guarded([&]() -> Result<Digest, PackageError> {
        capnp::MallocMessageBuilder builder;
        auto root = builder.initRoot<schema::Application>();
        root.setSchemaVersion(schema_version);
        root.setCompilerVersion(text(application.compiler_version));
        root.setTarget(capnp::Text::Reader(target.data(), target.size()));
        root.setTileMemoryBase(tile_memory_base);
        root.setTileMemorySize(tile_memory_size);
        auto blobs = root.initBlobs(length(application.blobs.size()));
        for (unsigned i = 0; i < blobs.size(); ++i) {
            const Blob& blob = application.blobs[i];
            blobs[i].setSha256(as_data(std::as_bytes(std::span(blob.digest))));
            blobs[i].setUncompressedSize(blob.bytes.size());
        }
        write_tiles(application.tiles, root.initTiles(length(application.tiles.size())));
        write_bindings(application.inputs, root.initInputs(length(application.inputs.size())));
        write_bindings(application.outputs, root.initOutputs(length(application.outputs.size())));
        write_bindings(application.weights, root.initWeights(length(application.weights.size())));
        write_host_exchange(application.host_exchange, root.initHostExchange());
        auto entries = root.initEntryPoints(length(application.entry_points.size()));
        for (unsigned i = 0; i < entries.size(); ++i) {
            entries[i].setName(text(application.entry_points[i].name));
            entries[i].setCommand(application.entry_points[i].command);
            entries[i].setExternalSyncs(application.entry_points[i].external_syncs);
        }
        auto writes = root.initDeviceConfigWrites(length(application.device_config_writes.size()));
        for (unsigned i = 0; i < writes.size(); ++i) {
            writes[i].setOffset(application.device_config_writes[i].offset);
            writes[i].setValue(application.device_config_writes[i].value);
        }
        const Digest digest = application.build_digest();
        root.setBuildDigest(as_data(std::as_bytes(std::span(digest))));

        // The structure is whole: what is left to fill (codecs, far
        // pointers) takes no room, so its segments keep their lengths.
        const auto structure = builder.getSegmentsForOutput();
        DataSegments data(application.blobs, structure.size() - 1, structure.back().size(), bounds.segment_words,
                          sink);
        const std::size_t segments = structure.size() - 1 + data.count();
        if (segments > bounds.segments) return fail(PackageError::capnp("too many segments for a message"));
        std::uint64_t prefix_words = segment_table_words(segments);
        for (const auto& segment : structure) prefix_words += segment.size();
        sink.expect((prefix_words + data.most_words()) * word_bytes);
        data.start_at(prefix_words * word_bytes);
        IPU_TRY(write_blob_data(application.blobs, blobs, data));
        const auto data_words = IPU_TRY_MAP(data.finish(), output_failure);

        std::vector<std::uint64_t> words;
        for (const auto& segment : structure.slice(0, structure.size() - 1)) words.push_back(segment.size());
        words.insert(words.end(), data_words.begin(), data_words.end());
        Bytes prefix = segment_table(words);
        prefix.reserve(static_cast<std::size_t>(prefix_words * word_bytes));
        for (const auto& segment : structure) {
            const auto segment_bytes = segment.asBytes();
            const auto* first = reinterpret_cast<const std::byte*>(segment_bytes.begin());
            prefix.insert(prefix.end(), first, first + segment_bytes.size());
        }
        IPU_TRY_MAP(sink.put(0, prefix), output_failure);
        return digest;
    });
}

Result<Bytes, PackageError> Application::encode() const {
    MemorySink sink;
    IPU_TRY(write_package(*this, sink));
    return sink.take();
}

Result<void, PackageError> Application::write(io::OutputFile file) const {
    Digest digest;
    if (file.seekable()) {
        FileSink sink(file);
        digest = IPU_TRY(write_package(*this, sink));
    } else {
        // A pipe or a device takes bytes in order only: the package is put
        // together in memory first.
        MemorySink sink;
        digest = IPU_TRY(write_package(*this, sink));
        IPU_TRY_MAP(file.write(sink.take()), output_failure);
    }
    IPU_TRY_MAP(file.commit(), output_failure);
    IPU_INFO("application package written", ipu::log::formatted("digest", hex_digest(digest)));
    return {};
}

}  // namespace ipu::package
