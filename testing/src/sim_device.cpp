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
#include "ipu/driver/device.hpp"
#include "ipu/driver/tile_debug.hpp"

namespace varnel::testing {

namespace driver = ipu::driver;

namespace {

constexpr int kNodeFd = 100;
constexpr std::uint32_t kTileWindowEnd =
    driver::reg::kTileDebugBase + driver::reg::kTileDebugStride * 5120;  // the end of the configuration space

bool in_tile_window(std::uint32_t offset) { return offset >= driver::reg::kTileDebugBase && offset < kTileWindowEnd; }

std::uint16_t window_tile(std::uint32_t offset) {
    return static_cast<std::uint16_t>((offset - driver::reg::kTileDebugBase) / driver::reg::kTileDebugStride);
}

std::uint32_t window_register(std::uint32_t offset) {
    return (offset - driver::reg::kTileDebugBase) % driver::reg::kTileDebugStride / 4;
}

bool stopped(std::uint8_t state) { return state == 2 || state == 3; }

bool interrupt_signals_blocked() {
    sigset_t current;
    sigemptyset(&current);
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    return sigismember(&current, SIGINT) == 1 && sigismember(&current, SIGTERM) == 1;
}

template <class T>
std::vector<std::byte> bytes_of(const T& value) {
    std::vector<std::byte> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

}  // namespace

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
            if (request == driver::request::kMailbox && !sent.empty()) {
                line = fmt::format("ioctl 0x{:x} mailbox sent=[{}]", request,
                                   fmt::join(sent | std::views::transform([](std::uint32_t word) {
                                                 return fmt::format("0x{:x}", word);
                                             }),
                                             ", "));
            } else if (request == driver::request::kAttachBuffer && record.size() == sizeof(driver::AttachBufferData)) {
                driver::AttachBufferData data;
                std::memcpy(&data, record.data(), sizeof data);
                line = fmt::format("ioctl 0x{:x} attach index={} size={}", request, data.index, data.size);
            } else if (request == driver::request::kSetSecondaryIpuId && !sent.empty()) {
                line = fmt::format("ioctl 0x{:x} pointee={}", request, sent.front());
            } else {
                line = fmt::format("ioctl 0x{:x} value={}", request, argument);
            }
            break;
        case Kind::Read: line = fmt::format("read 0x{:x} = 0x{:x}", offset, value); break;
        case Kind::Write: line = fmt::format("write 0x{:x} 0x{:x}", offset, value); break;
        case Kind::Sleep:
            line = duration.count() % 1000 == 0 ? fmt::format("sleep {}us", duration.count() / 1000)
                                                : fmt::format("sleep {}ns", duration.count());
            break;
    }
    const bool failed = kind == Kind::Open ? result < 0 : result != 0;
    if (failed && kind != Kind::Read && kind != Kind::Write && kind != Kind::Sleep) {
        line += fmt::format(" -> {}", result);
        if (error != 0) line += fmt::format(" (errno {})", error);
    }
    return line;
}

std::uint32_t SimTile::state_register() const {
    std::uint32_t value = 0;
    for (std::uint32_t context = 0; context < state.size(); ++context) value |= (state[context] & 3u) << (2 * context);
    return value;
}

std::uint32_t SimTile::register_value(std::uint32_t reg) const {
    namespace tdi = driver::tdi;
    switch (reg) {
        case tdi::kContextState: return state_register();
        case tdi::kRunBreak: return run_break;
        case tdi::kInstruction: return instruction;
        case tdi::kContextSelect: return context_select;
        case tdi::kControl: return control;
        case tdi::kDebugData: return debug_data;
        case tdi::kStatus: {
            const bool busy = !busy_left || *busy_left > 0;
            return (status_flags & ~(tdi::kStatusBusy | tdi::kStatusErrorMask)) | (busy ? tdi::kStatusBusy : 0) |
                   last_error;
        }
        case tdi::kCommand: return command;
        default: return other[reg];
    }
}

void SimTile::take_stop(std::size_t context) {
    state_before_stop[context] = state[context];
    state[context] = 2;
    pending_stop[context].reset();
}

SimDevice::SimDevice()
    : registers_(driver::kConfigSpaceSize / 4, 0),
      // An arbitrary origin, far from zero, so nothing mistakes it for "unset".
      start_(Clock::time_point(std::chrono::hours(1))),
      now_(start_) {}

SimDevice::~SimDevice() = default;

// --- Platform ---------------------------------------------------------------

int SimDevice::open(const char* path, int flags) {
    SimEvent event{.kind = SimEvent::Kind::Open,
                   .path = path,
                   .flags = flags,
                   .signals_blocked = interrupt_signals_blocked()};
    int error = 0;
    if (open_failure_) error = *open_failure_;
    else if (node_path_ != path) error = ENOENT;
    else if (open_fd_) error = EBUSY;
    if (error != 0) {
        record_failure(std::move(event), error);
        return -1;
    }
    open_fd_ = kNodeFd;
    event.result = kNodeFd;
    events_.push_back(std::move(event));
    return kNodeFd;
}

int SimDevice::close(int fd) {
    SimEvent event{.kind = SimEvent::Kind::Close};
    if (!open_fd_ || fd != *open_fd_) {
        record_failure(std::move(event), EBADF);
        return -1;
    }
    open_fd_.reset();
    events_.push_back(std::move(event));
    return 0;
}

void* SimDevice::mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    SimEvent event{.kind = SimEvent::Kind::Map, .flags = flags, .length = length, .protection = protection};
    auto refuse = [&](int error) {
        record_failure(std::move(event), error);
        return MAP_FAILED;
    };
    if ((flags & MAP_ANONYMOUS) != 0) {
        if (anonymous_map_failure_) return refuse(*anonymous_map_failure_);
        void* mapping = ::mmap(address, length, protection, flags, fd, offset);
        if (mapping == MAP_FAILED) return refuse(errno);
        events_.push_back(std::move(event));
        return mapping;
    }
    event.node = true;
    if (node_map_failure_) return refuse(*node_map_failure_);
    if (!open_fd_ || fd != *open_fd_) return refuse(EBADF);
    // The configuration space is mapped whole, shared and read-write, or not at all.
    if (address != nullptr || length != driver::kConfigSpaceSize || offset != 0 ||
        protection != (PROT_READ | PROT_WRITE) || flags != MAP_SHARED) {
        return refuse(EINVAL);
    }
    mapped_ = true;
    events_.push_back(std::move(event));
    return registers_.data();
}

int SimDevice::munmap(void* address, std::size_t length) {
    SimEvent event{.kind = SimEvent::Kind::Unmap, .length = length};
    if (address == registers_.data()) {
        event.node = true;
        if (!mapped_ || length != driver::kConfigSpaceSize) {
            record_failure(std::move(event), EINVAL);
            return -1;
        }
        mapped_ = false;
        events_.push_back(std::move(event));
        return 0;
    }
    const int result = ::munmap(address, length);
    event.result = result;
    event.error = result == 0 ? 0 : errno;
    events_.push_back(std::move(event));
    return result;
}

void SimDevice::record_failure(SimEvent event, int error) {
    event.result = -1;
    event.error = error;
    events_.push_back(std::move(event));
    errno = error;
}

std::uint32_t SimDevice::offset_of(const volatile std::uint32_t* address) const {
    const auto base = reinterpret_cast<std::uintptr_t>(registers_.data());
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    if (!mapped_) throw std::logic_error("register access without a mapped configuration space");
    if (at < base || at >= base + driver::kConfigSpaceSize || (at - base) % 4 != 0) {
        throw std::logic_error(fmt::format("register access outside the configuration space at {:#x}", at));
    }
    return static_cast<std::uint32_t>(at - base);
}

std::uint32_t SimDevice::load32(const volatile std::uint32_t* address) {
    const std::uint32_t offset = offset_of(address);
    tick(access_time_);
    const std::uint32_t value = read_register(offset);
    events_.push_back(SimEvent{.kind = SimEvent::Kind::Read, .offset = offset, .value = value});
    return value;
}

void SimDevice::store32(volatile std::uint32_t* address, std::uint32_t value) {
    const std::uint32_t offset = offset_of(address);
    tick(access_time_);
    events_.push_back(SimEvent{.kind = SimEvent::Kind::Write, .offset = offset, .value = value});
    write_register(offset, value);
}

void SimDevice::sleep(Clock::duration duration) {
    events_.push_back(SimEvent{.kind = SimEvent::Kind::Sleep,
                               .duration = std::chrono::duration_cast<std::chrono::nanoseconds>(duration)});
    tick(duration);
}

int SimDevice::ioctl(int fd, unsigned long request, unsigned long argument) {
    SimEvent event{.kind = SimEvent::Kind::Request, .request = request, .argument = argument};
    long result = 0;
    if (!open_fd_ || fd != *open_fd_) {
        result = -1;
        errno = EBADF;
    } else {
        result = handle_request(request, argument, event);
    }
    event.result = result;
    event.error = result < 0 ? errno : 0;
    events_.push_back(std::move(event));
    return static_cast<int>(result);
}

// --- Requests ---------------------------------------------------------------

std::optional<InjectedFailure> SimDevice::injected(unsigned long request) {
    const unsigned count = ++request_counts_[request];
    const auto found = request_failures_.find(request);
    if (found == request_failures_.end()) return std::nullopt;
    if (found->second.occurrence && *found->second.occurrence != count) return std::nullopt;
    return found->second.failure;
}

long SimDevice::handle_request(unsigned long request, unsigned long argument, SimEvent& event) {
    namespace rq = driver::request;
    auto refuse = [](int error) {
        errno = error;
        return -1L;
    };

    // Read the argument as the driver would, before deciding anything.
    driver::MailboxArgument mailbox{};
    driver::AttachBufferData attach{};
    const bool pointer_request = request == rq::kMailbox || request == rq::kAttachBuffer ||
                                 request == rq::kSetSecondaryIpuId;
    if (pointer_request && argument == 0) return refuse(EFAULT);
    if (request == rq::kMailbox) {
        std::memcpy(&mailbox, reinterpret_cast<const void*>(argument), sizeof mailbox);
        event.record = bytes_of(mailbox);
        if (mailbox.sent == 0 || mailbox.received == 0) return refuse(EFAULT);
        driver::MailboxMessage sent;
        std::memcpy(&sent, reinterpret_cast<const void*>(mailbox.sent), sizeof sent);
        event.sent.assign(sent.words.begin(), sent.words.end());
    } else if (request == rq::kAttachBuffer) {
        std::memcpy(&attach, reinterpret_cast<const void*>(argument), sizeof attach);
        event.record = bytes_of(attach);
    } else if (request == rq::kSetSecondaryIpuId) {
        std::uint32_t pointee = 0;
        std::memcpy(&pointee, reinterpret_cast<const void*>(argument), sizeof pointee);
        event.sent.push_back(pointee);
    }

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
            return argument == 0 ? 0 : refuse(EINVAL);
        case rq::kSetSecondaryIpuId:
            return 0;
        case rq::kMailbox: {
            driver::MailboxMessage reply;
            if (mailbox_reply_) {
                reply.words = *mailbox_reply_;
            } else {
                std::copy(event.sent.begin(), event.sent.end(), reply.words.begin());
            }
            std::memcpy(reinterpret_cast<void*>(mailbox.received), &reply, sizeof reply);
            return 0;
        }
        case rq::kAttachBuffer:
            if (attach.size == 0) return refuse(EINVAL);
            if (attach.address == 0) return refuse(EFAULT);
            // Attaching an index again replaces what it referred to.
            attachments_[attach.index] = SimAttachment{attach.address, attach.size};
            return 0;
        case rq::kDetachBuffer:
            if (argument > 0xffffffffu || attachments_.erase(static_cast<std::uint32_t>(argument)) == 0) {
                return refuse(EINVAL);
            }
            return 0;
        case rq::kDetachAllBuffers:
            if (argument != 0) return refuse(EINVAL);
            attachments_.clear();
            return 0;
        default:
            return refuse(ENOTTY);
    }
}

void SimDevice::fail_request(unsigned long request, InjectedFailure failure, std::optional<unsigned> occurrence) {
    request_failures_[request] = RequestFailure{failure, occurrence};
}

// --- Registers and time -----------------------------------------------------

void SimDevice::tick(Clock::duration duration) {
    now_ += duration;
    while (true) {
        auto due = std::min_element(actions_.begin(), actions_.end(), [](const Action& a, const Action& b) {
            return std::pair(a.due, a.sequence) < std::pair(b.due, b.sequence);
        });
        if (due == actions_.end() || due->due > now_) return;
        auto run = std::move(due->run);
        actions_.erase(due);
        run();
    }
}

void SimDevice::after(Clock::duration delay, std::function<void()> action) {
    actions_.push_back(Action{now_ + delay, action_sequence_++, std::move(action)});
}

void SimDevice::consume_marks(std::uint32_t offset, Clock::duration delay) {
    on_write(offset, [this, offset, delay](std::uint32_t value) {
        if (value != 0) after(delay, [this, offset] { set_register(offset, 0); });
    });
}

void SimDevice::pin_register(std::uint32_t offset, std::uint32_t value) {
    on_read(offset, [value](std::uint32_t) { return value; });
}

std::uint32_t SimDevice::read_register(std::uint32_t offset) {
    if (in_tile_window(offset)) return read_tile_register(tile(window_tile(offset)), window_register(offset));
    return register_value(offset);
}

void SimDevice::write_register(std::uint32_t offset, std::uint32_t value) {
    if (in_tile_window(offset)) return write_tile_register(tile(window_tile(offset)), window_register(offset), value);
    registers_[offset / 4] = value;
    if (offset == driver::reg::kAutoloader && (value & driver::reg::kAutoloaderBusy) != 0 && autoloader_busy_time_) {
        // Only the transfer started last finishes; an earlier one's end is stale.
        const std::uint64_t transfer = ++autoloader_transfers_;
        after(*autoloader_busy_time_, [this, transfer] {
            if (transfer == autoloader_transfers_) {
                registers_[driver::reg::kAutoloader / 4] &= ~driver::reg::kAutoloaderBusy;
            }
        });
    }
    if (const auto hook = write_hooks_.find(offset); hook != write_hooks_.end()) hook->second(value);
}

void SimDevice::set_register(std::uint32_t offset, std::uint32_t value) {
    if (in_tile_window(offset)) {
        namespace tdi = driver::tdi;
        SimTile& target = tile(window_tile(offset));
        switch (const std::uint32_t reg = window_register(offset)) {
            case tdi::kContextState:
                for (std::size_t context = 0; context < target.state.size(); ++context) {
                    target.state[context] = static_cast<std::uint8_t>((value >> (2 * context)) & 3);
                }
                break;
            case tdi::kRunBreak: target.run_break = value; break;
            case tdi::kInstruction: target.instruction = value; break;
            case tdi::kContextSelect: target.context_select = value; break;
            case tdi::kControl: target.control = value; break;
            case tdi::kDebugData: target.debug_data = value; break;
            case tdi::kStatus:
                target.busy_left = (value & tdi::kStatusBusy) != 0 ? std::nullopt : std::optional<unsigned>(0);
                target.last_error = value & tdi::kStatusErrorMask;
                target.status_flags = value & ~(tdi::kStatusBusy | tdi::kStatusErrorMask);
                break;
            case tdi::kCommand: target.command = value; break;
            default: target.other[reg] = value; break;
        }
        return;
    }
    registers_.at(offset / 4) = value;
}

std::uint32_t SimDevice::register_value(std::uint32_t offset) const {
    if (in_tile_window(offset)) {
        const auto found = tiles_.find(window_tile(offset));
        return found == tiles_.end() ? SimTile().register_value(window_register(offset))
                                     : found->second.register_value(window_register(offset));
    }
    const std::uint32_t stored = registers_.at(offset / 4);
    const auto hook = read_hooks_.find(offset);
    return hook == read_hooks_.end() ? stored : hook->second(stored);
}

SimTile& SimDevice::tile(std::uint16_t tile) { return tiles_[tile]; }

std::span<std::byte> SimDevice::attached_memory(std::uint32_t index) const {
    const auto found = attachments_.find(index);
    if (found == attachments_.end()) return {};
    return {reinterpret_cast<std::byte*>(found->second.address), found->second.size};
}

// --- Tile debug interface ---------------------------------------------------

std::uint32_t SimDevice::read_tile_register(SimTile& tile, std::uint32_t reg) {
    namespace tdi = driver::tdi;
    if (reg == tdi::kContextState) {
        for (std::size_t context = 0; context < tile.state.size(); ++context) {
            auto& pending = tile.pending_stop[context];
            if (!pending) continue;
            if (*pending == 0) tile.take_stop(context);
            else --*pending;
        }
    }
    const std::uint32_t value = tile.register_value(reg);
    if (reg == tdi::kStatus && tile.busy_left && *tile.busy_left > 0) --*tile.busy_left;
    return value;
}

void SimDevice::write_tile_register(SimTile& tile, std::uint32_t reg, std::uint32_t value) {
    namespace tdi = driver::tdi;
    switch (reg) {
        case tdi::kContextState: break;  // read-only
        case tdi::kRunBreak:
            tile.run_break = value;
            for (std::size_t context = 0; context < tile.state.size(); ++context) {
                const bool requested = (value >> context) & 1;
                if (!requested) {
                    tile.pending_stop[context].reset();
                } else if (!stopped(tile.state[context]) && !tile.pending_stop[context]) {
                    if (tile.stop_after_reads == 0u) tile.take_stop(context);
                    else tile.pending_stop[context] = tile.stop_after_reads;
                }
            }
            break;
        case tdi::kResume:
            for (std::size_t context = 0; context < tile.state.size(); ++context) {
                if (((value >> context) & 1) == 0) continue;
                tile.state[context] = tile.state_before_stop[context].value_or(1);
                tile.state_before_stop[context].reset();
                tile.pending_stop[context].reset();
            }
            break;
        case tdi::kControl: tile.control = value; break;
        case tdi::kDebugData: tile.debug_data = value; break;
        case tdi::kContextSelect: tile.context_select = value; break;
        case tdi::kCommand: tile.command = value; break;
        case tdi::kInstruction:
            tile.instruction = value;
            // The instruction register is written last: with the command
            // armed, it starts the instruction on the selected context.
            if (tile.command == tdi::kExecuteCommand) execute(tile);
            break;
        default: tile.other[reg] = value; break;
    }
}

void SimDevice::execute(SimTile& tile) {
    namespace ins = driver::tdi_instruction;
    tile.command = 0;
    const std::uint32_t context = tile.context_select;
    const std::uint32_t word = tile.instruction;
    tile.executed.emplace_back(context, word);
    tile.busy_left = tile.busy_reads;
    tile.last_error = tile.error_code & driver::tdi::kStatusErrorMask;
    if (context >= tile.state.size()) {
        tile.last_error = 7;
        return;
    }
    if (tile.state[context] == 1 || tile.pending_stop[context]) {
        ++tile.executed_while_running;
        tile.last_error = 7;
        return;
    }
    if (tile.last_error != 0) return;

    // What the words do inside the tile is the device's business; this is
    // one consistent reading of them: the first instructions of a read put
    // their value in $m0, the put instruction copies an $m register out.
    auto& m = tile.m[context];
    if (word == ins::kReadProgramCounter) {
        m[0] = tile.program_counter[context];
    } else if (word == ins::kReadContextStatus) {
        m[0] = tile.status[context];
    } else if (word == ins::kLoadAddress) {
        m[1] = tile.debug_data;
    } else if (word == ins::kLoadWord) {
        const auto found = tile.memory.find(m[1]);
        m[0] = found == tile.memory.end() ? 0 : found->second;
    } else if ((word & ~(0xfu << 20)) == ins::kPutDebugDataM0) {
        tile.debug_data = m[(word >> 20) & 0xf];
    } else {
        tile.last_error = 1;  // not an instruction this device knows
    }
}

// --- Observation ------------------------------------------------------------

std::vector<std::string> SimDevice::trace() const {
    std::vector<std::string> lines;
    lines.reserve(events_.size());
    for (const auto& event : events_) lines.push_back(event.describe());
    return lines;
}

std::vector<std::string> SimDevice::trace(std::initializer_list<SimEvent::Kind> kinds) const {
    std::vector<std::string> lines;
    for (const auto& event : events_) {
        if (std::find(kinds.begin(), kinds.end(), event.kind) != kinds.end()) lines.push_back(event.describe());
    }
    return lines;
}

void SimDevice::write_trace(const std::filesystem::path& path) const {
    std::string text;
    for (const auto& event : events_) text += event.describe() + '\n';
    if (!ipu::io::write_file(path, text).ok()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace varnel::testing
