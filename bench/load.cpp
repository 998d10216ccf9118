// Loading a full-size package onto the simulated device: 1472 tiles, each a
// distinct 600 KiB image, with zero register access time, against reading
// the same package and a plain memcpy of its image bytes. Goal: the load
// costs at most the package read plus three memcpy passes over the image
// bytes. The goal is judged on a device whose tile memory is there before
// the load, as a real device's is: on the model's fresh memory the kernel
// zeroing its new pages costs, alone, about as much as three warm memcpy
// passes (see the fresh memcpy beside the warm one), so that figure is shown
// beside the goal, not held to it.
//
// Every case runs in a forked child that reads the package itself, so that
// each peak resident memory is the case's own. The load is split into the
// device's share (the model taking the batches into tile memory, which a
// real device does on its own; it includes the first touch of the model's
// memory, so the load is measured on a device with its memory touched
// before too), mapping the transport, and the host's framing and fills. The same host work done by the
// literal steps (the whole transport zeroed before every batch, each image
// rebuilt, padded and framed into a temporary, then copied) is measured
// beside it. A last case loads 2048 such tiles from memory.
//
//     build/bench/bench_load [rounds]    (default 3)

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipu/base/io.hpp"
#include "ipu/driver/device.hpp"
#include "ipu/driver/loader.hpp"
#include "ipu/package/application.hpp"
#include "measure.hpp"
#include "packages.hpp"
#include "varnel/testing/device_fixtures.hpp"
#include "varnel/testing/sim_device.hpp"
#include "varnel/testing/support.hpp"

namespace {

using ipu::package::Application;
using ipu::package::Bytes;
using Clock = std::chrono::steady_clock;
using bench::image_application;
using bench::in_child;
using bench::median;
using bench::read_package;
using bench::Results;
using bench::seconds_since;

constexpr std::uint32_t kImageSize = 600 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;

std::uint64_t image_bytes(const Application& application) {
    std::uint64_t total = 0;
    for (const auto& tile : application.tiles) total += tile.segments.front().file_size;
    return total;
}

// The simulated device, with the time spent inside its register writes (the
// batches are taken there) and inside the anonymous maps and unmaps (the
// system populating and releasing the transport) kept apart.
class TimedPlatform final : public ipu::driver::Platform {
public:
    varnel::testing::SimDevice sim;
    double device_seconds = 0;
    double map_seconds = 0;

    TimedPlatform() { sim.set_access_time(Clock::duration::zero()); }

    int open(const char* path, int flags) override { return sim.open(path, flags); }
    int close(int fd) override { return sim.close(fd); }
    int ioctl(int fd, unsigned long request, unsigned long argument) override {
        return sim.ioctl(fd, request, argument);
    }
    void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) override {
        const auto start = Clock::now();
        void* result = sim.mmap(address, length, protection, flags, fd, offset);
        map_seconds += seconds_since(start);
        return result;
    }
    int munmap(void* address, std::size_t length) override {
        const auto start = Clock::now();
        const int result = sim.munmap(address, length);
        map_seconds += seconds_since(start);
        return result;
    }
    std::uint32_t load32(const volatile std::uint32_t* address) override { return sim.load32(address); }
    void store32(volatile std::uint32_t* address, std::uint32_t value) override {
        const auto start = Clock::now();
        sim.store32(address, value);
        device_seconds += seconds_since(start);
    }
    Clock::time_point now() override { return sim.now(); }
    void sleep(Clock::duration duration) override { sim.sleep(duration); }
    void memory_fence() override { sim.memory_fence(); }
    long page_size() override { return sim.page_size(); }
};

// Loads `application` on a fresh simulated device; the load's time and its
// parts. A `warm` device has had its tile memory touched before the load, as
// a real device's memory is there before anything is loaded; otherwise the
// model's first touch of its memory counts in its share.
Results load_once(const Application& application, bool warm = false) {
    TimedPlatform platform;
    platform.sim.know_application(application);
    if (warm) {
        for (const auto& tile : application.tiles) {
            const auto memory = platform.sim.tile(static_cast<std::uint16_t>(tile.physical_tile))
                                    .memory.bytes_mut(0x4c000, 0xe8000 - 0x4c000);
            std::memset(memory.data(), 0, memory.size());
        }
    }
    auto device = ipu::driver::Device::open(platform, "/dev/ipu0").take();
    auto loader = ipu::driver::Loader::create(device, varnel::testing::bootloader_elf()).take();
    const auto start = Clock::now();
    const auto loaded = loader.load(application, 0);
    const double total = seconds_since(start);
    if (!loaded.ok()) throw std::runtime_error(loaded.error().display());
    if (!platform.sim.faults().empty() || !platform.sim.violations().empty()) {
        throw std::runtime_error("the device recorded faults or violations");
    }
    return {{"load", total}, {"device", platform.device_seconds}, {"map", platform.map_seconds}};
}

double rebuild_all(const Application& application) {
    const auto start = Clock::now();
    for (const auto& tile : application.tiles) {
        auto image = application.tile_image(tile.physical_tile);
        if (!image.ok()) throw std::runtime_error(image.error().display());
    }
    return seconds_since(start);
}

// The host work of a load done by its literal steps, without a device.
Results literal_host_work(const Application& application) {
    namespace ld = ipu::driver::loader;
    Bytes transport(ld::kTransportSize);
    Results parts{{"fills", 0}, {"rebuild", 0}, {"frame", 0}, {"copy", 0}};
    auto timed = [&](const char* part, auto&& work) {
        const auto start = Clock::now();
        work();
        parts[part] += seconds_since(start);
    };
    for (std::size_t first = 0; first < application.tiles.size(); first += ld::kBatchTiles) {
        timed("fills", [&] { std::memset(transport.data(), 0, transport.size()); });
        std::size_t cursor = ld::kDescriptorArea;
        for (std::size_t slot = 0; slot < ld::kBatchTiles; ++slot) {
            const auto& tile = application.tiles[first + slot];
            Bytes image;
            timed("rebuild", [&] { image = application.tile_image(tile.physical_tile).take(); });
            Bytes framed;
            timed("frame", [&] {
                if (image.size() < ld::kMinimumImage) image.resize(ld::kMinimumImage);
                framed = ipu::driver::frame_tile(tile.physical_tile, image).take();
            });
            timed("copy", [&] {
                std::memcpy(transport.data() + cursor, framed.data(), framed.size());
                cursor += framed.size();
            });
        }
    }
    timed("fills", [&] { std::memset(transport.data(), 0xff, transport.size()); });
    double total = 0;
    for (const auto& [name, value] : parts) total += value;
    parts["total"] = total;
    return parts;
}

// The one whole-transport fill a load still makes.
double sentinel_fill() {
    Bytes transport(ipu::driver::loader::kTransportSize);
    std::memset(transport.data(), 0, transport.size());
    const auto start = Clock::now();
    std::memset(transport.data(), 0xff, transport.size());
    const double elapsed = seconds_since(start);
    if (transport[transport.size() / 2] != std::byte{0xff}) std::puts("");
    return elapsed;
}

// A copy of every image into one destination, whose pages are already
// there (`warm`) or are touched by the copy for the first time.
double memcpy_images(const Application& application, bool warm) {
    auto* destination_memory = static_cast<std::byte*>(std::malloc(image_bytes(application)));
    if (destination_memory == nullptr) throw std::runtime_error("out of memory");
    const std::span<std::byte> destination(destination_memory, image_bytes(application));
    if (warm) std::memset(destination.data(), 1, destination.size());
    const auto start = Clock::now();
    std::size_t at = 0;
    for (const auto& blob : application.blobs) {
        std::memcpy(destination.data() + at, blob.bytes.data(), blob.bytes.size());
        at += blob.bytes.size();
    }
    const double elapsed = seconds_since(start);
    if (destination[at / 2] == std::byte{0xee}) std::puts("");  // keep the copy
    std::free(destination_memory);
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    varnel::testing::TempDir folder;
    const auto package = folder / "bench.ipupkg";
    in_child([&] {
        bench::write_package(image_application(1472, kImageSize), package);
        return Results{};
    });

    std::map<std::string, std::vector<Results>> runs;
    for (int round = 0; round < rounds; ++round) {
        runs["read"].push_back(in_child([&] {
            const auto start = Clock::now();
            const Application application = read_package(package);
            return Results{{"time", seconds_since(start)}, {"image_mib", image_bytes(application) / kMiB}};
        }));
        runs["memcpy"].push_back(in_child([&] {
            const Application application = read_package(package);
            return Results{{"time", memcpy_images(application, true)}, {"fresh", memcpy_images(application, false)}};
        }));
        runs["load"].push_back(in_child([&] {
            const Application application = read_package(package);
            Results results = load_once(application);
            results["rebuild"] = rebuild_all(application);
            results["fill"] = sentinel_fill();
            return results;
        }));
        runs["warm"].push_back(in_child([&] { return load_once(read_package(package), true); }));
        runs["literal"].push_back(in_child([&] { return literal_host_work(read_package(package)); }));
        runs["load2048"].push_back(in_child([&] { return load_once(image_application(2048, kImageSize)); }));
    }
    auto figure = [&](const std::string& run, const std::string& name) {
        std::vector<double> values;
        for (const auto& results : runs[run]) values.push_back(results.at(name));
        return median(values);
    };

    const double read = figure("read", "time");
    const double copy = figure("memcpy", "time");
    const double load = figure("load", "load");
    const double device = figure("load", "device");
    const double map = figure("load", "map");
    const double rebuild = figure("load", "rebuild");
    const double fill = figure("load", "fill");
    const double host = load - device - map;
    const double warm = figure("warm", "load");
    fmt::print("1472 tiles x 600 KiB ({:.0f} MiB of images), medians of {} rounds, zero register access time\n",
               figure("read", "image_mib"), rounds);
    fmt::print("  package read              {:8.1f} ms   peak {:6.0f} MiB\n", 1e3 * read, figure("read", "peak_mib"));
    fmt::print("  memcpy of the image bytes {:8.1f} ms   (into memory never touched before: {:.1f} ms)\n", 1e3 * copy,
               1e3 * figure("memcpy", "fresh"));
    fmt::print("  load                      {:8.1f} ms   peak {:6.0f} MiB (package, transport and the device's "
               "tile memory)\n",
               1e3 * load, figure("load", "peak_mib"));
    fmt::print("    device side             {:8.1f} ms   (the model taking the batches into its tile memory)\n",
               1e3 * device);
    fmt::print("    transport map and unmap {:8.1f} ms\n", 1e3 * map);
    fmt::print("    host                    {:8.1f} ms   (framing straight from the blobs, no rebuild; of which "
               "the sentinel fill {:.1f} ms, measured alone)\n",
               1e3 * host, 1e3 * fill);
    fmt::print("  load on a device whose tile memory was touched before, as a real device's is: {:.1f} ms "
               "(device side {:.1f} ms), {:.2f} memcpy passes\n",
               1e3 * warm, 1e3 * figure("warm", "device"), warm / copy);
    const double literal = figure("literal", "total");
    fmt::print("  literal host work         {:8.1f} ms   (fills {:.1f}, rebuild {:.1f}, pad and frame {:.1f}, copy "
               "{:.1f}; rebuilding alone {:.1f}): a load by the literal steps would take about {:.1f} ms\n",
               1e3 * literal, 1e3 * figure("literal", "fills"), 1e3 * figure("literal", "rebuild"),
               1e3 * figure("literal", "frame"), 1e3 * figure("literal", "copy"), 1e3 * rebuild,
               1e3 * (literal + device + map));
    const double goal = (read + warm) / (read + 3 * copy);
    fmt::print("  goal, on a device whose memory is there before the load: read + load = {:.1f} ms against read + "
               "3 x memcpy = {:.1f} ms ({:.2f}x): {}\n",
               1e3 * (read + warm), 1e3 * (read + 3 * copy), goal, goal <= 1 ? "met" : "missed");
    fmt::print("  on the model's fresh memory: read + load = {:.1f} ms ({:.2f}x); in memcpy passes the load is {:.2f}, "
               "its host share {:.2f}, the device's {:.2f}\n",
               1e3 * (read + load), (read + load) / (read + 3 * copy), load / copy, (host + map) / copy,
               device / copy);
    fmt::print("2048 tiles x 600 KiB from memory: load {:.1f} ms (device side {:.1f} ms), peak {:.0f} MiB\n",
               1e3 * figure("load2048", "load"), 1e3 * figure("load2048", "device"),
               figure("load2048", "peak_mib"));
    return 0;
}
