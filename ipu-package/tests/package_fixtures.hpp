#pragma once
// Applications and package bytes shared by the package tests.

#include <capnp/message.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdint>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/package/application.hpp"
#include "ipu/package/message.hpp"
#include "ipu/package/schema/application.capnp.h"
#include "varnel/testing/legacy_image.hpp"
#include "varnel/testing/profiles.hpp"
#include "varnel/testing/support.hpp"

namespace ipu::package::fixtures {

inline Bytes bytes_of(std::string_view text) {
    const auto* first = reinterpret_cast<const std::byte*>(text.data());
    return Bytes(first, first + text.size());
}

inline Bytes repeated(std::size_t size, std::uint8_t value) { return Bytes(size, std::byte{value}); }

using varnel::testing::noise;

// One tile at the image base with one segment over a whole blob.
inline Application minimal_application(Bytes blob = bytes_of("tile program")) {
    Application application;
    const auto size = static_cast<std::uint32_t>(blob.size());
    const std::size_t index = application.add_blob(std::move(blob));
    application.tiles.push_back(TileImage{.physical_tile = 0,
                                          .entry_point = 0x4c010,
                                          .segments = {Segment{.address = 0x4c010,
                                                               .memory_size = size + 16,
                                                               .blob = index,
                                                               .file_size = size,
                                                               .flags = 7}}});
    return application;
}

// Something in every field: empty, repetitive and random blobs, several
// tiles and segments, all three binding lists, host calls with one and three
// invocations, entry points with and without external syncs, configuration
// writes.
inline Application rich_application() {
    Application application;
    application.compiler_version = "popc 3.4 / varnel";
    const std::size_t empty = application.add_blob({});
    const std::size_t zeros = application.add_blob(repeated(4096, 0));
    const std::size_t random = application.add_blob(noise(3000, 17));
    application.tiles.push_back(TileImage{
        .physical_tile = 4,
        .entry_point = 0x4c010,
        .command_address = 0x4d000,
        .diagnostic_address = 0x4e000,
        .segments = {Segment{.address = 0x4c010, .memory_size = 4096, .blob = zeros, .file_size = 4096, .flags = 7},
                     Segment{.address = 0x60000, .memory_size = 0x2000, .blob = random, .blob_offset = 100,
                             .file_size = 2000, .flags = 5},
                     Segment{.address = 0x70000, .memory_size = 0, .blob = empty, .flags = 0}},
    });
    application.tiles.push_back(TileImage{
        .physical_tile = 1,
        .entry_point = 0x4c020,
        .segments = {Segment{.address = 0x4c010, .memory_size = 3000, .blob = random, .file_size = 3000, .flags = 7}},
    });
    application.inputs.push_back(Binding{.name = "tokens",
                                         .dtype = "int32",
                                         .shape = {2, 8},
                                         .slices = {RegionSlice{4, 0x80000, 0, 32}, RegionSlice{1, 0x80000, 32, 32}}});
    application.outputs.push_back(
        Binding{.name = "runtime-completion", .dtype = "uint32", .shape = {}, .slices = {RegionSlice{4, 0x81000, 0, 4}}});
    application.outputs.push_back(Binding{.name = "logits", .dtype = "float32", .shape = {8}, .slices = {}});
    application.weights.push_back(
        Binding{.name = "w0", .dtype = "float16", .shape = {4, 4}, .slices = {RegionSlice{1, 0x90000, 0, 32}}});
    application.host_exchange = HostExchange{
        .startup_mark = 3,
        .command_page = 1,
        .command_offset = 0x40,
        .pages = {HostPage{0, 0x10000}, HostPage{1, 0x1000}},
        .attach_order = {1, 0, 1},
        .calls = {HostCall{.name = "initialize",
                           .command = 1,
                           .phases = 2,
                           .inputs = {HostSlice{0, 0, 0, 128}},
                           .outputs = {},
                           .invocations = 1},
                  HostCall{.name = "graph",
                           .command = 2,
                           .phases = 5,
                           .inputs = {HostSlice{0, 0x100, 0, 64}},
                           .outputs = {HostSlice{0, 0x200, 0, 64}, HostSlice{1, 0x80, 64, 16}},
                           .invocations = 3}},
    };
    application.entry_points = {EntryPoint{"initialize", 1, 0}, EntryPoint{"graph", 2, 5}};
    application.device_config_writes = {DeviceConfigWrite{0x3044, 0x800}, DeviceConfigWrite{0, 1}};
    return application;
}

// An anonymous in-memory file holding `bytes`, positioned at its start.
inline io::InputFile memory_file(std::span<const std::byte> bytes) {
    int fd = ::memfd_create("package", MFD_CLOEXEC);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written <= 0) break;
        done += static_cast<std::size_t>(written);
    }
    ::lseek(fd, 0, SEEK_SET);
    return io::InputFile(fd);
}

inline Result<Application, PackageError> read_bytes(std::span<const std::byte> bytes) {
    return Application::read(memory_file(bytes));
}

inline Bytes encode(const Application& application) { return application.encode().value(); }

// The package's message, rebuilt after `edit` changed it.
inline Bytes edited(const Bytes& package, const std::function<void(schema::Application::Builder)>& edit) {
    auto input = MessageInput::read(std::span(package)).take();
    capnp::MallocMessageBuilder builder;
    builder.setRoot(input.root<schema::Application>());
    edit(builder.getRoot<schema::Application>());
    return varnel::testing::message_bytes(builder);
}

inline capnp::Data::Reader data_of(const Bytes& bytes) {
    return capnp::Data::Reader(reinterpret_cast<const kj::byte*>(bytes.data()), bytes.size());
}

// `content` as one Zstandard frame, as a streaming encoder writes it (the
// zstd tool reading a pipe, say), with or without the content size and
// checksum in its header. An encoder that is not told the size fits neither
// header nor window to it.
inline Bytes zstd_frame(std::span<const std::byte> content, bool content_size, bool checksum = false) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    if (content_size) ZSTD_CCtx_setPledgedSrcSize(context, content.size());
    Bytes frame(ZSTD_compressBound(content.size()) + 64);
    ZSTD_inBuffer input{content.data(), content.size(), 0};
    ZSTD_outBuffer output{frame.data(), frame.size(), 0};
    ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);
    while (ZSTD_compressStream2(context, &output, &input, ZSTD_e_end) > 0 && output.pos < output.size) {
    }
    ZSTD_freeCCtx(context);
    frame.resize(output.pos);
    return frame;
}

inline Bytes joined(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// What package-probe (testing/tools/package_probe.cpp) reports of a package
// read or written in a process of its own.
struct Probe {
    int status = -1;      // exit status, or 128 + the signal that ended it
    std::string result{};  // "ok", or the error
    long peak_kib = -1;   // what a read added to the peak resident memory
    std::uint64_t main_blocked = 0;            // the signals the main thread blocks
    std::vector<std::uint64_t> worker_blocked;  // those each other thread blocks
};

inline Probe probe(const std::vector<std::string>& args) {
    const auto run = varnel::testing::run_program(varnel::testing::package_probe_binary(), args);
    Probe probe;
    probe.status = run.status;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const auto blank = line.find(' ');
        const std::string key = line.substr(0, blank), value = line.substr(blank + 1);
        if (key == "result") probe.result = value;
        if (key == "peak_kib") probe.peak_kib = std::stol(value);
        if (key == "thread") {
            const std::uint64_t blocked = std::stoull(value.substr(value.find(' ') + 1), nullptr, 16);
            if (value.starts_with("main")) {
                probe.main_blocked = blocked;
            } else {
                probe.worker_blocked.push_back(blocked);
            }
        }
    }
    return probe;
}

inline std::uint64_t signal_bit(int signal) { return std::uint64_t{1} << (signal - 1); }

}  // namespace ipu::package::fixtures
