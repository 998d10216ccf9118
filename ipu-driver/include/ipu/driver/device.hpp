#pragma once
// One IPU reached through the vendor kernel driver: the device node and its
// configuration space (0x80000 bytes of 32-bit registers) mapped into the
// process. Register accesses go straight to the mapping; everything else is
// a request (ioctl) on the node.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "ipu/base/result.hpp"
#include "ipu/driver/error.hpp"
#include "ipu/driver/platform.hpp"

namespace ipu::driver {

template <class T>
using DriverResult = Result<T, DriverError>;

inline constexpr std::size_t kConfigSpaceSize = 0x80000;
inline constexpr std::uint32_t kLastConfigOffset = 0x7fffc;

// Configuration registers the system names.
namespace reg {
inline constexpr std::uint32_t kControlStatus = 0x2000;          // "ccsr"
inline constexpr std::uint32_t kAutoloader = 0x2068;             // control and status
inline constexpr std::uint32_t kAutoloaderDescriptor = 0x206c;
inline constexpr std::uint32_t kAutoloaderData = 0x2070;
inline constexpr std::uint32_t kHostSyncMark = 0x302c;           // HSP GS1
inline constexpr std::uint32_t kHostSyncCredits = 0x3030;        // HSP GS2
// Written with kHostNoticeValue, and only that, before the host attaches
// host memory and before it releases the application with a mark.
inline constexpr std::uint32_t kHostNotice = 0x3044;
inline constexpr std::uint32_t kHostNoticeValue = 0x800;
inline constexpr std::uint32_t kAutoloaderBusy = 0x100;
inline constexpr std::uint32_t kTileDebugBase = 0x30000;
inline constexpr std::uint32_t kTileDebugStride = 64;
}  // namespace reg

// The kernel driver's requests, by their literal numbers.
namespace request {
inline constexpr unsigned long kAttachIpu = 0xc008ed0a;
inline constexpr unsigned long kSetIpuId = 0xc008ed0e;
inline constexpr unsigned long kStopMonitoring = 0xed22;
inline constexpr unsigned long kMailbox = 0xc008ed1f;
inline constexpr unsigned long kStartMonitoring = 0xed23;
inline constexpr unsigned long kAccumulateErrors = 0xed24;
inline constexpr unsigned long kNotifyReset = 0x4004ed2d;
inline constexpr unsigned long kSetSecondaryIpuId = 0x4008ed2f;
inline constexpr unsigned long kAttachBuffer = 0xc008ed0b;
inline constexpr unsigned long kDetachBuffer = 0xc008ed0c;
inline constexpr unsigned long kDetachAllBuffers = 0xed12;
}  // namespace request

// Argument records, a wire format shared with the kernel driver.
struct AttachBufferData {
    std::uint32_t index;
    std::uint32_t size;
    std::uint64_t address;
};
static_assert(sizeof(AttachBufferData) == 16 && offsetof(AttachBufferData, size) == 4 &&
              offsetof(AttachBufferData, address) == 8);

struct MailboxMessage {
    std::array<std::uint32_t, 5> words{};
    bool operator==(const MailboxMessage&) const = default;
};
static_assert(sizeof(MailboxMessage) == 20);

struct MailboxArgument {
    std::uint64_t sent;      // address of the request MailboxMessage
    std::uint64_t received;  // address of the reply MailboxMessage
};
static_assert(sizeof(MailboxArgument) == 16 && offsetof(MailboxArgument, received) == 8);

class Device {
public:
    using Duration = Platform::Clock::duration;

    // Opens the node read-write and close-on-exec, maps its configuration
    // space and attaches the IPU.
    static DriverResult<Device> open(Platform& platform, std::string_view path);

    Device(Device&& other) noexcept;
    Device& operator=(Device&& other) noexcept;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    // Unmaps, then closes; both results ignored. Detaches nothing.
    ~Device();

    // The reset handshake that makes an opened device ready for loading.
    DriverResult<void> initialize();

    // A register offset: 4-byte aligned, inside the configuration space.
    static DriverResult<void> check_offset(std::uint64_t offset);
    DriverResult<std::uint32_t> read_config(std::uint32_t offset);
    DriverResult<void> write_config(std::uint32_t offset, std::uint32_t value);

    DriverResult<void> attach_buffer(std::uint32_t index, void* address, std::uint64_t size);
    // The result is deliberately ignored: detaching what is not attached is
    // harmless.
    void detach_buffer(std::uint32_t index);
    // The same request, with its outcome: Io "detach host buffer" when the
    // driver refuses. For the callers that must not unmap memory the device
    // may still reach (see host_buffer.hpp).
    DriverResult<void> try_detach_buffer(std::uint32_t index);
    DriverResult<void> detach_all_buffers();
    DriverResult<MailboxMessage> mailbox(const MailboxMessage& request);

    DriverResult<void> ioctl_value(unsigned long request, std::uint64_t value, std::string_view operation);
    DriverResult<void> ioctl_pointer(unsigned long request, void* argument, std::string_view operation);

    // Host synchronization marks and the autoloader wait.
    DriverResult<void> write_sync_mark(std::uint32_t offset, std::uint32_t mark);
    DriverResult<void> set_mark(std::uint32_t mark);
    DriverResult<void> wait_mark(std::uint32_t offset, std::uint32_t expected, Duration limit);
    DriverResult<void> clear_host_sync_marks();
    DriverResult<void> wait_autoloader(Duration limit);

    // Configuration image replay.
    DriverResult<void> replay_configuration(std::span<const std::byte> image);

    // Tile debug interface; tiles are physical tile numbers.
    DriverResult<std::uint32_t> read_tile_debug(std::uint16_t tile, std::uint32_t reg);
    DriverResult<void> write_tile_debug(std::uint16_t tile, std::uint32_t reg, std::uint32_t value);
    DriverResult<std::uint32_t> tile_context_state(std::uint16_t tile, std::uint32_t context);
    DriverResult<void> set_break_on_sync(std::uint16_t tile, bool enabled);
    DriverResult<void> execute_tile_instruction(std::uint16_t tile, std::uint32_t context, std::uint32_t instruction);

    // Runs `operation` (returning DriverResult<std::uint32_t>) with the
    // context stopped, then puts the context back as it was. A context in
    // state 2 or 3 (or 0, when `inactive_is_quiescent`) is left untouched.
    template <class Operation>
    DriverResult<std::uint32_t> with_tile_context(std::uint16_t tile, std::uint32_t context,
                                                  bool inactive_is_quiescent, Operation&& operation) {
        auto stop = IPU_TRY(stop_tile_context(tile, context, inactive_is_quiescent));
        DriverResult<std::uint32_t> result = std::forward<Operation>(operation)();
        IPU_TRY(restore_tile_context(tile, context, stop));
        return result;
    }
    template <class Operation>
    DriverResult<std::uint32_t> with_stopped_tile_context(std::uint16_t tile, std::uint32_t context,
                                                          Operation&& operation) {
        return with_tile_context(tile, context, false, std::forward<Operation>(operation));
    }

    DriverResult<std::uint32_t> read_tile_program_counter(std::uint16_t tile, std::uint32_t context);
    DriverResult<std::uint32_t> read_tile_context_status(std::uint16_t tile, std::uint32_t context);
    DriverResult<std::uint32_t> read_tile_worker_status(std::uint16_t tile, std::uint32_t context);
    DriverResult<std::uint32_t> read_tile_m_register(std::uint16_t tile, std::uint32_t context, std::uint32_t m);
    DriverResult<std::uint32_t> read_tile_word(std::uint16_t tile, std::uint32_t address);
    DriverResult<std::uint32_t> read_tile_word_from_inactive_context(std::uint16_t tile, std::uint32_t context,
                                                                     std::uint32_t address);
    DriverResult<std::uint32_t> read_tile_word_from_context(std::uint16_t tile, std::uint32_t context,
                                                            std::uint32_t address, bool inactive_is_quiescent);
    DriverResult<std::uint32_t> read_tile_word_in_context(std::uint16_t tile, std::uint32_t context,
                                                          std::uint32_t address);

    int fd() const { return fd_; }
    Platform& platform() const { return *platform_; }

private:
    // How a debug operation found its context, so it can be put back.
    struct TileContextStop {
        std::uint32_t old_run_break = 0;
        bool already_stopped = false;
    };

    Device(Platform& platform, int fd, std::byte* config) : platform_(&platform), fd_(fd), config_(config) {}
    void release() noexcept;
    volatile std::uint32_t* register_address(std::uint32_t offset) const;
    DriverResult<TileContextStop> stop_tile_context(std::uint16_t tile, std::uint32_t context,
                                                    bool inactive_is_quiescent);
    DriverResult<void> restore_tile_context(std::uint16_t tile, std::uint32_t context, TileContextStop stop);

    Platform* platform_;
    int fd_;
    std::byte* config_;
};

// The little-endian 32-bit value at `offset`, or Invalid "truncated data".
DriverResult<std::uint32_t> read_u32(std::span<const std::byte> bytes, std::uint64_t offset);

// Blocks every signal for the calling thread, for good: device work must not
// be interrupted part-way through a handshake.
DriverResult<void> block_device_interrupt_signals();

}  // namespace ipu::driver
