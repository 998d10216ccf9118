// The host session: page layout, startup rendezvous with the page attach,
// the write jitter, and host calls in their prepared and streamed forms.

#include "ipu/driver/host_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <tuple>

#include "ipu/base/bytes.hpp"
#include "ipu/base/log.hpp"
#include "ipu/base/memory.hpp"
#include "ipu/base/text.hpp"

namespace ipu::driver {

namespace {

using namespace std::chrono_literals;
using package::Bytes;
using package::HostCall;
using package::HostSlice;
using PageMap = std::map<std::uint32_t, HostPageRange>;

constexpr auto kHandshakeLimit = 10s;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// wyrand's constants.
constexpr std::uint64_t kWyIncrement = 0x2d358dccaa6c78a5;
constexpr std::uint64_t kWyMix = 0x8bb84b93962eacc9;

using u128 = unsigned __int128;

std::string name_of(const HostCall& call) { return text::visible(call.name); }

// offset + size, when it fits in 64 bits.
std::optional<std::uint64_t> end_of(std::uint64_t offset, std::uint64_t size) {
    if (size > kMax - offset) return std::nullopt;
    return offset + size;
}

// [offset, offset + size) lies inside [0, limit).
bool inside(std::uint64_t offset, std::uint64_t size, std::uint64_t limit) {
    return offset <= limit && size <= limit - offset;
}

DriverResult<std::uint64_t> slices_end(const HostCall& call, const std::vector<HostSlice>& slices) {
    std::uint64_t end = 0;
    for (const auto& slice : slices) {
        const auto slice_end = end_of(slice.file_offset, slice.size);
        if (!slice_end) {
            return fail(DriverError::invalid(fmt::format("host call {} slice file range overflows", name_of(call))));
        }
        end = std::max(end, *slice_end);
    }
    return end;
}

// The slice's bytes in the storage. The page's range lies inside the
// storage by construction; the slice must lie inside its page.
template <class Byte>
DriverResult<std::span<Byte>> slice_in_storage(std::span<Byte> storage, const PageMap& pages, const HostSlice& slice,
                                               const char* missing_page) {
    const auto page = pages.find(slice.page);
    if (page == pages.end()) return fail(DriverError::invalid(missing_page));
    const HostPageRange& range = page->second;
    // Cannot fail once `create` has checked the protocol; kept so that no copy can ever leave its page.
    if (!inside(slice.page_offset, slice.size, range.size)) {
        return fail(DriverError::invalid(fmt::format("host slice reaches past host page {}", slice.page)));
    }
    return storage.subspan(range.offset + slice.page_offset, slice.size);
}

// The slice's bytes in a call's input string.
DriverResult<std::span<const std::byte>> slice_in_input(std::span<const std::byte> string, const HostSlice& slice) {
    // Cannot fail for an input of the call's own length; kept so that no copy can ever leave the string.
    if (!inside(slice.file_offset, slice.size, string.size())) {
        return fail(DriverError::invalid("host slice lies outside its call's bytes"));
    }
    return string.subspan(slice.file_offset, slice.size);
}

// Copies the slice's bytes of the input string into the storage.
DriverResult<void> copy_input_slice(std::span<std::byte> storage, const PageMap& pages, const HostSlice& slice,
                                    std::span<const std::byte> input) {
    const auto to = IPU_TRY(slice_in_storage(storage, pages, slice, "missing input page"));
    const auto from = IPU_TRY(slice_in_input(input, slice));
    if (!to.empty()) std::memcpy(to.data(), from.data(), to.size());
    return {};
}

// Where the command word lies in the storage, once its page is known and
// holds all four bytes of it.
DriverResult<std::uint64_t> command_word_offset(const package::HostExchange& protocol, const PageMap& pages) {
    const auto page = pages.find(protocol.command_page);
    if (page == pages.end()) return fail(DriverError::invalid("missing command page"));
    if (!inside(protocol.command_offset, 4, page->second.size)) {
        return fail(DriverError::invalid(
            fmt::format("command word reaches past host page {}", protocol.command_page)));
    }
    return page->second.offset + protocol.command_offset;
}

// Every slice of every call, and the command word, inside its page: what
// every later copy relies on. A call's file ranges are that call's own
// business, checked when it runs, so that one malformed call cannot keep
// the others from running.
DriverResult<void> check_protocol(const package::HostExchange& protocol, const PageMap& pages) {
    for (const auto& call : protocol.calls) {
        for (const auto* slices : {&call.inputs, &call.outputs}) {
            for (const auto& slice : *slices) {
                const auto page = pages.find(slice.page);
                if (page == pages.end()) {
                    return fail(DriverError::invalid(
                        fmt::format("host call {} references missing host page {}", name_of(call), slice.page)));
                }
                if (!inside(slice.page_offset, slice.size, page->second.size)) {
                    return fail(DriverError::invalid(
                        fmt::format("host call {} slice reaches past host page {}", name_of(call), slice.page)));
                }
            }
        }
    }
    if (protocol.calls.empty()) return {};
    IPU_TRY(command_word_offset(protocol, pages));
    return {};
}

// Detaches the pages newest first. A page attached twice is detached twice;
// once the first of those detaches has succeeded nothing is attached under
// the index any more, so a refusal of the second is expected and is no
// reason to keep the storage mapped. Any other refusal keeps it mapped.
void detach_newest_first(Device& device, const std::vector<std::uint32_t>& pages, HostBuffer& storage) {
    std::vector<std::uint32_t> detached;
    for (auto index = pages.rbegin(); index != pages.rend(); ++index) {
        if (std::find(detached.begin(), detached.end(), *index) != detached.end()) {
            device.detach_buffer(*index);
        } else if (detach_or_warn(device, *index)) {
            detached.push_back(*index);
        } else {
            storage.keep_mapped();
        }
    }
}

}  // namespace

// --- Write jitter -------------------------------------------------------------

std::uint64_t Wyrand::next() {
    state_ += kWyIncrement;
    const u128 product = u128{state_} * (state_ ^ kWyMix);
    return static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product);
}

std::uint64_t Wyrand::up_to(std::uint64_t maximum) {
    if (maximum == kMax) return next();
    const std::uint64_t n = maximum + 1;
    u128 product = u128{next()} * n;
    if (static_cast<std::uint64_t>(product) < n) {
        const std::uint64_t threshold = (0 - n) % n;  // (2^64 - n) mod n
        while (static_cast<std::uint64_t>(product) < threshold) product = u128{next()} * n;
    }
    return static_cast<std::uint64_t>(product >> 64);
}

void HostSession::set_write_jitter(std::uint64_t seed, Duration max_delay) {
    if (max_delay == Duration::zero()) {
        write_jitter_.reset();
        return;
    }
    // Whole microseconds, truncated; a negative maximum draws only 0.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(max_delay).count();
    write_jitter_.emplace(Jitter{Wyrand(seed), micros > 0 ? static_cast<std::uint64_t>(micros) : 0});
}

void HostSession::delay_host_write() {
    if (!write_jitter_) return;
    const std::uint64_t delay = write_jitter_->rng.up_to(write_jitter_->max_micros);
    IPU_TRACE("delaying host synchronization write", log::number("delay_micros", delay));
    device_->platform().sleep(std::chrono::microseconds(delay));
}

DriverResult<void> HostSession::acknowledge_device() {
    delay_host_write();
    return device_->write_sync_mark(reg::kHostSyncCredits, host_exchange::kAcknowledge);
}

// --- Slices -------------------------------------------------------------------

bool host_call_reuses_storage(const HostCall& call) {
    // Two half-open ranges [s1, e1) and [s2, e2) of one page share bytes
    // when s1 < e2 and s2 < e1. Swept by start: a range meets an earlier
    // one of smaller start exactly when that one ends past its start (a
    // zero-size range strictly inside another included); ranges of equal
    // start meet when two of them are non-empty.
    struct Range {
        std::uint32_t page;
        std::uint64_t start;
        std::uint64_t end;
    };
    std::vector<Range> ranges;
    ranges.reserve(call.inputs.size() + call.outputs.size());
    for (const auto* slices : {&call.inputs, &call.outputs}) {
        for (const auto& slice : *slices) {
            ranges.push_back({slice.page, slice.page_offset, end_of(slice.page_offset, slice.size).value_or(kMax)});
        }
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return std::tie(a.page, a.start) < std::tie(b.page, b.start); });
    std::uint64_t reach = 0;  // the furthest end of the page's ranges that start earlier
    for (std::size_t group = 0; group < ranges.size();) {
        if (group == 0 || ranges[group].page != ranges[group - 1].page) reach = 0;
        const Range& first = ranges[group];
        std::size_t next = group;
        std::size_t non_empty = 0;
        std::uint64_t group_reach = 0;
        while (next < ranges.size() && ranges[next].page == first.page && ranges[next].start == first.start) {
            if (ranges[next].end > ranges[next].start) ++non_empty;
            group_reach = std::max(group_reach, ranges[next].end);
            ++next;
        }
        if (reach > first.start || non_empty >= 2) return true;
        reach = std::max(reach, group_reach);
        group = next;
    }
    return false;
}

DriverResult<std::uint64_t> host_call_input_end(const HostCall& call) { return slices_end(call, call.inputs); }

DriverResult<std::uint64_t> host_call_output_end(const HostCall& call) { return slices_end(call, call.outputs); }

// --- Layout and lifetime ------------------------------------------------------

DriverResult<HostSession> HostSession::create(Device& device, package::HostExchange protocol) {
    const long reported = device.platform().page_size();
    if (reported <= 0 || (reported & (reported - 1)) != 0) {
        return fail(DriverError::invalid("invalid host page size"));
    }
    const auto page_size = static_cast<std::uint64_t>(reported);

    PageMap pages;
    std::uint64_t running = 0;
    for (const auto& page : protocol.pages) {
        const std::uint64_t misalignment = running % page_size;
        const auto offset = misalignment == 0 ? std::optional(running) : end_of(running, page_size - misalignment);
        const auto end = offset ? end_of(*offset, page.size) : std::nullopt;
        if (!end) return fail(DriverError::invalid("host page arena is too large"));
        pages.insert_or_assign(page.index, HostPageRange{*offset, page.size});
        running = *end;
    }
    IPU_TRY(check_protocol(protocol, pages));
    HostBuffer storage = IPU_TRY(HostBuffer::create(device.platform(), running == 0 ? 1 : running));
    return HostSession(device, std::move(protocol), std::move(storage), std::move(pages));
}

HostSession::HostSession(HostSession&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      protocol_(std::move(other.protocol_)),
      storage_(std::move(other.storage_)),
      pages_(std::move(other.pages_)),
      attached_pages_(std::exchange(other.attached_pages_, {})),
      write_jitter_(std::exchange(other.write_jitter_, std::nullopt)),
      streamed_output_(std::exchange(other.streamed_output_, std::nullopt)) {}

HostSession::~HostSession() {
    if (device_ != nullptr) detach_newest_first(*device_, attached_pages_, storage_);
}

// --- Startup ------------------------------------------------------------------

DriverResult<void> HostSession::start() {
    IPU_INFO("starting host exchange session", log::number("startup_mark", protocol_.startup_mark));
    IPU_TRY(device_->write_config(reg::kHostNotice, reg::kHostNoticeValue));
    delay_host_write();
    IPU_TRY(device_->set_mark(1));
    IPU_TRY(device_->wait_mark(reg::kHostSyncCredits, 0, kHandshakeLimit));
    IPU_TRY(attach());
    IPU_TRY(acknowledge_device());
    IPU_TRY(device_->wait_mark(reg::kHostSyncCredits, 0, kHandshakeLimit));
    IPU_INFO("host exchange session started");
    return {};
}

DriverResult<void> HostSession::attach() {
    IPU_INFO("attaching host exchange pages", log::number("pages", protocol_.attach_order.size()));
    IPU_TRY(device_->detach_all_buffers());
    // Whatever this session had attached is detached now.
    attached_pages_.clear();
    for (const std::uint32_t index : protocol_.attach_order) {
        const auto page = pages_.find(index);
        if (page == pages_.end()) return fail(DriverError::invalid(fmt::format("missing host page {}", index)));
        IPU_TRY(device_->write_config(reg::kHostNotice, reg::kHostNoticeValue));
        auto attached = device_->attach_buffer(index, storage_.data() + page->second.offset, page->second.size);
        if (!attached.ok()) {
            // Undone newest first; a page the driver will not let go keeps
            // the storage mapped.
            detach_newest_first(*device_, attached_pages_, storage_);
            attached_pages_.clear();
            return attached;
        }
        attached_pages_.push_back(index);
    }
    return {};
}

// --- Calls --------------------------------------------------------------------

const HostCall* find_host_call(const package::HostExchange& exchange, std::string_view name) {
    const auto call = std::find_if(exchange.calls.begin(), exchange.calls.end(),
                                   [&](const HostCall& candidate) { return candidate.name == name; });
    return call == exchange.calls.end() ? nullptr : &*call;
}

DriverResult<const HostCall*> HostSession::find_call(std::string_view name) const {
    const HostCall* call = find_host_call(protocol_, name);
    if (call == nullptr) return fail(DriverError::invalid(fmt::format("unknown host call {}", text::visible(name))));
    return call;
}

DriverResult<HostSession::OutputString> HostSession::begin_call(const HostCall& call,
                                                                std::span<const std::byte> input) {
    const std::uint64_t expected = IPU_TRY(host_call_input_end(call));
    if (input.size() != expected) {
        return fail(DriverError::invalid(fmt::format("{} expects {} bytes", name_of(call), expected)));
    }
    return OutputString::create(call);
}

DriverResult<Bytes> HostSession::invoke(std::string_view name, std::span<const std::byte> input) {
    if (!attached()) return fail(DriverError::invalid("host session not attached"));
    const HostCall& call = *IPU_TRY(find_call(name));
    if (host_call_reuses_storage(call)) {
        IPU_TRY(stream(call, input));
        return collect(call);
    }
    OutputString output = IPU_TRY(prepare(call, input));
    return drive(call, std::move(output));
}

DriverResult<HostSession::OutputString> HostSession::prepare(const HostCall& call, std::span<const std::byte> input) {
    // Made first, so that an output the system cannot hold fails the call
    // before anything of it reaches the storage.
    OutputString output = IPU_TRY(begin_call(call, input));
    const std::span<std::byte> storage = storage_.bytes_mut();
    for (const auto& slice : call.inputs) IPU_TRY(copy_input_slice(storage, pages_, slice, input));
    for (const auto& slice : call.outputs) {
        const auto to = IPU_TRY(slice_in_storage(storage, pages_, slice, "missing output page"));
        std::fill(to.begin(), to.end(), host_exchange::kPoison);
    }
    IPU_TRY(write_command(call));
    return output;
}

DriverResult<void> HostSession::write_command(const HostCall& call) {
    // Cannot fail once `create` has checked the protocol; kept so that the word can never leave its page.
    const std::uint64_t offset = IPU_TRY(command_word_offset(protocol_, pages_));
    bytes::store_u32(storage_.bytes_mut(), offset, call.command);
    device_->platform().memory_fence();
    return {};
}

template <class Move>
DriverResult<void> HostSession::phase(const HostCall& call, std::uint32_t number, Move&& move) {
    IPU_TRY(device_->wait_mark(reg::kHostSyncCredits, 0, kHandshakeLimit));
    IPU_TRY(move());
    IPU_TRY(acknowledge_device());
    auto answered = device_->wait_mark(reg::kHostSyncCredits, 0, kHandshakeLimit);
    if (answered.ok()) return {};
    return fail(DriverError::timeout(
        fmt::format("host call {} phase {}/{}: {}", name_of(call), number, call.phases, answered.error().display())));
}

DriverResult<void> HostSession::drive_handshake(const HostCall& call) {
    IPU_INFO("invoking host exchange call", log::formatted("call", call.name), log::number("command", call.command),
             log::number("phases", call.phases));
    for (std::uint32_t p = 0; p < call.phases; ++p) {
        IPU_TRY(phase(call, p, []() -> DriverResult<void> { return {}; }));
    }
    return {};
}

DriverResult<Bytes> HostSession::drive(const HostCall& call, OutputString output) {
    IPU_TRY(drive_handshake(call));
    // Straight from the pages: a streamed output still pending belongs to
    // the call that produced it, never to this one.
    IPU_TRY(copy_output(call, output));
    Bytes bytes = std::move(output).finish();
    IPU_INFO("host exchange call completed", log::formatted("call", call.name),
             log::number("output_bytes", bytes.size()));
    return bytes;
}

DriverResult<void> HostSession::copy_output(const HostCall& call, OutputString& output) {
    device_->platform().memory_fence();
    const std::span<const std::byte> storage = storage_.bytes();
    for (const auto& slice : call.outputs) {
        const auto from = IPU_TRY(slice_in_storage(storage, pages_, slice, "missing output page"));
        IPU_TRY(output.put(slice, from));
    }
    return {};
}

DriverResult<void> HostSession::capture_output_slice(const HostSlice& slice, OutputString& output) {
    const auto from = IPU_TRY(slice_in_storage(storage_.bytes(), pages_, slice, "missing output page"));
    device_->platform().memory_fence();
    return output.put(slice, from);
}

// --- Output strings -----------------------------------------------------------

DriverResult<HostSession::OutputString> HostSession::OutputString::create(const HostCall& call) {
    const std::uint64_t length = IPU_TRY(host_call_output_end(call));
    // An allocation the system cannot make is the call's error, not the end
    // of the process.
    try {
        Bytes bytes;
        bytes.reserve(length);
        // The string is written from start to end right after, into memory
        // that a large allocation gets fresh from the system: in huge pages
        // that costs a fraction of the faults.
        memory::prefer_huge_pages({bytes.data(), static_cast<std::size_t>(length)});
        return OutputString(std::move(bytes), length);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return fail(DriverError::invalid(
        fmt::format("host call {} output of {} bytes cannot be allocated", name_of(call), length)));
}

DriverResult<void> HostSession::OutputString::put(const HostSlice& slice, std::span<const std::byte> bytes) {
    // Cannot fail for a slice of the call the string was made for; kept so
    // that no copy can ever leave the string.
    if (!inside(slice.file_offset, slice.size, length_) || bytes.size() != slice.size) {
        return fail(DriverError::invalid("host slice lies outside its call's bytes"));
    }
    if (slice.file_offset >= bytes_.size()) {
        bytes_.resize(slice.file_offset);
        bytes_.insert(bytes_.end(), bytes.data(), bytes.data() + bytes.size());
        return {};
    }
    bytes_.resize(length_);  // zeros past the end; within the capacity held from the start
    if (!bytes.empty()) std::memcpy(bytes_.data() + slice.file_offset, bytes.data(), bytes.size());
    return {};
}

Bytes HostSession::OutputString::finish() && {
    bytes_.resize(length_);
    return std::move(bytes_);
}

DriverResult<HostCall> HostSession::invoke_streaming_deferred(std::string_view name,
                                                              std::span<const std::byte> input) {
    if (!attached()) return fail(DriverError::invalid("host session not attached"));
    const HostCall& call = *IPU_TRY(find_call(name));
    IPU_TRY(stream(call, input));
    return call;
}

DriverResult<void> HostSession::stream(const HostCall& call, std::span<const std::byte> input) {
    OutputString output = IPU_TRY(begin_call(call, input));
    streamed_output_.emplace(StreamedOutput{call, std::move(output), 0});
    IPU_TRY(write_command(call));
    IPU_INFO("invoking streaming host exchange call", log::formatted("call", call.name),
             log::number("command", call.command), log::number("phases", call.phases));

    // Even phase 2t carries input slice t; phase 2n moves nothing; even
    // phase 2(n + j + 1) captures output slice j, which the device wrote in
    // the phase before. Even phases past the last output slice, and every
    // odd phase, are handshakes only.
    const std::uint64_t inputs = call.inputs.size();
    const std::span<std::byte> storage = storage_.bytes_mut();
    for (std::uint32_t p = 0; p < call.phases; ++p) {
        IPU_TRY(phase(call, p, [&]() -> DriverResult<void> {
            if (p % 2 != 0) return {};
            const std::uint64_t t = p / 2;
            if (t < inputs) {
                IPU_TRY(copy_input_slice(storage, pages_, call.inputs[t], input));
            } else if (t > inputs && t - inputs - 1 < call.outputs.size()) {
                IPU_TRY(capture_output_slice(call.outputs[t - inputs - 1], streamed_output_->bytes));
                ++streamed_output_->captured;
            }
            device_->platform().memory_fence();
            return {};
        }));
    }
    return {};
}

DriverResult<Bytes> HostSession::collect(const HostCall& call) {
    if (!streamed_output_ || streamed_output_->call != call) {
        OutputString output = IPU_TRY(OutputString::create(call));
        IPU_TRY(copy_output(call, output));
        return std::move(output).finish();
    }
    StreamedOutput pending = std::move(*streamed_output_);
    streamed_output_.reset();
    for (std::size_t j = pending.captured; j < call.outputs.size(); ++j) {
        IPU_TRY(capture_output_slice(call.outputs[j], pending.bytes));
    }
    return std::move(pending.bytes).finish();
}

}  // namespace ipu::driver
