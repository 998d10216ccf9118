#pragma once
// A simulated IPU behind the driver's platform interface, for tests and for
// varnel-sim: the device node and its requests, a register file, the
// host-buffer attach table, the autoloader's busy bit, host synchronization
// marks and each tile's debug interface.
//
// Deterministic and single-threaded. Time is virtual: it advances by a fixed
// step on every register access and by the requested amount on every sleep,
// and the device's own actions (clearing a mark, finishing a transfer) are
// scheduled on that clock, so a 10 s timeout passes in milliseconds. Every
// platform call is recorded in order, so tests can assert exact traffic.
//
// Extending it: device behaviour hangs off register hooks (`on_read`,
// `on_write`) and timed actions (`after`); the device side reads and writes
// registers with `set_register`/`register_value` and attached host memory
// through `attached_memory`, none of which is recorded as host traffic.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ipu/driver/platform.hpp"

namespace varnel::testing {

// One recorded platform call.
struct SimEvent {
    enum class Kind { Open, Close, Map, Unmap, Request, Read, Write, Sleep };

    Kind kind;
    std::string path{};               // Open
    int flags = 0;                    // Open, Map
    bool signals_blocked = false;     // Open: were signals blocked when the node was opened
    bool node = false;                // Map, Unmap: the device node (else anonymous memory)
    std::uint64_t length = 0;         // Map, Unmap
    int protection = 0;               // Map
    unsigned long request = 0;        // Request
    unsigned long argument = 0;       // Request: the value, or the record's address
    std::vector<std::byte> record{};  // Request: the argument record's bytes as the driver saw them
    std::vector<std::uint32_t> sent{};  // Request: the mailbox request words, or the u32 pointee
    std::uint32_t offset = 0;         // Read, Write
    std::uint32_t value = 0;          // Read (the value returned), Write
    std::chrono::nanoseconds duration{};  // Sleep
    long result = 0;                  // Open, Close, Map (0 or -1), Unmap, Request
    int error = 0;                    // errno set by a failed call

    // One line, e.g. "ioctl 0xc008ed0a value=0", "read 0x2000 = 0x5",
    // "write 0x302c 0x1", "sleep 100us"; a failure ends in " -> -1 (errno 5)".
    std::string describe() const;
};

// A request's injected outcome: -1 with `error` in errno, or a positive
// return value.
struct InjectedFailure {
    long result = -1;
    int error = 5;  // EIO
};

// One tile's debug-interface state, as the hardware keeps it.
struct SimTile {
    std::array<std::uint8_t, 16> state{};  // 2-bit run state of each context
    std::array<std::uint32_t, 16> program_counter{};
    std::array<std::uint32_t, 16> status{};  // context status words (exception in bits 4 to 7)
    std::array<std::array<std::uint32_t, 16>, 16> m{};  // $m registers of each context
    std::uint32_t run_break = 0;
    std::uint32_t control = 0;
    std::uint32_t debug_data = 0;
    std::uint32_t instruction = 0;
    std::uint32_t context_select = 0;
    std::uint32_t command = 0;
    std::array<std::uint32_t, 16> other{};  // registers of the window without a role
    std::map<std::uint32_t, std::uint32_t> memory;  // tile memory words by byte address; absent reads 0

    // Behaviour. A stop request takes hold after this many reads of the
    // context state register have still shown the old state; none: never.
    std::optional<unsigned> stop_after_reads = 0;
    // Reads of the status register for which an instruction stays busy;
    // none: forever.
    std::optional<unsigned> busy_reads = 0;
    // Error code (bits 0 to 2 of the status) every instruction ends with.
    std::uint32_t error_code = 0;
    // Further bits the status register shows beside busy and the error code.
    std::uint32_t status_flags = 0;

    // Observation: every executed (context, instruction word), and how many
    // were sent to a context that had not stopped (running, or with its stop
    // request not yet taken hold), which the driver must never do.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> executed;
    unsigned executed_while_running = 0;

    std::uint32_t state_register() const;
    // A window register as a host read sees it now, without side effects.
    std::uint32_t register_value(std::uint32_t reg) const;

private:
    friend class SimDevice;
    std::array<std::optional<unsigned>, 16> pending_stop{};
    // The state a context had when a stop request took hold; a resume puts
    // it back, so an inactive context stays inactive.
    std::array<std::optional<std::uint8_t>, 16> state_before_stop{};
    void take_stop(std::size_t context);
    std::optional<unsigned> busy_left = 0;
    std::uint32_t last_error = 0;
};

struct SimAttachment {
    std::uint64_t address = 0;
    std::uint32_t size = 0;
};

class SimDevice final : public ipu::driver::Platform {
public:
    using ReadHook = std::function<std::uint32_t(std::uint32_t stored)>;
    using WriteHook = std::function<void(std::uint32_t value)>;

    SimDevice();
    ~SimDevice() override;
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    // Platform.
    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, unsigned long argument) override;
    void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) override;
    int munmap(void* address, std::size_t length) override;
    std::uint32_t load32(const volatile std::uint32_t* address) override;
    void store32(volatile std::uint32_t* address, std::uint32_t value) override;
    Clock::time_point now() override { return now_; }
    void sleep(Clock::duration duration) override;

    // --- Set-up -------------------------------------------------------------
    // The node's path; opening any other path fails with ENOENT.
    void set_node_path(std::string path) { node_path_ = std::move(path); }
    const std::string& node_path() const { return node_path_; }
    // Virtual time each register access takes.
    void set_access_time(Clock::duration duration) { access_time_ = duration; }

    void fail_open(int error) { open_failure_ = error; }
    void fail_node_map(int error) { node_map_failure_ = error; }
    void fail_anonymous_map(int error) { anonymous_map_failure_ = error; }
    // Makes a request fail: its `occurrence`-th call (from 1), or every call.
    void fail_request(unsigned long request, InjectedFailure failure, std::optional<unsigned> occurrence = {});
    // The mailbox's reply; by default the reply echoes the request's words.
    void set_mailbox_reply(std::array<std::uint32_t, 5> words) { mailbox_reply_ = words; }

    // Register hooks on host accesses (one of each per offset; outside the
    // tile windows). A read hook turns the stored value into the value read;
    // a write hook runs after the value is stored.
    void on_read(std::uint32_t offset, ReadHook hook) { read_hooks_[offset] = std::move(hook); }
    void on_write(std::uint32_t offset, WriteHook hook) { write_hooks_[offset] = std::move(hook); }
    // A device action `delay` from now on the virtual clock.
    void after(Clock::duration delay, std::function<void()> action);

    // The device clears the register `delay` after every non-zero host write
    // to it (how the application consumes a mark); never, without a delay.
    void consume_marks(std::uint32_t offset, Clock::duration delay);
    // The register reads `value` whatever is written (a stuck register).
    void pin_register(std::uint32_t offset, std::uint32_t value);
    // After a host write with the busy bit to the autoloader register, the
    // bit reads set for this long; none: forever. Default 300 microseconds.
    void set_autoloader_busy_time(std::optional<Clock::duration> duration) { autoloader_busy_time_ = duration; }

    // --- Device side (not recorded) ---------------------------------------
    // One register file with what the host sees. In a tile window, setting
    // the state register sets every context's state, and setting the status
    // register sets busy (held until the next instruction), the error code
    // and the other flags; nothing is executed, stopped or resumed.
    void set_register(std::uint32_t offset, std::uint32_t value);
    // The value a host read would see now, without its side effects.
    std::uint32_t register_value(std::uint32_t offset) const;
    SimTile& tile(std::uint16_t tile);
    const std::map<std::uint32_t, SimAttachment>& attachments() const { return attachments_; }
    std::span<std::byte> attached_memory(std::uint32_t index) const;

    // --- Observation ---------------------------------------------------------
    const std::vector<SimEvent>& events() const { return events_; }
    void clear_events() { events_.clear(); }
    // describe() of every event, or of those of the given kinds.
    std::vector<std::string> trace() const;
    std::vector<std::string> trace(std::initializer_list<SimEvent::Kind> kinds) const;
    // Requests only; reads and writes only.
    std::vector<std::string> requests() const { return trace({SimEvent::Kind::Request}); }
    std::vector<std::string> register_traffic() const {
        return trace({SimEvent::Kind::Read, SimEvent::Kind::Write});
    }
    void write_trace(const std::filesystem::path& path) const;

    bool node_open() const { return open_fd_.has_value(); }
    bool node_mapped() const { return mapped_; }
    Clock::duration elapsed() const { return now_ - start_; }

private:
    // Records `event` as a failed call and sets errno, as the system does.
    void record_failure(SimEvent event, int error);
    std::uint32_t offset_of(const volatile std::uint32_t* address) const;
    void tick(Clock::duration duration);
    std::uint32_t read_register(std::uint32_t offset);
    void write_register(std::uint32_t offset, std::uint32_t value);
    std::uint32_t read_tile_register(SimTile& tile, std::uint32_t reg);
    void write_tile_register(SimTile& tile, std::uint32_t reg, std::uint32_t value);
    void execute(SimTile& tile);
    long handle_request(unsigned long request, unsigned long argument, SimEvent& event);
    std::optional<InjectedFailure> injected(unsigned long request);

    std::vector<std::uint32_t> registers_;
    std::map<std::uint16_t, SimTile> tiles_;
    std::map<std::uint32_t, ReadHook> read_hooks_;
    std::map<std::uint32_t, WriteHook> write_hooks_;
    std::map<std::uint32_t, SimAttachment> attachments_;

    struct Action {
        Clock::time_point due;
        std::uint64_t sequence;
        std::function<void()> run;
    };
    std::vector<Action> actions_;
    std::uint64_t action_sequence_ = 0;

    struct RequestFailure {
        InjectedFailure failure;
        std::optional<unsigned> occurrence;
    };
    std::map<unsigned long, RequestFailure> request_failures_;
    std::map<unsigned long, unsigned> request_counts_;

    std::string node_path_ = "/dev/ipu0";
    std::optional<int> open_fd_;
    bool mapped_ = false;
    std::optional<int> open_failure_;
    std::optional<int> node_map_failure_;
    std::optional<int> anonymous_map_failure_;
    std::optional<std::array<std::uint32_t, 5>> mailbox_reply_;
    std::optional<Clock::duration> autoloader_busy_time_ = std::chrono::microseconds(300);
    std::uint64_t autoloader_transfers_ = 0;

    Clock::time_point start_;
    Clock::time_point now_;
    Clock::duration access_time_ = std::chrono::microseconds(1);
    std::vector<SimEvent> events_;
};

}  // namespace varnel::testing
