// The host exchange of a package with host calls, as the application on the
// device runs it: the startup rendezvous, the calls phase by phase over the
// host pages, and the completion of a generated host graph. The device finds
// the pages, slices and command word in host memory with its own code, from
// what it learnt of the package.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "ipu/base/bytes.hpp"
#include "sim_hardware.hpp"
#include "varnel/testing/sim_device.hpp"

namespace varnel::testing {

namespace {


// The status word of a context trapped on an instruction it does not know.
constexpr std::uint32_t kInvalidInstructionStatus = 12u << 4;
constexpr std::uint32_t kAcknowledge = 1;
// An input string longer than this is more than the device can hold.
constexpr std::uint64_t kLongestInput = std::uint64_t{1} << 32;
constexpr std::string_view kGraphCall = "graph";

std::string pages_text(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pages) {
    std::vector<std::string> items;
    for (const auto& [index, size] : pages) items.push_back(fmt::format("{}:{}", index, size));
    return fmt::format("[{}]", fmt::join(items, ", "));
}

// The largest file_offset + size of the slices; none when one overflows.
std::optional<std::uint64_t> string_end(const std::vector<ipu::package::HostSlice>& slices) {
    std::uint64_t end = 0;
    for (const auto& slice : slices) {
        if (slice.size > std::numeric_limits<std::uint64_t>::max() - slice.file_offset) return std::nullopt;
        end = std::max(end, slice.file_offset + slice.size);
    }
    return end;
}

}  // namespace

// --- Startup rendezvous -------------------------------------------------------------

void SimDevice::exchange_mark(std::uint32_t value) {
    if (value == 0) return;
    if (exchange_.step != Exchange::Step::Waiting) {
        fault(fmt::format("mark {} after the startup rendezvous began", value));
        return;
    }
    // GS2 reads busy until the device answers the mark by clearing it.
    registers_[hw::kGs2 / 4] = 1;
    exchange_.step = Exchange::Step::Answering;
    exchange_.detached_all = false;
    exchange_.attached.clear();
    if (behaviour_.stall_rendezvous == SimRendezvousStall::Mark) return;
    after(behaviour_.sync_time, [this] {
        registers_[hw::kGs1 / 4] = 0;
        registers_[hw::kGs2 / 4] = 0;
        exchange_.step = Exchange::Step::Attaching;
    });
}

void SimDevice::exchange_detached_all() {
    exchange_.detached_all = true;
    exchange_.attached.clear();
}

void SimDevice::exchange_attached(std::uint32_t index, std::uint32_t size) {
    exchange_.attached.emplace_back(index, size);
}

void SimDevice::check_attached_pages() {
    const ipu::package::HostExchange& exchange = *application_->host_exchange;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
    for (const std::uint32_t index : exchange.attach_order) {
        const auto page = std::find_if(exchange.pages.begin(), exchange.pages.end(),
                                       [&](const auto& candidate) { return candidate.index == index; });
        expected.emplace_back(index, page == exchange.pages.end() ? 0 : static_cast<std::uint32_t>(page->size));
    }
    if (!exchange_.detached_all) violation("startup rendezvous acknowledged without the detach of all host buffers");
    if (exchange_.attached != expected) {
        violation(fmt::format("startup rendezvous: pages attached {}, expected {}", pages_text(exchange_.attached),
                              pages_text(expected)));
    }
}

// --- Acknowledgements -------------------------------------------------------------

void SimDevice::exchange_acknowledge(std::uint32_t value) {
    using S = Exchange::Step;
    switch (exchange_.step) {
        // Before the rendezvous, and before the device answered the mark
        // (as "load" preloads its credits after the release), GS2 is
        // stored as any register; the answer then clears it.
        case S::Waiting:
        case S::Answering:
        case S::Held: return;
        case S::Acknowledging:
        case S::Working:
            fault(fmt::format("GS2 written with {} while the device works on an acknowledgement", value));
            return;
        default: break;
    }
    if (value != kAcknowledge) {
        fault(fmt::format("GS2 written with {}; the host acknowledges with 1", value));
        return;
    }
    switch (exchange_.step) {
        case S::Attaching:
            check_attached_pages();
            if (behaviour_.stall_rendezvous == SimRendezvousStall::Acknowledgement) {
                exchange_.step = S::Held;
                return;
            }
            exchange_.step = S::Acknowledging;
            after(behaviour_.credit_time, [this] {
                registers_[hw::kGs2 / 4] = 0;
                exchange_.rendezvous_done = true;
                exchange_.fenced = false;
                exchange_.step = Exchange::Step::Ready;
            });
            return;
        case S::Ready: return begin_call();
        case S::Between: return work_on_phase();
        case S::Finished: return final_acknowledgement();
        default: return;
    }
}

void SimDevice::hold(std::string why) {
    fault(std::move(why));
    exchange_.step = Exchange::Step::Held;
}

std::optional<std::span<std::byte>> SimDevice::page_bytes(std::uint32_t page, std::uint64_t offset,
                                                          std::uint64_t size, const std::string& what) {
    const std::span<std::byte> memory = attached_memory(page);
    if (memory.empty()) {
        hold(fmt::format("{}: host page {} is not attached", what, page));
        return std::nullopt;
    }
    if (offset > memory.size() || size > memory.size() - offset) {
        hold(fmt::format("{}: {} bytes at {} reach past the {} bytes of host page {}", what, size, offset,
                         memory.size(), page));
        return std::nullopt;
    }
    return memory.subspan(offset, size);
}

// --- Calls --------------------------------------------------------------------------

void SimDevice::begin_call() {
    const ipu::package::HostExchange& exchange = *application_->host_exchange;
    const std::uint64_t number = ++exchange_.calls;
    exchange_.phase = 0;
    if (!exchange_.fenced) {
        violation(fmt::format("call {}: command word handed over without a memory fence since the previous call",
                              number));
    }
    const auto word = page_bytes(exchange.command_page, exchange.command_offset, 4,
                                 fmt::format("call {} command word", number));
    if (!word) return;
    const std::uint32_t command = ipu::bytes::load_u32(*word);

    const auto call = std::find_if(exchange.calls.begin(), exchange.calls.end(),
                                   [&](const auto& candidate) { return candidate.command == command; });
    if (call == exchange.calls.end() || behaviour_.unknown_commands.count(command) != 0) {
        // The application traps on a command it does not know, and never
        // answers the acknowledgement.
        const std::uint32_t first = application_->tiles.front();
        if (first < hw::kTiles) {
            SimTile& trapped = tile(static_cast<std::uint16_t>(first));
            trapped.state[0] = 3;
            trapped.status[0] = kInvalidInstructionStatus;
            trapped.program_counter[0] = application_->first_entry_point;
        }
        exchange_.step = Exchange::Step::Held;
        return;
    }
    if (call->phases == 0) return hold(fmt::format("call {}: command {} names a call without phases", number, command));
    const auto input_end = string_end(call->inputs);
    if (!input_end || *input_end > kLongestInput) {
        return hold(fmt::format("call {}: the input string of {} is too long", number, call->name));
    }
    exchange_.call = static_cast<std::size_t>(call - exchange.calls.begin());
    // The input string as the device reads it; handshakes alone read nothing.
    if (behaviour_.exchange_data) {
        exchange_.input.assign(*input_end, std::byte{0});
    } else {
        exchange_.input.clear();
    }
    work_on_phase();
}

void SimDevice::work_on_phase() {
    const ipu::package::HostCall& call = application_->host_exchange->calls[exchange_.call];
    const std::uint32_t phase = exchange_.phase;
    if (behaviour_.hold_phase == SimCallPhase{exchange_.calls, phase}) {
        exchange_.step = Exchange::Step::Held;
        return;
    }
    // Input slice t is read during phase 2t.
    if (behaviour_.exchange_data && phase % 2 == 0 && phase / 2 < call.inputs.size()) {
        const ipu::package::HostSlice& slice = call.inputs[phase / 2];
        const std::string what = fmt::format("call {} phase {} input slice {}", exchange_.calls, phase, phase / 2);
        const auto bytes = page_bytes(slice.page, slice.page_offset, slice.size, what);
        if (!bytes) return;
        std::memcpy(exchange_.input.data() + slice.file_offset, bytes->data(), bytes->size());
    }
    exchange_.step = Exchange::Step::Working;
    after(behaviour_.credit_time, [this] { end_phase(); });
}

void SimDevice::end_phase() {
    const ipu::package::HostExchange& exchange = *application_->host_exchange;
    const ipu::package::HostCall& call = exchange.calls[exchange_.call];
    const std::uint32_t phase = exchange_.phase;
    const std::uint64_t inputs = call.inputs.size();
    // Output slice j is written during phase 2(n + j) + 1, byte x of the
    // output string as x + command + D[x mod L] (mod 256), D being the input
    // string as read and L its length.
    if (behaviour_.exchange_data && phase % 2 == 1 && phase / 2 >= inputs && phase / 2 - inputs < call.outputs.size()) {
        const std::uint64_t j = phase / 2 - inputs;
        const ipu::package::HostSlice& slice = call.outputs[j];
        const auto bytes = page_bytes(slice.page, slice.page_offset, slice.size,
                                      fmt::format("call {} phase {} output slice {}", exchange_.calls, phase, j));
        if (!bytes) return;
        const std::vector<std::byte>& input = exchange_.input;
        for (std::uint64_t i = 0; i < bytes->size(); ++i) {
            const std::uint64_t x = slice.file_offset + i;
            const std::uint64_t d = input.empty() ? 0 : std::to_integer<std::uint64_t>(input[x % input.size()]);
            (*bytes)[i] = static_cast<std::byte>(x + call.command + d);
        }
    }
    exchange_.step = Exchange::Step::Between;
    if (++exchange_.phase == call.phases) {
        exchange_.completed.push_back(call.name);
        exchange_.fenced = false;
        exchange_.step = Exchange::Step::Ready;
        const bool graph = call.name == kGraphCall && application_->runtime_completion;
        if (graph && ++exchange_.graph_runs == call.invocations) {
            if (behaviour_.graph_completion == SimGraphCompletion::LastPhase) {
                complete_at(*application_->runtime_completion);
            } else {
                exchange_.step = Exchange::Step::Finished;
            }
        }
    }
    registers_[hw::kGs2 / 4] = 0;
}

// --- The end of a generated host graph --------------------------------------------

void SimDevice::final_acknowledgement() {
    const std::uint64_t number = ++exchange_.final_acknowledgements;
    if (behaviour_.graph_completion == SimGraphCompletion::FinalAcknowledgement) {
        // Completes while the acknowledgement is still pending.
        after(behaviour_.credit_time, [this] { complete_at(*application_->runtime_completion); });
        return;
    }
    const auto& consumed = behaviour_.final_acknowledgements_consumed;
    if (consumed && number > *consumed) return;
    after(behaviour_.credit_time, [this] { registers_[hw::kGs2 / 4] = 0; });
}

}  // namespace varnel::testing
