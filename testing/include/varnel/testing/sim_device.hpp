#pragma once
// A model of an IPU behind the driver's platform interface, for tests and
// for varnel-sim: the device node and its requests, the configuration
// registers, the policed host memory (anonymous mappings and attachments),
// each tile's debug interface and memory, and one device state machine that
// owns the host synchronization registers GS1 and GS2 and the stages a
// device passes through: the hardware autoloader, the bootloader's batches,
// the execute sentinel, the initial synchronization and the application.
//
// Deterministic and single-threaded. Time is virtual: it advances by a fixed
// step on every register access and by the requested amount on every sleep,
// and the device's own actions (clearing a mark, finishing a transfer) are
// scheduled on that clock, so a 10 s timeout passes in milliseconds. Every
// platform call is recorded in order, so tests can assert exact traffic.
//
// The model checks what the host does against the hardware's rules with its
// own code: what the device refuses is recorded as a fault (`faults`), what
// breaks the host-memory rules as a violation (`violations`); neither ever
// crashes the process. testing/README.md documents the behaviour, every
// device-side choice and the scenarios of varnel-sim.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ipu/driver/platform.hpp"
#include "ipu/package/application.hpp"

namespace varnel::testing {

using SimClock = ipu::driver::Platform::Clock;
using SimDuration = SimClock::duration;

// One recorded platform call.
struct SimEvent {
    enum class Kind { Open, Close, Map, Unmap, Request, Read, Write, Sleep, Fence, PageSize };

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
    long result = 0;                  // Open, Close, Map (0 or -1), Unmap, Request, PageSize
    int error = 0;                    // errno set by a failed call

    // One line, e.g. "ioctl 0xc008ed0a value=0", "read 0x2000 = 0x5",
    // "write 0x302c 0x1", "sleep 100us", "fence", "page size = 4096"; a
    // failure ends in " -> -1 (errno 5)".
    std::string describe() const;
};

// A request's injected outcome: -1 with `error` in errno, or a positive
// return value.
struct InjectedFailure {
    long result = -1;
    int error = 5;  // EIO
};

// An injected outcome of one tile debug instruction: it ends with this
// error code (bits 0 to 2 of the status), or stays busy for ever.
struct InstructionFault {
    std::uint32_t error_code = 1;
    bool busy_forever = false;
};

// A tile's memory: the whole window 0x4c000 up to 0xe8000 as bytes, zero
// until written. The storage is reserved for every tile and costs nothing
// until a page is touched. Addresses outside the window throw
// std::out_of_range (a test's mistake, not the driver's).
class SimTileMemory {
public:
    static constexpr std::uint32_t kBase = 0x4c000;
    static constexpr std::uint32_t kEnd = 0xe8000;

    std::uint32_t word(std::uint32_t address) const;  // little-endian
    void set_word(std::uint32_t address, std::uint32_t value);
    std::span<const std::byte> bytes(std::uint32_t address, std::size_t length) const;
    std::span<std::byte> bytes_mut(std::uint32_t address, std::size_t length);

private:
    friend class SimDevice;
    std::byte* at(std::uint32_t address, std::size_t length) const;
    std::byte* data_ = nullptr;
};

// One tile's debug-interface state, as the hardware keeps it, and its memory.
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
    SimTileMemory memory;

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
    unsigned instructions = 0;  // executed so far, for per-occurrence faults
};

struct SimAttachment {
    std::uint64_t address = 0;
    std::uint32_t size = 0;
};

// Where a frame sits in the stream: batch, descriptor slot, frame of the tile.
struct SimFramePosition {
    std::uint64_t batch = 0;
    std::uint64_t slot = 0;
    std::uint64_t frame = 0;
    bool operator==(const SimFramePosition&) const = default;
};

// A descriptor slot of a batch the bootloader took.
struct SimSlot {
    std::uint32_t offset = 0;  // of the first frame in the transport
    std::uint32_t frames = 0;
    std::uint32_t tile = 0;    // physical
    bool operator==(const SimSlot&) const = default;
};

// Where a host-exchange application holds its answer to the startup
// rendezvous for good: the host's mark, or its acknowledgement.
enum class SimRendezvousStall { Mark, Acknowledgement };

// How a generated host graph ends: at the last phase of its last "graph"
// invocation, on the host's final acknowledgement after it, or never.
enum class SimGraphCompletion { LastPhase, FinalAcknowledgement, Never };

// One phase of one host call as the device counts them: calls from 1 in the
// order the device sees them (a call without phases is never seen), phases
// from 0.
struct SimCallPhase {
    std::uint64_t call = 1;
    std::uint32_t phase = 0;
    bool operator==(const SimCallPhase&) const = default;
};

// The device's behaviour. Every knob is independent of the others, and all
// of them together describe one device; the defaults are a healthy device.
struct SimBehaviour {
    // Hardware autoloader: how long each transfer reads busy, the staging
    // transfer [0] and the copy to the tiles [1]; none: busy for ever.
    std::array<std::optional<SimDuration>, 2> autoloader_busy{std::chrono::microseconds(300),
                                                              std::chrono::microseconds(300)};

    // Bootloader: from a batch's mark until it clears GS1.
    SimDuration batch_time = std::chrono::microseconds(200);
    // This batch (from 0) is taken and checked but never answered.
    std::optional<std::uint64_t> stall_batch;
    // The transfer of this frame arrives damaged (its trailer), so the
    // bootloader rejects it.
    std::optional<SimFramePosition> corrupt_frame;
    // Once the host has seen GS1 clear after the last batch, the bootloader
    // raises it to 1 again.
    bool raise_after_last_batch = false;
    // The execute sentinel is taken but never answered.
    bool stall_sentinel = false;
    // What a tile's memory holds before the bootloader writes the tile in a
    // load; none: zero, and the pages stay untouched until written. A test
    // sets a byte so that memory the host never sent shows.
    std::optional<std::byte> unloaded_memory;

    // How long the execute sentinel, the initial synchronization and the
    // release take to be answered.
    SimDuration sync_time = std::chrono::microseconds(50);
    // The one initial synchronization mark the application takes; none: the
    // tile count / 64. varnel-sim sets it to the mark of the command it
    // serves; a test that loads with another mark sets it itself.
    std::optional<std::uint32_t> sync_mark;
    // The right initial mark is never answered.
    bool stall_initial_sync = false;

    // Diagnostic completion: after this many reads of the completion tile's
    // context state register (0: at the release), context 0 reaches state 3
    // with `completion_word` stored at the completion address; none: never.
    std::optional<unsigned> completion_polls = 3;
    std::uint32_t completion_word = 1;

    // Output credits: each GS2 grant after the release is consumed this long
    // after it is written, GS2 returning to 0.
    SimDuration credit_time = std::chrono::microseconds(50);
    // The grant with this number (from 1) and every later one are never
    // consumed.
    std::optional<std::uint64_t> stop_credits_at;
    // Each consumption writes byte i mod 251 at every offset i of the buffer
    // attached at index 0.
    bool write_output = true;

    // Host exchange (packages with host calls): the rendezvous answer held
    // for good; GS2 held at one phase of one call; whether the phases move
    // data at all (no: handshakes only, the pages untouched).
    std::optional<SimRendezvousStall> stall_rendezvous;
    std::optional<SimCallPhase> hold_phase;
    bool exchange_data = true;
    // Command words the application does not know, whatever the package
    // says: the first tile traps on them.
    std::set<std::uint32_t> unknown_commands;
    // Generated host graphs (a "graph" call and a "runtime-completion"
    // output binding): how completion comes, storing `completion_word`;
    // and, when it does not come at the last phase, how many of the host's
    // final acknowledgements the device consumes (none: all of them).
    SimGraphCompletion graph_completion = SimGraphCompletion::LastPhase;
    std::optional<std::uint64_t> final_acknowledgements_consumed;

    // Before any bootloader is installed: a stand-in that clears every
    // non-zero GS1 write this long after it (for tests of the mark
    // protocol alone); none: nobody answers.
    std::optional<SimDuration> idle_answer;
};

// The stage the device is in.
enum class SimStage { Idle, Bootloader, InitialSync, Running };

class SimDevice final : public ipu::driver::Platform {
public:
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
    void memory_fence() override;
    long page_size() override;

    // --- Set-up -------------------------------------------------------------
    // The node's path; opening any other path fails with ENOENT.
    void set_node_path(std::string path) { node_path_ = std::move(path); }
    const std::string& node_path() const { return node_path_; }
    // Virtual time each register access takes.
    void set_access_time(Clock::duration duration) { access_time_ = duration; }
    // What the system reports as its page size (default 4096).
    void set_page_size(long size) { page_size_ = size; }

    // Injections. Each adds to the others; none replaces another.
    void fail_open(int error) { open_failure_ = error; }
    void fail_node_map(int error) { node_map_failure_ = error; }
    // The `occurrence`-th anonymous map (from 1), or every one.
    void fail_anonymous_map(int error, std::optional<unsigned> occurrence = {});
    // The `occurrence`-th call of a request (from 1), or every call.
    void fail_request(unsigned long request, InjectedFailure failure, std::optional<unsigned> occurrence = {});
    // Calls of a request so far, over the model's life (what `occurrence`
    // counts).
    unsigned request_count(unsigned long request) const;
    // The `occurrence`-th debug instruction (from 1) executed on `tile`.
    void fail_tile_instruction(std::uint16_t tile, unsigned occurrence, InstructionFault fault);
    // The mailbox's reply; by default the reply echoes the request's words.
    void set_mailbox_reply(std::array<std::uint32_t, 5> words) { mailbox_reply_ = words; }
    // The register reads `value` whatever is written or happens (a stuck
    // register). Pinning a register twice is a test's mistake and throws.
    void pin_register(std::uint32_t offset, std::uint32_t value);
    // Both autoloader transfers' busy time; none: for ever.
    void set_autoloader_busy_time(std::optional<Clock::duration> duration) {
        behaviour_.autoloader_busy = {duration, duration};
    }
    SimBehaviour& behaviour() { return behaviour_; }
    const SimBehaviour& behaviour() const { return behaviour_; }

    // The application the device is about to run: its tiles (which the
    // autoloader's tile count and the frames are checked against) and its
    // completion binding. Without it the device learns the tiles from the
    // frames.
    void know_application(const ipu::package::Application& application);

    // --- Device side (not recorded) ---------------------------------------
    // The register file as the host sees it. In a tile window, setting the
    // state register sets every context's state, and setting the status
    // register sets busy (held until the next instruction), the error code
    // and the other flags; nothing is executed, stopped or resumed.
    void set_register(std::uint32_t offset, std::uint32_t value);
    // The value a host read would see now, without its side effects.
    std::uint32_t register_value(std::uint32_t offset) const;
    SimTile& tile(std::uint16_t tile);
    // Bytes of a tile's memory (see SimTileMemory), without creating the tile.
    std::span<const std::byte> tile_memory(std::uint32_t tile, std::uint32_t address, std::size_t length) const;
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

    // What the device refused, and why (e.g. "batch 0 slot 3 frame 2: frame
    // number 5, expected 2"), in order.
    const std::vector<std::string>& faults() const { return faults_; }
    // Breaches of the host-memory rules (attaching unknown memory, unmapping
    // attached memory, an attach without the 0x800 notice, handing over the
    // transport without a memory fence), in order.
    const std::vector<std::string>& violations() const { return violations_; }

    SimStage stage() const { return stage_; }
    // The physical tiles the bootloader has loaded, in load order.
    const std::vector<std::uint32_t>& loaded_tiles() const { return boot_.loaded; }
    // The slots of every batch the bootloader took since the autoloader
    // last installed it.
    const std::vector<std::vector<SimSlot>>& batches() const { return boot_.taken; }
    bool released() const { return app_.released; }
    // GS2 writes since the release.
    std::uint64_t credit_grants() const { return app_.grants; }
    // Host exchange: whether the startup rendezvous has been acknowledged,
    // the host calls the device has run to their last phase (calls from 1,
    // their names), and the final acknowledgements it has seen.
    bool rendezvous_done() const { return exchange_.rendezvous_done; }
    const std::vector<std::string>& calls_completed() const { return exchange_.completed; }
    std::uint64_t final_acknowledgements() const { return exchange_.final_acknowledgements; }

    bool node_open() const { return open_fd_.has_value(); }
    bool node_mapped() const { return mapped_; }
    Clock::duration elapsed() const { return now_ - start_; }

private:
    // The application as the device knows it.
    struct KnownApplication {
        std::vector<std::uint32_t> tiles;  // physical, in package order
        std::set<std::uint32_t> tile_set;
        std::uint32_t first_entry_point = 0;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> completion;  // tile, address
        // Packages with host calls run the host exchange instead.
        std::optional<ipu::package::HostExchange> host_exchange;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> runtime_completion;  // tile, address
    };
    struct Autoloader {
        std::vector<std::uint32_t> staged;   // words written since the last reset
        std::vector<std::byte> image;        // what the staging transfer took
        bool busy = false;
        std::uint64_t transfer = 0;          // the transfer in flight; a stale end is ignored
    };
    struct Boot {
        std::uint32_t tiles = 0;             // from the autoloader's copy
        std::vector<std::byte> bootloader;
        std::vector<std::uint32_t> loaded;
        std::set<std::uint32_t> loaded_set;
        std::uint64_t batches = 0;           // batches taken
        std::vector<std::vector<SimSlot>> taken;
        bool in_progress = false;            // GS1 held while a batch is read
        bool held = false;                   // a refused batch holds GS1 for good
        bool raise_pending = false;
    };
    struct App {
        bool released = false;
        std::uint64_t grants = 0;
        unsigned polls = 0;
        bool completed = false;
    };
    // The host exchange of a package with host calls, as the device runs it.
    struct Exchange {
        // Waiting for the host's mark; Answering it; Attaching (the host
        // attaches its pages, then acknowledges); Acknowledging (the device
        // answers that); Ready for a call; Between two phases of a call;
        // Working on a phase; Finished (a generated host graph awaits its
        // final acknowledgement); Held (GS2 is never answered again).
        enum class Step { Waiting, Answering, Attaching, Acknowledging, Ready, Between, Working, Finished, Held };
        Step step = Step::Waiting;
        bool rendezvous_done = false;
        // Since the rendezvous began: the detach of all buffers, and the
        // attaches after it (index, size).
        bool detached_all = false;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> attached;
        bool fenced = false;  // a memory fence since the previous call ended
        std::uint64_t calls = 0;
        std::size_t call = 0;  // the call being run, in the host exchange
        std::uint32_t phase = 0;
        std::vector<std::byte> input;  // the input string as read so far
        std::uint64_t graph_runs = 0;
        std::uint64_t final_acknowledgements = 0;
        std::vector<std::string> completed;
    };
    struct Action {
        Clock::time_point due;
        std::uint64_t sequence;
        std::function<void()> run;
    };
    struct RequestInjection {
        unsigned long request;
        InjectedFailure failure;
        std::optional<unsigned> occurrence;
    };
    struct MapInjection {
        int error;
        std::optional<unsigned> occurrence;
    };
    struct InstructionInjection {
        std::uint16_t tile;
        unsigned occurrence;
        InstructionFault fault;
    };

    // Platform plumbing (sim_device.cpp).
    void record_failure(SimEvent event, int error);
    std::uint32_t offset_of(const volatile std::uint32_t* address) const;
    void tick(Clock::duration duration);
    void after(Clock::duration delay, std::function<void()> action);
    std::uint32_t read_register(std::uint32_t offset);
    void write_register(std::uint32_t offset, std::uint32_t value);
    long handle_request(unsigned long request, unsigned long argument, SimEvent& event);
    std::optional<InjectedFailure> injected(unsigned long request);
    long attach(std::uint32_t index, std::uint32_t size, std::uint64_t address);
    bool inside_live_mapping(std::uint64_t address, std::uint64_t length) const;
    void fault(std::string text);
    void violation(std::string text);

    // Tile debug interface (sim_tiles.cpp).
    std::uint32_t read_tile_register(std::uint16_t tile, SimTile& state, std::uint32_t reg);
    void write_tile_register(std::uint16_t tile, SimTile& state, std::uint32_t reg, std::uint32_t value);
    void execute(std::uint16_t tile, SimTile& state);

    // Autoloader, bootloader, sentinel, initial synchronization (sim_boot.cpp).
    void autoloader_control(std::uint32_t value);
    std::optional<std::string> check_transfer(std::uint32_t control) const;
    void finish_transfer(std::uint32_t control);
    void stage_word(std::uint32_t value);
    void on_gs1(std::uint32_t value);
    std::uint32_t read_gs1();
    void take_batch();
    void take_sentinel(std::span<const std::byte> transport);
    std::optional<std::string> check_slot(std::span<const std::byte> transport, std::uint64_t slot,
                                          std::set<std::uint32_t>& batch_tiles) const;
    void write_slot(std::span<const std::byte> transport, const SimSlot& slot);
    std::uint32_t expected_sync_mark() const;

    // The application after the initial synchronization (sim_application.cpp).
    void application_mark(std::uint32_t value);
    void application_credits(std::uint32_t value);
    void grant_credits(std::uint64_t number, std::uint32_t credits);
    void completion_poll(std::uint16_t tile);
    void complete();
    void complete_at(std::pair<std::uint32_t, std::uint32_t> slot);

    // The host exchange (sim_host_exchange.cpp).
    bool runs_host_exchange() const { return application_ && application_->host_exchange.has_value(); }
    void exchange_mark(std::uint32_t value);
    void exchange_acknowledge(std::uint32_t value);
    void exchange_detached_all();
    void exchange_attached(std::uint32_t index, std::uint32_t size);
    void check_attached_pages();
    void begin_call();
    void work_on_phase();
    void end_phase();
    void final_acknowledgement();
    void hold(std::string why);
    std::optional<std::span<std::byte>> page_bytes(std::uint32_t page, std::uint64_t offset, std::uint64_t size,
                                                   const std::string& what);

    std::vector<std::uint32_t> registers_;
    std::map<std::uint32_t, std::uint32_t> pinned_;
    std::map<std::uint16_t, SimTile> tiles_;
    std::byte* tile_memory_ = nullptr;  // kTiles windows, reserved, touched lazily
    std::map<std::uint32_t, SimAttachment> attachments_;
    std::map<std::uint64_t, std::uint64_t> mappings_;  // live anonymous mappings: address, length

    std::vector<Action> actions_;
    std::uint64_t action_sequence_ = 0;

    std::vector<RequestInjection> request_failures_;
    std::map<unsigned long, unsigned> request_counts_;
    std::vector<MapInjection> map_failures_;
    unsigned anonymous_maps_ = 0;
    std::vector<InstructionInjection> instruction_failures_;

    SimBehaviour behaviour_;
    std::optional<KnownApplication> application_;
    SimStage stage_ = SimStage::Idle;
    Autoloader autoloader_;
    Boot boot_;
    App app_;
    Exchange exchange_;
    bool notice_since_attach_ = false;
    bool fence_since_handover_ = false;
    std::vector<std::string> faults_;
    std::vector<std::string> violations_;

    std::string node_path_ = "/dev/ipu0";
    std::optional<int> open_fd_;
    bool mapped_ = false;
    std::optional<int> open_failure_;
    std::optional<int> node_map_failure_;
    std::optional<std::array<std::uint32_t, 5>> mailbox_reply_;
    long page_size_ = 4096;

    Clock::time_point start_;
    Clock::time_point now_;
    Clock::duration access_time_ = std::chrono::microseconds(1);
    std::vector<SimEvent> events_;
};

}  // namespace varnel::testing
