#pragma once
// The in-memory application package: deduplicated blobs, one load
// description per physical tile, host tensor bindings, the host-exchange
// description, entry points and device configuration writes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipu/base/io.hpp"
#include "ipu/base/result.hpp"
#include "ipu/package/digest.hpp"
#include "ipu/package/error.hpp"

namespace ipu::package {

// Every package file is stamped with these and compared against them.
inline constexpr std::uint32_t schema_version = 2;
inline constexpr std::string_view target = "ipu21";
inline constexpr std::uint32_t tile_memory_base = 0x4c000;
inline constexpr std::uint32_t tile_memory_size = 0x9c000;
inline constexpr std::uint32_t tile_memory_end = tile_memory_base + tile_memory_size;  // 0xe8000
inline constexpr std::string_view default_compiler_version = "0.1.0";

using Bytes = std::vector<std::byte>;

struct Blob {
    Digest digest{};  // SHA-256 of `bytes`
    Bytes bytes{};    // always held uncompressed

    bool operator==(const Blob&) const = default;
};

struct Segment {
    std::uint32_t address = 0;      // tile-memory address of the first byte
    std::uint32_t memory_size = 0;  // bytes occupied in tile memory
    std::size_t blob = 0;           // position in Application::blobs
    std::uint64_t blob_offset = 0;  // where the segment's bytes start in the blob
    std::uint32_t file_size = 0;    // bytes taken from the blob; the rest is zero
    std::uint32_t flags = 0;        // carried and reported, never interpreted

    bool operator==(const Segment&) const = default;
};

struct TileImage {
    std::uint32_t physical_tile = 0;
    std::uint32_t entry_point = 0;
    std::uint32_t command_address = 0;
    std::uint32_t diagnostic_address = 0;
    std::vector<Segment> segments{};

    bool operator==(const TileImage&) const = default;
};

struct RegionSlice {
    std::uint32_t tile = 0;          // physical tile
    std::uint32_t tile_address = 0;
    std::uint64_t file_offset = 0;   // offset within the tensor's host bytes
    std::uint64_t size = 0;          // must fit in 32 bits

    bool operator==(const RegionSlice&) const = default;
};

struct Binding {
    std::string name{};
    std::string dtype{};
    std::vector<std::uint32_t> shape{};
    std::vector<RegionSlice> slices{};

    bool operator==(const Binding&) const = default;
};

struct HostPage {
    std::uint32_t index = 0;
    std::uint64_t size = 0;

    bool operator==(const HostPage&) const = default;
};

struct HostSlice {
    std::uint32_t page = 0;
    std::uint64_t page_offset = 0;
    std::uint64_t file_offset = 0;
    std::uint64_t size = 0;

    bool operator==(const HostSlice&) const = default;
};

struct HostCall {
    std::string name{};
    std::uint32_t command = 0;
    std::uint32_t phases = 0;
    std::vector<HostSlice> inputs{};
    std::vector<HostSlice> outputs{};
    std::uint32_t invocations = 1;

    bool operator==(const HostCall&) const = default;
};

// Copies are deep: a host session keeps its own copy for its lifetime.
struct HostExchange {
    std::uint32_t startup_mark = 0;
    std::uint32_t command_page = 0;
    std::uint64_t command_offset = 0;
    std::vector<HostPage> pages{};
    std::vector<std::uint32_t> attach_order{};
    std::vector<HostCall> calls{};

    bool operator==(const HostExchange&) const = default;
};

struct EntryPoint {
    std::string name{};
    std::uint32_t command = 0;
    std::uint32_t external_syncs = 0;

    bool operator==(const EntryPoint&) const = default;
};

struct DeviceConfigWrite {
    std::uint32_t offset = 0;  // 4-byte aligned, unique within a package
    std::uint32_t value = 0;

    bool operator==(const DeviceConfigWrite&) const = default;
};

// A default-constructed Application is the new, empty application.
struct Application {
    std::string compiler_version{default_compiler_version};
    std::vector<Blob> blobs{};
    std::vector<TileImage> tiles{};
    std::vector<Binding> inputs{};
    std::vector<Binding> outputs{};
    std::vector<Binding> weights{};
    HostExchange host_exchange{};
    std::vector<EntryPoint> entry_points{};
    std::vector<DeviceConfigWrite> device_config_writes{};
    // Each blob's digest to its position in `blobs`; only add_blob and the
    // reader add blobs, and both keep this in step.
    std::unordered_map<Digest, std::size_t, DigestHash> blob_indices{};

    bool operator==(const Application&) const = default;

    // The position of the blob holding exactly `bytes`, added when new.
    std::size_t add_blob(Bytes bytes);

    // The structural rules; the first that fails is reported (Invalid).
    Result<void, PackageError> validate() const;

    // SHA-256 over the application's content (blobs through their digests).
    Digest build_digest() const;

    // The flat memory image of one tile, from its lowest segment address.
    // Logs trace_tile_image.
    Result<Bytes, PackageError> tile_image(std::uint32_t physical_tile) const;

    // Reads one package message from the start of `file`; the result has
    // passed the header, blob digest, validation and build digest checks.
    static Result<Application, PackageError> read(io::InputFile file);

    // Validates the application and writes it as a package file: its blobs
    // compressed on every core and streamed to the file as they come, so
    // that only a few compressed blobs are held at a time. The file's bytes
    // do not depend on the number of cores. The file is committed on
    // success; a failure of the output is a Capnp error and leaves the
    // target untouched. (A target without positions, such as a pipe, gets
    // the package assembled in memory first.)
    Result<void, PackageError> write(io::OutputFile file) const;

    // The same package file's bytes, assembled in memory.
    Result<Bytes, PackageError> encode() const;

    // Builds an application from a legacy "IPUIMG1" tile image.
    static Result<Application, PackageError> import_ipuimg(std::span<const std::byte> bytes);
};

// The trace record of one tile image being rebuilt, as Application::tile_image
// logs it. A caller that takes an image straight from its blob, without the
// copy, logs it too, so that the log does not depend on the shortcut.
void trace_tile_image(std::uint32_t physical_tile, std::uint32_t load_base, std::uint64_t image_bytes);

}  // namespace ipu::package
