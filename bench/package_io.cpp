// Writing and reading a full-size package: 1472 tiles, each a distinct
// 600 KiB image, against the command-line zstd and sha256sum on the same
// bytes (the writer's work is mostly compression, the reader's mostly
// decompression and hashing), and each one's peak resident memory against
// the package's size.
//
// Every case runs in a forked child of a small parent, so that its peak is
// its own: the writer's child holds the application it writes (its blobs
// uncompressed, as any command that writes a package does), the reader's
// the application it reads. The parent itself never reads or writes a
// package: a forked child could not use the worker threads that would start.
// Rounds alternate the cases, and the medians are compared.
//
// Besides, the read of a package of 200,000 blobs of 300 bytes: what the
// reader costs per blob, apart from decoding.
//
//     build/bench/bench_package_io [rounds]    (default 5)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipu/base/io.hpp"
#include "ipu/package/application.hpp"
#include "measure.hpp"
#include "packages.hpp"
#include "varnel/testing/support.hpp"

namespace {

using bench::in_child;
using bench::load_average;
using bench::median;
using bench::read_package;
using bench::Results;
using bench::seconds_since;
using bench::write_package;
using ipu::package::Application;
using ipu::package::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t tile_count = 1472;
constexpr std::uint32_t image_size = 600 * 1024;
constexpr double mib = 1024.0 * 1024.0;
constexpr std::uint32_t small_blob_count = 200000;
constexpr std::size_t small_blob_size = 300;

void write_images(const std::filesystem::path& path) {
    auto file = ipu::io::OutputFile::create(path).take();
    bench::tile_images(tile_count, image_size, [&](std::uint32_t, const Bytes& image) {
        if (!file.write(image).ok()) throw std::runtime_error("cannot write the images");
    });
    if (!file.commit().ok()) throw std::runtime_error("cannot write the images");
}

// Many small distinct blobs, stored as they are, behind one tile.
Application small_blobs() {
    std::mt19937 random(300);
    Application application;
    for (std::uint32_t blob = 0; blob < small_blob_count; ++blob) {
        Bytes bytes(small_blob_size);
        for (auto& byte : bytes) byte = static_cast<std::byte>(random());
        std::memcpy(bytes.data(), &blob, sizeof blob);
        application.add_blob(std::move(bytes));
    }
    application.tiles.push_back(ipu::package::TileImage{
        .segments = {ipu::package::Segment{.address = 0x4c010, .memory_size = 16, .blob = 0, .file_size = 16}}});
    return application;
}

double run_command(const std::vector<std::string>& args) {
    const auto start = Clock::now();
    const auto result = varnel::testing::run_program(args.front(), {args.begin() + 1, args.end()});
    if (result.status != 0) throw std::runtime_error(args.front() + " failed: " + result.err);
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) try {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    varnel::testing::TempDir folder;
    const auto images = folder / "images.bin";
    const auto compressed = folder / "images.zst";
    const auto package = folder / "bench.ipupkg";
    const auto small_package = folder / "small.ipupkg";
    write_images(images);
    in_child([&] {
        write_package(small_blobs(), small_package);
        return Results{};
    });
    fmt::print("load average before: {}\n", load_average());

    std::vector<double> write_times, read_times, zstd_times, unzstd_times, sha_times, write_peaks, read_peaks,
        small_times;
    for (int round = 0; round < rounds; ++round) {
        const Results written = in_child([&] {
            const Application application = bench::image_application(tile_count, image_size);
            const auto start = Clock::now();
            write_package(application, package);
            return Results{{"seconds", seconds_since(start)}};
        });
        const Results read = in_child([&] {
            const auto start = Clock::now();
            read_package(package);
            return Results{{"seconds", seconds_since(start)}};
        });
        small_times.push_back(in_child([&] {
            const auto start = Clock::now();
            read_package(small_package);
            return Results{{"seconds", seconds_since(start)}};
        }).at("seconds"));
        write_times.push_back(written.at("seconds"));
        write_peaks.push_back(written.at("peak_mib") * mib);
        read_times.push_back(read.at("seconds"));
        read_peaks.push_back(read.at("peak_mib") * mib);
        zstd_times.push_back(
            run_command({"/usr/bin/zstd", "-3", "-T1", "-q", "-f", images.string(), "-o", compressed.string()}));
        unzstd_times.push_back(run_command({"/usr/bin/zstd", "-d", "-q", "-f", compressed.string(), "-o", "/dev/null"}));
        sha_times.push_back(run_command({"/usr/bin/sha256sum", images.string()}));
    }

    const double package_size = static_cast<double>(std::filesystem::file_size(package));
    const double image_bytes = static_cast<double>(tile_count) * image_size;
    const double write_time = median(write_times), read_time = median(read_times);
    const double zstd_time = median(zstd_times), unzstd_time = median(unzstd_times), sha_time = median(sha_times);
    const double write_peak = median(write_peaks), read_peak = median(read_peaks);
    fmt::print("load average after: {}\n", load_average());
    fmt::print("{} rounds, medians; {} images of {} KiB: {:.1f} MiB; package {:.1f} MiB\n", rounds, tile_count,
               image_size / 1024, image_bytes / mib, package_size / mib);
    fmt::print("zstd -3 -T1 {:.0f} ms, zstd -d {:.0f} ms, sha256sum {:.0f} ms\n", 1000 * zstd_time,
               1000 * unzstd_time, 1000 * sha_time);
    fmt::print("package write {:7.0f} ms = {:.2f}x (zstd -3 -T1 + sha256sum)   peak {:.1f} MiB = {:.2f}x the package\n",
               1000 * write_time, write_time / (zstd_time + sha_time), write_peak / mib, write_peak / package_size);
    fmt::print("package read  {:7.0f} ms = {:.2f}x (zstd -d + sha256sum)       peak {:.1f} MiB = {:.2f}x the package\n",
               1000 * read_time, read_time / (unzstd_time + sha_time), read_peak / mib, read_peak / package_size);
    fmt::print("package read of {} blobs of {} bytes ({:.1f} MiB): {:.0f} ms\n", small_blob_count, small_blob_size,
               static_cast<double>(std::filesystem::file_size(small_package)) / mib, 1000 * median(small_times));
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "bench_package_io: %s\n", error.what());
    return 1;
}
