#pragma once
// The host side of an application's host exchange on a loaded device: every
// host page in one host buffer, the pages attached under their own indices,
// the startup rendezvous through GS1 and GS2, and host calls, whose inputs
// go into host pages and whose outputs come back out of them, phase by
// phase under the GS2 handshake.
//
// Host pages are written only while the device waits for the host: the host
// writes, fences, then acknowledges through GS2; the device works until GS2
// reads 0 again; the host fences before it reads what the device wrote.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ipu/driver/device.hpp"
#include "ipu/driver/host_buffer.hpp"
#include "ipu/package/application.hpp"

namespace ipu::driver {

namespace host_exchange {
// Output bytes the device never wrote read as this in a prepared call.
inline constexpr std::byte kPoison{0xA5};
inline constexpr std::uint32_t kAcknowledge = 1;
}  // namespace host_exchange

// The published wyrand generator: 64 bits of state, one 128-bit product per
// step.
class Wyrand {
public:
    explicit Wyrand(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next();
    // Uniform in 0 to `maximum`, both included, without modulo bias.
    std::uint64_t up_to(std::uint64_t maximum);

    std::uint64_t state() const { return state_; }

private:
    std::uint64_t state_;
};

// Where one host page lies in the session's storage.
struct HostPageRange {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool operator==(const HostPageRange&) const = default;
};

// The first call of that name, or null.
const package::HostCall* find_host_call(const package::HostExchange& exchange, std::string_view name);

// True when two slices of the call share bytes of one host page, so that a
// page carries first an input and later an output (or two inputs, or two
// outputs) and the call has to move one slice per phase.
bool host_call_reuses_storage(const package::HostCall& call);

// The length of the call's input string (the largest file_offset + size of
// its input slices, 0 without any) and of its output string; Invalid when a
// slice's file range does not fit in 64 bits.
DriverResult<std::uint64_t> host_call_input_end(const package::HostCall& call);
DriverResult<std::uint64_t> host_call_output_end(const package::HostCall& call);

class HostSession {
public:
    using Duration = Device::Duration;

    // Lays the pages out over the system page size and allocates the
    // storage; the device is not touched. Every call's slices and the
    // command word are checked against their pages here, whatever the
    // exchange's origin, so no later copy can leave its page. A call's file
    // ranges are checked when that call runs.
    static DriverResult<HostSession> create(Device& device, package::HostExchange protocol);

    HostSession(HostSession&& other) noexcept;
    HostSession& operator=(HostSession&&) = delete;
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;
    // Detaches the attached pages, newest first. A detach the driver refuses
    // keeps the storage mapped for good (the device may still reach it),
    // unless this drop has already detached that index.
    ~HostSession();

    // The startup rendezvous, the pages attached on the way.
    DriverResult<void> start();

    // Delays each of the session's GS1 and GS2 writes by a random 0 to
    // `max_delay` (whole microseconds), drawn from wyrand seeded with
    // `seed`; a zero `max_delay` removes the jitter.
    void set_write_jitter(std::uint64_t seed, Duration max_delay);

    // Runs the named call, streamed when its slices share storage and
    // prepared otherwise, and returns its output bytes.
    DriverResult<package::Bytes> invoke(std::string_view name, std::span<const std::byte> input);
    // Runs the named call streamed, one slice per even phase, and leaves its
    // output pending for `collect`.
    DriverResult<package::HostCall> invoke_streaming_deferred(std::string_view name,
                                                              std::span<const std::byte> input);
    // The call's output: its pending streamed output completed with the
    // slices not yet captured, or a fresh read of every output slice. A
    // pending output belongs to the call that produced it; another call's
    // collect leaves it pending.
    DriverResult<package::Bytes> collect(const package::HostCall& call);

    // As many pages attached as the attach order names.
    bool attached() const { return attached_pages_.size() == protocol_.attach_order.size(); }
    const package::HostExchange& protocol() const { return protocol_; }
    const std::map<std::uint32_t, HostPageRange>& pages() const { return pages_; }
    const std::vector<std::uint32_t>& attached_pages() const { return attached_pages_; }
    std::span<const std::byte> storage() const { return storage_.bytes(); }
    bool has_pending_output() const { return streamed_output_.has_value(); }

private:
    struct Jitter {
        Wyrand rng;
        std::uint64_t max_micros;  // the largest delay drawn
    };
    // A call's output string, filled slice by slice in the call's order.
    // Its bytes are held once, at the full length, from the start; while
    // each slice begins at or past the end of the one before, the string
    // grows by the gap's zeros and the slice's bytes, so that no byte is
    // written twice. A slice that reaches back writes over a string
    // zero-filled to its full length. No slice reaches past that length,
    // so once filled the string never grows again.
    class OutputString {
    public:
        // Invalid when the system cannot hold it; nothing is touched then.
        static DriverResult<OutputString> create(const package::HostCall& call);
        // The slice's bytes at its file offset.
        DriverResult<void> put(const package::HostSlice& slice, std::span<const std::byte> bytes);
        // The string; the bytes no slice covered are zero.
        package::Bytes finish() &&;

    private:
        OutputString(package::Bytes bytes, std::uint64_t length) : bytes_(std::move(bytes)), length_(length) {}

        package::Bytes bytes_;  // capacity: the full length
        std::uint64_t length_;
    };
    // The output of the last streamed call, until collected.
    struct StreamedOutput {
        package::HostCall call;
        OutputString bytes;
        std::size_t captured = 0;  // output slices captured, from the first
    };

    HostSession(Device& device, package::HostExchange protocol, HostBuffer storage,
                std::map<std::uint32_t, HostPageRange> pages)
        : device_(&device), protocol_(std::move(protocol)), storage_(std::move(storage)), pages_(std::move(pages)) {}

    DriverResult<void> attach();
    void delay_host_write();
    DriverResult<void> acknowledge_device();

    DriverResult<const package::HostCall*> find_call(std::string_view name) const;
    // The call's file ranges and the input's length checked, and its empty
    // output string, before anything of the call reaches the storage or the
    // device.
    static DriverResult<OutputString> begin_call(const package::HostCall& call, std::span<const std::byte> input);
    // The call's inputs copied in, its outputs poisoned, its command
    // written; the output string for `drive`.
    DriverResult<OutputString> prepare(const package::HostCall& call, std::span<const std::byte> input);
    // The call run streamed, its output left pending.
    DriverResult<void> stream(const package::HostCall& call, std::span<const std::byte> input);
    DriverResult<void> write_command(const package::HostCall& call);
    DriverResult<package::Bytes> drive(const package::HostCall& call, OutputString output);
    DriverResult<void> drive_handshake(const package::HostCall& call);
    // The phase's two waits around its acknowledgement; `move` runs after
    // the first and before the acknowledgement.
    template <class Move>
    DriverResult<void> phase(const package::HostCall& call, std::uint32_t number, Move&& move);
    // Every output slice from the pages into `output`, the call's string.
    DriverResult<void> copy_output(const package::HostCall& call, OutputString& output);
    // One slice from its page into `output`, fenced first.
    DriverResult<void> capture_output_slice(const package::HostSlice& slice, OutputString& output);

    Device* device_;
    package::HostExchange protocol_;
    HostBuffer storage_;
    std::map<std::uint32_t, HostPageRange> pages_;
    std::vector<std::uint32_t> attached_pages_;
    std::optional<Jitter> write_jitter_;
    std::optional<StreamedOutput> streamed_output_;
};

}  // namespace ipu::driver
