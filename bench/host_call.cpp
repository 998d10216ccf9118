// One host call through the simulated device with zero register access
// time: 64 MiB of input into a host page and 64 MiB of output out of
// another (the prepared form), and the same bytes through one page in place
// (the streamed form), against a plain memcpy of the same bytes; and the
// cost of one phase handshake. Goal: the call costs at most four memcpy
// passes over its bytes.
//
// The device answers every acknowledgement at once, leaves the pages alone
// and keeps no copy of the input, so the times are the host's own: the
// copies, the poison, the output string, the fences and the handshakes. One more figure has the
// model also read the input and compute every output byte, as the device
// would do on its own.
//
//     build/bench/bench_host_call [rounds]    (default 5)

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "ipu/base/memory.hpp"
#include "ipu/driver/device.hpp"
#include "ipu/driver/host_session.hpp"
#include "ipu/driver/loader.hpp"
#include "measure.hpp"
#include "varnel/testing/device_fixtures.hpp"
#include "varnel/testing/sim_device.hpp"

namespace {

using bench::median;
using bench::seconds_since;
using ipu::package::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kBytes = 64 * kMiB;
constexpr std::uint32_t kHandshakePhases = 20000;

// Page 1: input, page 2: output, page 3: the command word, page 4: in place.
ipu::package::HostExchange exchange() {
    using ipu::package::HostSlice;
    ipu::package::HostExchange exchange;
    exchange.command_page = 3;
    exchange.pages = {{.index = 1, .size = kBytes}, {.index = 2, .size = kBytes}, {.index = 3, .size = 4096},
                      {.index = 4, .size = kBytes}};
    exchange.attach_order = {1, 2, 3, 4};
    const HostSlice whole{.page = 1, .size = kBytes};
    exchange.calls = {
        {.name = "prepared",
         .command = 1,
         .phases = 4,
         .inputs = {whole},
         .outputs = {{.page = 2, .size = kBytes}}},
        {.name = "streamed",
         .command = 2,
         .phases = 5,
         .inputs = {{.page = 4, .size = kBytes}},
         .outputs = {{.page = 4, .size = kBytes}}},
        {.name = "handshakes", .command = 3, .phases = kHandshakePhases},
    };
    return exchange;
}

class Bench {
public:
    Bench() : application_(varnel::testing::loadable_application()) {
        application_.host_exchange = exchange();
        sim_.set_access_time(Clock::duration::zero());
        sim_.behaviour().credit_time = Clock::duration::zero();
        sim_.behaviour().sync_time = Clock::duration::zero();
        sim_.behaviour().exchange_data = false;
        sim_.know_application(application_);
        device_.emplace(ipu::driver::Device::open(sim_, "/dev/ipu0").take());
        auto loader = ipu::driver::Loader::create(*device_, varnel::testing::bootloader_elf()).take();
        check(loader.load(application_, 0));
        session_.emplace(ipu::driver::HostSession::create(*device_, application_.host_exchange).take());
        check(session_->start());
    }

    // Seconds for one call, the model's record of it dropped first.
    double call(const char* name, const Bytes& input) {
        sim_.clear_events();
        const auto start = Clock::now();
        auto output = session_->invoke(name, input);
        const double elapsed = seconds_since(start);
        if (!output.ok()) throw std::runtime_error(output.error().display());
        if (output->size() != input.size() && !input.empty()) throw std::runtime_error("short output");
        return elapsed;
    }

    void device_moves_data(bool moves) { sim_.behaviour().exchange_data = moves; }

private:
    template <class R>
    static void check(const R& result) {
        if (!result.ok()) throw std::runtime_error(result.error().display());
    }

    ipu::package::Application application_;
    varnel::testing::SimDevice sim_;
    std::optional<ipu::driver::Device> device_;
    std::optional<ipu::driver::HostSession> session_;
};

// Where a memcpy writes: memory whose pages are already there, or memory
// never touched before, as a new output string's is, in pages of 4 KiB or
// (as the session asks for its output strings) in huge pages.
enum class Target { warm, fresh, fresh_huge };

double memcpy_seconds(std::uint64_t bytes, Target target = Target::warm) {
    std::vector<std::byte> from(bytes, std::byte{1});
    auto* to = static_cast<std::byte*>(std::malloc(bytes));
    if (to == nullptr) throw std::runtime_error("out of memory");
    if (target == Target::warm) std::memset(to, 2, bytes);
    if (target == Target::fresh_huge) ipu::memory::prefer_huge_pages({to, bytes});
    const auto start = Clock::now();
    std::memcpy(to, from.data(), bytes);
    const double elapsed = seconds_since(start);
    const bool copied = to[bytes / 2] == std::byte{1};
    std::free(to);
    if (!copied) throw std::runtime_error("memcpy");
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    Bench bench;
    Bytes input(kBytes);
    for (std::uint64_t i = 0; i < kBytes; ++i) input[i] = static_cast<std::byte>(i * 7 + 3);

    std::vector<double> prepared, streamed, handshakes, copy, copy_both, copy_fresh, copy_fresh_huge;
    bench.call("prepared", input);  // the pages and the allocator warmed once
    for (int round = 0; round < rounds; ++round) {
        prepared.push_back(bench.call("prepared", input));
        streamed.push_back(bench.call("streamed", input));
        handshakes.push_back(bench.call("handshakes", {}) / kHandshakePhases);
        copy.push_back(memcpy_seconds(kBytes));
        copy_both.push_back(memcpy_seconds(2 * kBytes));
        copy_fresh.push_back(memcpy_seconds(kBytes, Target::fresh));
        copy_fresh_huge.push_back(memcpy_seconds(kBytes, Target::fresh_huge));
    }
    bench.device_moves_data(true);
    const double with_device = bench.call("prepared", input);

    const double one = median(copy);
    const double both = median(copy_both);
    fmt::print("host call of 64 MiB in and 64 MiB out, medians of {} rounds, zero register access time\n", rounds);
    fmt::print("  memcpy of 64 MiB          {:8.1f} ms\n", 1e3 * one);
    fmt::print("  memcpy of 128 MiB         {:8.1f} ms   (the call's bytes: input and output)\n", 1e3 * both);
    fmt::print("  memcpy of 64 MiB into memory never touched before {:.1f} ms in 4 KiB pages, {:.1f} ms in huge "
               "pages (what a new output string costs at least)\n",
               1e3 * median(copy_fresh), 1e3 * median(copy_fresh_huge));
    fmt::print("  prepared call             {:8.1f} ms   {:.2f} memcpy passes over its 128 MiB "
               "({:.2f} over 64 MiB): input copied in, output poisoned, then copied out into a new string\n",
               1e3 * median(prepared), median(prepared) / both, median(prepared) / one);
    fmt::print("  streamed call, in place   {:8.1f} ms   {:.2f} memcpy passes over its 128 MiB "
               "({:.2f} over 64 MiB): input copied in, output captured into a new string\n",
               1e3 * median(streamed), median(streamed) / both, median(streamed) / one);
    fmt::print("  one phase handshake       {:8.2f} us   (wait, acknowledgement with its read-back, wait; over "
               "{} phases)\n",
               1e6 * median(handshakes), kHandshakePhases);
    fmt::print("  prepared call with the model reading the input and computing every output byte: {:.1f} ms\n",
               1e3 * with_device);
    fmt::print("  goal: at most 4 memcpy passes over the call's bytes: prepared {}, streamed {}\n",
               median(prepared) <= 4 * both ? "met" : "missed", median(streamed) <= 4 * both ? "met" : "missed");
    return 0;
}
