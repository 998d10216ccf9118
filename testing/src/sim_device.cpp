// The simulated device's platform side: the node and its requests, the
// mapped configuration space and its register dispatch, the policed host
// memory, virtual time and the record of every call.

#include "varnel/testing/sim_device.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ranges>
#include <stdexcept>

#include "ipu/base/io.hpp"
#include "ipu/package/application.hpp"
#include "sim_hardware.hpp"

namespace varnel::testing {

namespace {

constexpr int kNodeFd = 100;
// Exclusive end of the tile debug window: one stride per tile, laid out back to back from the
// window base, so offsets from the base up to this value belong to some tile.
constexpr std::uint32_t kTileWindowEnd = hw::kTileDebugBase + hw::kTileDebugStride * hw::kTiles;

bool in_tile_window(std::uint32_t offset) { return offset >= hw::kTileDebugBase && offset < kTileWindowEnd; }

// Picks the tile from the whole strides past the window base. For example, base + 2 * stride + 8
// gives tile 2.
std::uint16_t window_tile(std::uint32_t offset) {
    return static_cast<std::uint16_t>((offset - hw::kTileDebugBase) / hw::kTileDebugStride);
}

// Gives the register index inside a tile's stride, in 32-bit words. For example, base + 2 * stride
// + 8 gives register 2.
std::uint32_t window_register(std::uint32_t offset) {
    return (offset - hw::kTileDebugBase) % hw::kTileDebugStride / 4;
}

// Reports true only when both SIGINT and SIGTERM are blocked in the calling thread. The open event
// records this answer.
bool interrupt_signals_blocked() {
    sigset_t current;
    sigemptyset(&current);
    // A null new set makes this a pure query: the thread's mask is read into current and left
    // unchanged.
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    return sigismember(&current, SIGINT) == 1 && sigismember(&current, SIGTERM) == 1;
}

// Copies the object representation of value, byte for byte, so a request's record can be kept
// after the caller's memory is gone.
template <class T>
std::vector<std::byte> bytes_of(const T& value) {
    std::vector<std::byte> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

}  // namespace

// Renders one recorded event as a single trace line. Failing events get a " -> result" suffix,
// plus the errno when one was stored.
std::string SimEvent::describe() const {
    std::string line;
    switch (kind) {
        case Kind::Open:
            line = fmt::format("open {} flags=0x{:x} signals={}", path, flags,
                               signals_blocked ? "blocked" : "unblocked");
            break;
        case Kind::Close: line = "close"; break;
        case Kind::Map:
            line = node ? fmt::format("map node length=0x{:x} prot=0x{:x} flags=0x{:x}", length, protection, flags)
                        : fmt::format("map anonymous length={} prot=0x{:x} flags=0x{:x}", length, protection, flags);
            break;
        case Kind::Unmap:
            line = node ? fmt::format("unmap node length=0x{:x}", length)
                        : fmt::format("unmap anonymous length={}", length);
            break;
        case Kind::Request:
            // Requests are decoded from what was captured when they arrived. If no words or record
            // were captured, the line falls back to the raw argument.
            if (request == hw::request::kMailbox && !sent.empty()) {
                line = fmt::format("ioctl 0x{:x} mailbox sent=[{}]", request,
                                   fmt::join(sent | std::views::transform([](std::uint32_t word) {
                                                 return fmt::format("0x{:x}", word);
                                             }),
                                             ", "));
            } else if (request == hw::request::kAttachBuffer && record.size() == sizeof(hw::AttachRecord)) {
                hw::AttachRecord data;
                std::memcpy(&data, record.data(), sizeof data);
                line = fmt::format("ioctl 0x{:x} attach index={} size={}", request, data.index, data.size);
            } else if (request == hw::request::kSetSecondaryIpuId && !sent.empty()) {
                line = fmt::format("ioctl 0x{:x} pointee={}", request, sent.front());
            } else {
                line = fmt::format("ioctl 0x{:x} value={}", request, argument);
            }
            break;
        case Kind::Read: line = fmt::format("read 0x{:x} = 0x{:x}", offset, value); break;
        case Kind::Write: line = fmt::format("write 0x{:x} 0x{:x}", offset, value); break;
        case Kind::Sleep:
            // Whole microseconds print in microseconds and anything else in nanoseconds. For
            // example, 3000ns prints as "sleep 3us" and 1500ns as "sleep 1500ns".
            line = duration.count() % 1000 == 0 ? fmt::format("sleep {}us", duration.count() / 1000)
                                                : fmt::format("sleep {}ns", duration.count());
            break;
        case Kind::Fence: line = "fence"; break;
        // Page size queries return early, so they never get a failure suffix.
        case Kind::PageSize: return fmt::format("page size = {}", result);
    }
    // An open succeeds with a non-negative descriptor, so only a negative result counts as failure
    // there. Every other kind fails on any nonzero result.
    const bool failed = kind == Kind::Open ? result < 0 : result != 0;
    // Reads, writes, sleeps and fences have no failure to report, so their lines stay as built
    // even when the result field is nonzero.
    if (failed && kind != Kind::Read && kind != Kind::Write && kind != Kind::Sleep && kind != Kind::Fence) {
        line += fmt::format(" -> {}", result);
        if (error != 0) line += fmt::format(" (errno {})", error);
    }
    return line;
}

// The register file holds one 32-bit word per four bytes of configuration space, all zero until
// written.
SimDevice::SimDevice()
    : registers_(hw::kConfigSpaceBytes / 4, 0),
      // An arbitrary origin, far from zero, so nothing mistakes it for "unset".
      start_(Clock::time_point(std::chrono::hours(1))),
      now_(start_) {
    // Every tile's memory at once, reserved but not committed: a page costs
    // something only once the device writes it.
    const std::size_t bytes = std::size_t{hw::kTiles} * hw::kTileMemoryBytes;
    // MAP_NORESERVE with an anonymous private mapping gives zero-filled pages, so an unwritten
    // tile reads as zeros.
    void* reserved = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) throw std::runtime_error("cannot reserve the simulated tile memory");
    tile_memory_ = static_cast<std::byte*>(reserved);
}

// Releases the same span the constructor reserved. Any tile views into it become invalid here.
SimDevice::~SimDevice() { ::munmap(tile_memory_, std::size_t{hw::kTiles} * hw::kTileMemoryBytes); }

// Replaces any previously known application with a summary of this one: its physical tiles in
// order and as a set, its first entry point, and its completion words.
void SimDevice::know_application(const ipu::package::Application& application) {
    KnownApplication known;
    for (const auto& tile : application.tiles) {
        known.tiles.push_back(tile.physical_tile);
        known.tile_set.insert(tile.physical_tile);
    }
    // Only the first tile's entry point is kept, and an application without tiles leaves it unset.
    if (!application.tiles.empty()) known.first_entry_point = application.tiles.front().entry_point;
    // The first slice of the first binding of each name marks the word the
    // application stores on completion.
    auto first_slice = [&](std::string_view name) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
        // The search stops at the first binding with a matching name. If that binding has no
        // slices, the answer is nullopt, even when a later binding of that name has slices.
        for (const auto& binding : application.outputs) {
            if (binding.name != name) continue;
            if (binding.slices.empty()) return std::nullopt;
            return std::pair(binding.slices.front().tile, binding.slices.front().tile_address);
        }
        return std::nullopt;
    };
    known.completion = first_slice("completion");
    known.runtime_completion = first_slice("runtime-completion");
    // An empty call list leaves host_exchange unset rather than holding an empty exchange.
    if (!application.host_exchange.calls.empty()) known.host_exchange = application.host_exchange;
    application_ = std::move(known);
}

void SimDevice::fault(std::string text) { faults_.push_back(std::move(text)); }
void SimDevice::violation(std::string text) { violations_.push_back(std::move(text)); }

// --- Node and memory ---------------------------------------------------------

int SimDevice::open(const char* path, int flags) {
    // The signal mask is sampled at open time, so the trace shows whether interrupts were held off
    // while the node was opened.
    SimEvent event{.kind = SimEvent::Kind::Open,
                   .path = path,
                   .flags = flags,
                   .signals_blocked = interrupt_signals_blocked()};
    // Checks run in a fixed order of precedence: an injected failure wins, then a wrong path
    // (ENOENT), then a second open while one is outstanding (EBUSY).
    int error = 0;
    if (open_failure_) error = *open_failure_;
    else if (node_path_ != path) error = ENOENT;
    else if (open_fd_) error = EBUSY;
    if (error != 0) {
        record_failure(std::move(event), error);
        return -1;
    }
    // Only one descriptor exists, and it is always kNodeFd. Every later call must pass this exact
    // value.
    open_fd_ = kNodeFd;
    event.result = kNodeFd;
    events_.push_back(std::move(event));
    return kNodeFd;
}

int SimDevice::close(int fd) {
    SimEvent event{.kind = SimEvent::Kind::Close};
    // Closing twice, or closing any other descriptor, fails with EBADF and leaves the device state
    // unchanged.
    if (!open_fd_ || fd != *open_fd_) {
        record_failure(std::move(event), EBADF);
        return -1;
    }
    open_fd_.reset();
    events_.push_back(std::move(event));
    return 0;
}

// With no occurrence, the injection refuses every anonymous map. With occurrence n, it refuses
// only the nth anonymous map, counting from 1 across the device's life.
void SimDevice::fail_anonymous_map(int error, std::optional<unsigned> occurrence) {
    map_failures_.push_back(MapInjection{error, occurrence});
}

void* SimDevice::mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    SimEvent event{.kind = SimEvent::Kind::Map, .flags = flags, .length = length, .protection = protection};
    auto refuse = [&](int error) {
        record_failure(std::move(event), error);
        return MAP_FAILED;
    };
    if ((flags & MAP_ANONYMOUS) != 0) {
        // The counter advances before injections are checked, so refused maps still count toward
        // later occurrences.
        const unsigned count = ++anonymous_maps_;
        // Injections are tried in the order they were added, and the first match decides the
        // error.
        for (const auto& injection : map_failures_) {
            if (!injection.occurrence || *injection.occurrence == count) return refuse(injection.error);
        }
        // Anonymous maps are real host memory, so attached buffers can be read and written through
        // attached_memory.
        void* mapping = ::mmap(address, length, protection, flags, fd, offset);
        if (mapping == MAP_FAILED) return refuse(errno);
        // Keyed by start address, so inside_live_mapping and munmap can find a mapping with an
        // ordered lookup.
        mappings_[reinterpret_cast<std::uintptr_t>(mapping)] = length;
        events_.push_back(std::move(event));
        return mapping;
    }
    // Anything not anonymous is taken as a map of the node's configuration space.
    event.node = true;
    if (node_map_failure_) return refuse(*node_map_failure_);
    if (!open_fd_ || fd != *open_fd_) return refuse(EBADF);
    // The configuration space is mapped whole, shared and read-write, or not at all.
    if (address != nullptr || length != hw::kConfigSpaceBytes || offset != 0 ||
        protection != (PROT_READ | PROT_WRITE) || flags != MAP_SHARED) {
        return refuse(EINVAL);
    }
    // The caller gets the register file's own storage. Reads and writes through it only have
    // effects when they go through load32 and store32.
    mapped_ = true;
    events_.push_back(std::move(event));
    return registers_.data();
}

int SimDevice::munmap(void* address, std::size_t length) {
    SimEvent event{.kind = SimEvent::Kind::Unmap, .length = length};
    // The configuration space is recognised by its address, and it must be unmapped whole.
    if (address == registers_.data()) {
        event.node = true;
        if (!mapped_ || length != hw::kConfigSpaceBytes) {
            record_failure(std::move(event), EINVAL);
            return -1;
        }
        mapped_ = false;
        events_.push_back(std::move(event));
        return 0;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    const auto mapping = mappings_.find(start);
    // Only an exact match of a recorded start and length is accepted. Partial unmaps of a mapping
    // are refused with EINVAL.
    if (mapping == mappings_.end() || mapping->second != length) {
        // Memory this platform did not map is left alone.
        violation(fmt::format("unmap of {} bytes that are not a mapping made through the device's platform", length));
        record_failure(std::move(event), EINVAL);
        return -1;
    }
    for (const auto& [index, attachment] : attachments_) {
        // This is a half-open overlap test. For example, an attachment at [0x1000, 0x1100) and an
        // unmap of [0x10ff, 0x2000) overlap.
        if (attachment.address < start + length && start < attachment.address + attachment.size) {
            // The device may still write there: the memory stays mapped (the
            // system would report success all the same).
            violation(fmt::format("unmap of memory still attached at index {}", index));
            events_.push_back(std::move(event));
            return 0;
        }
    }
    // The real munmap's result and errno are passed through, and the record is dropped only when
    // the memory is actually released.
    const int result = ::munmap(address, length);
    event.result = result;
    event.error = result == 0 ? 0 : errno;
    if (result == 0) mappings_.erase(mapping);
    events_.push_back(std::move(event));
    return result;
}

// True when [address, address + length) lies wholly inside one recorded mapping.
bool SimDevice::inside_live_mapping(std::uint64_t address, std::uint64_t length) const {
    // upper_bound finds the first mapping starting after address. Stepping back one gives the last
    // mapping starting at or before it, the only candidate.
    auto mapping = mappings_.upper_bound(address);
    if (mapping == mappings_.begin()) return false;
    --mapping;
    // The bound is written as a subtraction, so address + length cannot overflow. For example, a
    // mapping at 0x1000 of 0x2000 bytes with address 0x2800 accepts length 0x800 (0x1800 <=
    // 0x1800) and rejects 0x801.
    return address >= mapping->first && length <= mapping->second &&
           address - mapping->first <= mapping->second - length;
}

// Callers return -1 right after this, so errno is left holding the error exactly as the system
// call would leave it.
void SimDevice::record_failure(SimEvent event, int error) {
    event.result = -1;
    event.error = error;
    events_.push_back(std::move(event));
    errno = error;
}

// Records the fence and sets both the handover flag and the exchange's fenced flag.
void SimDevice::memory_fence() {
    events_.push_back(SimEvent{.kind = SimEvent::Kind::Fence});
    fence_since_handover_ = true;
    exchange_.fenced = true;
}

// Returns the configured page size, not the host's, and records each query.
long SimDevice::page_size() {
    events_.push_back(SimEvent{.kind = SimEvent::Kind::PageSize, .result = page_size_});
    return page_size_;
}

// --- Requests ---------------------------------------------------------------

int SimDevice::ioctl(int fd, unsigned long request, unsigned long argument) {
    SimEvent event{.kind = SimEvent::Kind::Request, .request = request, .argument = argument};
    long result = 0;
    // A bad descriptor fails before handle_request. Such calls are neither counted nor checked
    // against injected failures.
    if (!open_fd_ || fd != *open_fd_) {
        result = -1;
        errno = EBADF;
    } else {
        result = handle_request(request, argument, event);
    }
    event.result = result;
    // errno is captured only for negative results, so a successful request never carries a stale
    // error into the trace.
    event.error = result < 0 ? errno : 0;
    events_.push_back(std::move(event));
    return static_cast<int>(result);
}

// Injections for one request code are checked in the order added. The first one with no
// occurrence, or whose occurrence equals that request's running count, applies.
void SimDevice::fail_request(unsigned long request, InjectedFailure failure, std::optional<unsigned> occurrence) {
    request_failures_.push_back(RequestInjection{request, failure, occurrence});
}

unsigned SimDevice::request_count(unsigned long request) const {
    const auto count = request_counts_.find(request);
    return count == request_counts_.end() ? 0 : count->second;
}

// Counts this call of the request, then returns the first injection that applies to that count, if
// any.
std::optional<InjectedFailure> SimDevice::injected(unsigned long request) {
    const unsigned count = ++request_counts_[request];
    for (const auto& injection : request_failures_) {
        if (injection.request != request) continue;
        if (!injection.occurrence || *injection.occurrence == count) return injection.failure;
    }
    return std::nullopt;
}

// Decodes the argument, applies the attach-notice rule, consults injected failures, and only then
// performs the request. Returns a result, or -1 with errno set.
long SimDevice::handle_request(unsigned long request, unsigned long argument, SimEvent& event) {
    namespace rq = hw::request;
    auto refuse = [](int error) {
        errno = error;
        return -1L;
    };

    // Read the argument as the driver would, before deciding anything.
    hw::MailboxRecord mailbox{};
    hw::AttachRecord record{};
    const bool pointer_request =
        request == rq::kMailbox || request == rq::kAttachBuffer || request == rq::kSetSecondaryIpuId;
    // A null pointer fails before injected() runs, so such calls do not count toward request_count
    // or injection occurrences.
    if (pointer_request && argument == 0) return refuse(EFAULT);
    if (request == rq::kMailbox) {
        std::memcpy(&mailbox, reinterpret_cast<const void*>(argument), sizeof mailbox);
        event.record = bytes_of(mailbox);
        // The record is captured before its pointers are checked, so even a refused mailbox
        // request leaves its record in the trace.
        if (mailbox.sent == 0 || mailbox.received == 0) return refuse(EFAULT);
        std::array<std::uint32_t, hw::kMailboxWords> sent{};
        std::memcpy(sent.data(), reinterpret_cast<const void*>(mailbox.sent), sizeof sent);
        event.sent.assign(sent.begin(), sent.end());
    } else if (request == rq::kAttachBuffer) {
        std::memcpy(&record, reinterpret_cast<const void*>(argument), sizeof record);
        event.record = bytes_of(record);
    } else if (request == rq::kSetSecondaryIpuId) {
        std::uint32_t pointee = 0;
        std::memcpy(&pointee, reinterpret_cast<const void*>(argument), sizeof pointee);
        event.sent.push_back(pointee);
    }

    if (request == rq::kAttachBuffer) {
        // Whether or not it succeeds, the attach uses up the notice.
        if (!notice_since_attach_) {
            violation(fmt::format("attach of index {} without 0x800 written to 0x3044 since the previous attach",
                                  record.index));
        }
        notice_since_attach_ = false;
    }
    // An injected failure with a non-negative result is returned as a success value without
    // performing the request.
    if (const auto failure = injected(request)) {
        if (failure->result < 0) return refuse(failure->error);
        return failure->result;
    }

    switch (request) {
        case rq::kAttachIpu:
        case rq::kSetIpuId:
        case rq::kStopMonitoring:
        case rq::kStartMonitoring:
        case rq::kAccumulateErrors:
        case rq::kNotifyReset:
            // These requests take no argument, and any nonzero value is refused with EINVAL.
            return argument == 0 ? 0 : refuse(EINVAL);
        case rq::kSetSecondaryIpuId:
            return 0;
        case rq::kMailbox: {
            // The reply is the configured mailbox reply if one is set. Otherwise the sent words
            // are echoed back.
            std::array<std::uint32_t, hw::kMailboxWords> reply{};
            if (mailbox_reply_) {
                reply = *mailbox_reply_;
            } else {
                std::copy(event.sent.begin(), event.sent.end(), reply.begin());
            }
            std::memcpy(reinterpret_cast<void*>(mailbox.received), reply.data(), sizeof reply);
            return 0;
        }
        case rq::kAttachBuffer: {
            // attach reports -errno. This converts it into -1 with errno set, like the other
            // cases.
            const long result = attach(record.index, record.size, record.address);
            return result < 0 ? refuse(static_cast<int>(-result)) : result;
        }
        case rq::kDetachBuffer:
            // Indices are 32-bit, so larger arguments are refused rather than truncated. An index
            // that is not attached also gives EINVAL.
            if (argument > 0xffffffffu || attachments_.erase(static_cast<std::uint32_t>(argument)) == 0) {
                return refuse(EINVAL);
            }
            return 0;
        case rq::kDetachAllBuffers:
            if (argument != 0) return refuse(EINVAL);
            // Clearing succeeds even when nothing was attached, and the exchange is told in either
            // case.
            attachments_.clear();
            exchange_detached_all();
            return 0;
        default:
            return refuse(ENOTTY);
    }
}

// 0, or minus the error number.
long SimDevice::attach(std::uint32_t index, std::uint32_t size, std::uint64_t address) {
    // The checks run in this order: zero size gives EINVAL, a null address gives EFAULT, and
    // memory outside any live mapping gives EFAULT plus a violation.
    if (size == 0) return -EINVAL;
    if (address == 0) return -EFAULT;
    if (!inside_live_mapping(address, size)) {
        violation(fmt::format("attach of index {}: {} bytes that are not inside a live mapping", index, size));
        return -EFAULT;
    }
    // Attaching an index again replaces what it referred to.
    attachments_[index] = SimAttachment{address, size};
    // The exchange hears of every successful attach, including re-attaching an index that already
    // exists.
    exchange_attached(index, size);
    return 0;
}

// Returns an empty span for an unknown index. Otherwise the span points straight at the caller's
// attached memory.
std::span<std::byte> SimDevice::attached_memory(std::uint32_t index) const {
    const auto found = attachments_.find(index);
    if (found == attachments_.end()) return {};
    return {reinterpret_cast<std::byte*>(found->second.address), found->second.size};
}

// --- Registers and time -----------------------------------------------------

std::uint32_t SimDevice::offset_of(const volatile std::uint32_t* address) const {
    // Turns a pointer into the mapped register file into a byte offset. For example, base + 8
    // gives 8.
    const auto base = reinterpret_cast<std::uintptr_t>(registers_.data());
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    // Accessing registers while unmapped, out of range or unaligned is a bug in the code under
    // test, so it throws instead of returning a value.
    if (!mapped_) throw std::logic_error("register access without a mapped configuration space");
    if (at < base || at >= base + hw::kConfigSpaceBytes || (at - base) % 4 != 0) {
        throw std::logic_error(fmt::format("register access outside the configuration space at {:#x}", at));
    }
    return static_cast<std::uint32_t>(at - base);
}

std::uint32_t SimDevice::load32(const volatile std::uint32_t* address) {
    const std::uint32_t offset = offset_of(address);
    // Time advances before the read, so actions that fall due during the access run first and the
    // read sees their effects.
    tick(access_time_);
    const std::uint32_t value = read_register(offset);
    events_.push_back(SimEvent{.kind = SimEvent::Kind::Read, .offset = offset, .value = value});
    return value;
}

void SimDevice::store32(volatile std::uint32_t* address, std::uint32_t value) {
    const std::uint32_t offset = offset_of(address);
    tick(access_time_);
    // The write is recorded before write_register runs, so it appears ahead of any event its side
    // effects record.
    events_.push_back(SimEvent{.kind = SimEvent::Kind::Write, .offset = offset, .value = value});
    write_register(offset, value);
}

void SimDevice::sleep(Clock::duration duration) {
    // The sleep is recorded before time advances, so it comes before anything the actions that
    // then fall due record.
    events_.push_back(SimEvent{.kind = SimEvent::Kind::Sleep,
                               .duration = std::chrono::duration_cast<std::chrono::nanoseconds>(duration)});
    tick(duration);
}

// Advances virtual time, then runs every action due by the new time. Ties run in scheduling order
// via the sequence number.
void SimDevice::tick(Clock::duration duration) {
    now_ += duration;
    // The earliest action is looked up again on each pass, so an action that schedules another one
    // already due makes it run in this same tick.
    while (true) {
        auto due = std::min_element(actions_.begin(), actions_.end(), [](const Action& a, const Action& b) {
            return std::pair(a.due, a.sequence) < std::pair(b.due, b.sequence);
        });
        if (due == actions_.end() || due->due > now_) return;
        // The action is moved out and erased before it runs, so an after() call inside it can grow
        // actions_ without invalidating an iterator in use.
        auto run = std::move(due->run);
        actions_.erase(due);
        run();
    }
}

// Delay is measured from the current virtual time, and the sequence number keeps equal due times
// in the order they were scheduled.
void SimDevice::after(Clock::duration delay, std::function<void()> action) {
    actions_.push_back(Action{now_ + delay, action_sequence_++, std::move(action)});
}

// Pins a register so reads return value whatever is written. Only aligned, in-range offsets
// outside the tile window can be pinned, and each only once.
void SimDevice::pin_register(std::uint32_t offset, std::uint32_t value) {
    if (offset % 4 != 0 || offset >= hw::kConfigSpaceBytes || in_tile_window(offset)) {
        throw std::logic_error(fmt::format("register 0x{:x} cannot be pinned", offset));
    }
    if (!pinned_.emplace(offset, value).second) {
        throw std::logic_error(fmt::format("register 0x{:x} is pinned already", offset));
    }
}

// Reads through the pin first, then the tile window, then the special kGs1 read, and otherwise the
// stored word.
std::uint32_t SimDevice::read_register(std::uint32_t offset) {
    if (const auto pinned = pinned_.find(offset); pinned != pinned_.end()) return pinned->second;
    // Reading a tile's register creates that tile's state if it does not exist yet.
    if (in_tile_window(offset)) {
        const std::uint16_t tile_number = window_tile(offset);
        return read_tile_register(tile_number, tile(tile_number), window_register(offset));
    }
    if (offset == hw::kGs1) return read_gs1();
    return register_value(offset);
}

void SimDevice::write_register(std::uint32_t offset, std::uint32_t value) {
    if (in_tile_window(offset)) {
        const std::uint16_t tile_number = window_tile(offset);
        return write_tile_register(tile_number, tile(tile_number), window_register(offset), value);
    }
    // The raw value is stored before the side effects run, so a pinned register still records
    // writes and still triggers them, even though reads keep returning the pin.
    registers_[offset / 4] = value;
    switch (offset) {
        case hw::kAutoloaderControl: autoloader_control(value); break;
        case hw::kAutoloaderData: stage_word(value); break;
        case hw::kHostNotice:
            // Any other value is still stored but raises a violation and does not arm the notice.
            if (value == hw::kHostNoticeValue) {
                notice_since_attach_ = true;
            } else {
                violation(fmt::format("0x3044 written with 0x{:x}; only 0x800 is allowed", value));
            }
            break;
        case hw::kGs1: on_gs1(value); break;
        case hw::kGs2: application_credits(value); break;
        default: break;
    }
}

// Sets state directly, with no side effects and no events. For tiles, the word is decoded into the
// tile's fields.
void SimDevice::set_register(std::uint32_t offset, std::uint32_t value) {
    if (in_tile_window(offset)) {
        SimTile& target = tile(window_tile(offset));
        switch (const std::uint32_t reg = window_register(offset)) {
            case hw::tdi::kContextState:
                // Each context takes two bits, lowest context first. For example, 0b1001 gives
                // context 0 state 1 and context 1 state 2.
                for (std::size_t context = 0; context < target.state.size(); ++context) {
                    target.state[context] = static_cast<std::uint8_t>((value >> (2 * context)) & 3);
                }
                break;
            case hw::tdi::kRunBreak: target.run_break = value; break;
            case hw::tdi::kInstruction: target.instruction = value; break;
            case hw::tdi::kContextSelect: target.context_select = value; break;
            case hw::tdi::kControl: target.control = value; break;
            case hw::tdi::kDebugData: target.debug_data = value; break;
            case hw::tdi::kStatus:
                // A set busy bit leaves the busy countdown unset, and a clear busy bit sets it to
                // zero. Error bits and the remaining flags are stored separately.
                target.busy_left = (value & hw::tdi::kBusy) != 0 ? std::nullopt : std::optional<unsigned>(0);
                target.last_error = value & hw::tdi::kErrorMask;
                target.status_flags = value & ~(hw::tdi::kBusy | hw::tdi::kErrorMask);
                break;
            case hw::tdi::kCommand: target.command = value; break;
            default: target.other[reg] = value; break;
        }
        return;
    }
    // at() throws for offsets past the configuration space instead of writing out of bounds.
    registers_.at(offset / 4) = value;
}

// A const view of a register with no side effects. An unseen tile reads as a default SimTile
// instead of being created.
std::uint32_t SimDevice::register_value(std::uint32_t offset) const {
    if (const auto pinned = pinned_.find(offset); pinned != pinned_.end()) return pinned->second;
    if (in_tile_window(offset)) {
        const auto found = tiles_.find(window_tile(offset));
        return found == tiles_.end() ? SimTile().register_value(window_register(offset))
                                     : found->second.register_value(window_register(offset));
    }
    return registers_.at(offset / 4);
}

SimTile& SimDevice::tile(std::uint16_t tile) {
    auto [found, added] = tiles_.try_emplace(tile);
    // Only tiles below hw::kTiles get memory, and each gets its own fixed slice of the reserved
    // span.
    if (added && tile < hw::kTiles) found->second.memory.data_ = tile_memory_ + std::size_t{tile} * hw::kTileMemoryBytes;
    return found->second;
}

// Reads a tile's memory without creating the tile's state. Bounds inside the tile are left to the
// view's bytes().
std::span<const std::byte> SimDevice::tile_memory(std::uint32_t tile, std::uint32_t address,
                                                  std::size_t length) const {
    if (tile >= hw::kTiles) throw std::out_of_range(fmt::format("tile {} has no memory", tile));
    SimTileMemory view;
    view.data_ = tile_memory_ + std::size_t{tile} * hw::kTileMemoryBytes;
    return view.bytes(address, length);
}

// --- Observation ------------------------------------------------------------

std::vector<std::string> SimDevice::trace() const {
    // One line per recorded event, in the order the events happened.
    std::vector<std::string> lines;
    lines.reserve(events_.size());
    for (const auto& event : events_) lines.push_back(event.describe());
    return lines;
}

// Keeps only events of the listed kinds, in their original order.
std::vector<std::string> SimDevice::trace(std::initializer_list<SimEvent::Kind> kinds) const {
    std::vector<std::string> lines;
    for (const auto& event : events_) {
        if (std::find(kinds.begin(), kinds.end(), event.kind) != kinds.end()) lines.push_back(event.describe());
    }
    return lines;
}

void SimDevice::write_trace(const std::filesystem::path& path) const {
    std::string text;
    // Every line ends with a newline. A failed write throws, naming the path.
    for (const auto& event : events_) text += event.describe() + '\n';
    if (!ipu::io::write_file(path, text).ok()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace varnel::testing
