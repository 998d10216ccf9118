// The point-to-point and multicast plan builders.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "ipu/base/log.hpp"
#include "ipu/exchange/editing.hpp"
#include "ipu/exchange/instruction.hpp"
#include "ipu/exchange/topology.hpp"

namespace ipu::exchange {

namespace {

// The cycle at which a point-to-point receiver takes the data off its mux.
constexpr std::int64_t POINT_RECEIVE_CYCLE = 112;
// Largest value of the 12-bit cycle field of an XPIC delay.
constexpr std::int64_t MAX_XPIC_CYCLE = 4095;
// The direction operand that reaches every receiver of a multicast.
constexpr std::uint32_t BROADCAST_DIRECTION = 3;
// A send word moves at most this many words; a continued send takes the rest.
constexpr std::uint32_t SEND_WORDS = 64;

// Appends words from position 0 on; a row holds 0 after its last word.
class RowWriter {
public:
    void push(std::uint32_t word) { row_.at(next_++) = word; }
    const PlanRow& row() const { return row_; }

private:
    PlanRow row_{};
    std::size_t next_ = 0;
};

// Twice the receiver's physical row: the receive delays grow with it.
std::uint32_t receiver_phase(std::uint16_t receiver) { return (receiver / 64u) * 2u; }

// The sender's program: an optional leading delay (none when `sender_delay`
// is -1), the send, the continued send past 64 words, and a trailing delay
// that keeps the program at least six cycles long.
ExchangeResult<PlanRow> sender_row(std::int64_t sender_delay, std::uint32_t count, std::uint32_t send_direction,
                                   std::uint32_t continued_direction) {
    RowWriter writer;
    writer.push(ENTRY_WORD);
    if (sender_delay >= 0) writer.push(delay(static_cast<std::uint32_t>(sender_delay)));
    writer.push(IPU_TRY(encode_send(std::min(count, SEND_WORDS) - 1, send_direction, 0)));
    if (count > SEND_WORDS) writer.push(send_off(count - (SEND_WORDS + 1), continued_direction, 0));
    const std::int64_t trailing_delay = 4 - sender_delay - static_cast<std::int64_t>(count);
    if (trailing_delay >= 0) writer.push(delay(static_cast<std::uint32_t>(trailing_delay)));
    writer.push(RETURN_WORD);
    return writer.row();
}

// The receive body shared by both builders, after the word that waits for
// the data: the PIC delay that stores it (address operand `window`), the XPIC
// delay that counts the words, and the closing delay.
void push_receive_body(RowWriter& writer, std::uint32_t count, std::uint32_t phase, std::uint32_t window) {
    if (count <= 51) {
        writer.push(delay_xpic(count - 1, 0, XPIC_NO_TILE));
        writer.push(delay_pic(51 - count + phase, 0, 0) | window);
        writer.push(delay(count + 4));
    } else if (count == 52) {
        writer.push(delay_pic(phase + 50, 0, 0) | window);
        writer.push(delay_xpic(0, 0, XPIC_NO_TILE));
        writer.push(delay(56));
    } else {
        writer.push(delay_pic(phase + 51, 0, 0) | window);
        writer.push(delay_xpic(count - 53, 0, XPIC_NO_TILE));
        writer.push(delay(56));
    }
    writer.push(RETURN_WORD);
}

}  // namespace

ExchangeResult<Plan> Topology::point_to_point(std::uint16_t sender_logical, std::uint16_t receiver_logical,
                                               std::uint32_t count) const {
    IPU_TRY(validate_count(count));
    if (sender_logical == receiver_logical) return fail(ExchangeError::duplicate_tile());
    const std::uint16_t sender = IPU_TRY(physical(sender_logical));
    const std::uint16_t receiver = IPU_TRY(physical(receiver_logical));

    const std::uint32_t send_direction = direction(sender, receiver);
    const std::int64_t mux_time = time_to_mux(sender, receiver);
    const std::uint32_t phase = receiver_phase(receiver);

    // The send is reached after sender_delay + 1 cycles, so the data meets
    // the receiver's mux at the fixed receive cycle.
    const std::int64_t sender_delay = POINT_RECEIVE_CYCLE - 1 - mux_time;
    if (sender_delay < -1 || sender_delay > 0x7FFFF) return fail(ExchangeError::schedule("sender delay"));

    Plan plan;
    plan.sender = IPU_TRY(sender_row(sender_delay, count, send_direction, send_direction));

    RowWriter writer;
    writer.push(1);  // patch index: the XPIC delay that must name the sender
    writer.push(ENTRY_WORD);
    writer.push(delay_xpic(POINT_RECEIVE_CYCLE, 0, 0));
    // A single word is received like 2 to 51 words here.
    push_receive_body(writer, count, phase, 0);
    plan.receiver = writer.row();

    IPU_DEBUG("assembled point-to-point exchange", ipu::log::number("sender_logical", sender_logical),
              ipu::log::number("receiver_logical", receiver_logical), ipu::log::number("count", count));
    return plan;
}

ExchangeResult<MulticastPlan> Topology::multicast(std::uint16_t sender_logical,
                                                  std::span<const std::uint16_t> receivers, std::uint32_t count,
                                                  std::uint32_t schedule_offset) const {
    IPU_TRY(validate_count(count));
    const std::uint16_t source_physical = IPU_TRY(physical(sender_logical));

    if (receivers.empty()) return fail(ExchangeError::receiver_set());
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        const std::uint16_t receiver = receivers[i];
        const bool repeated = std::find(receivers.begin(), receivers.begin() + i, receiver) != receivers.begin() + i;
        if (receiver == sender_logical || repeated || receiver >= tile_count()) {
            return fail(ExchangeError::receiver_set());
        }
    }

    std::vector<std::uint16_t> physicals;
    std::vector<std::int64_t> mux_times;
    physicals.reserve(receivers.size());
    mux_times.reserve(receivers.size());
    for (const std::uint16_t receiver : receivers) {
        physicals.push_back(logical_to_physical_[receiver]);
        mux_times.push_back(time_to_mux(source_physical, physicals.back()));
    }

    // The earliest start at which no receiver would have to take the data
    // before cycle 0.
    const std::int64_t minimum_mux = *std::min_element(mux_times.begin(), mux_times.end());
    const std::uint32_t natural_start = minimum_mux < 0 ? static_cast<std::uint32_t>(-minimum_mux) : 0;
    std::uint32_t start_cycle = 0;
    if (__builtin_add_overflow(natural_start, schedule_offset, &start_cycle) || start_cycle > MAX_XPIC_CYCLE) {
        return fail(ExchangeError::schedule("multicast start cycle"));
    }

    const std::int64_t sender_delay = static_cast<std::int64_t>(start_cycle) - 1;
    const std::uint32_t send_direction =
        receivers.size() == 1 ? direction(source_physical, physicals.front()) : BROADCAST_DIRECTION;

    MulticastPlan plan;
    plan.sender = IPU_TRY(sender_row(sender_delay, count, send_direction, BROADCAST_DIRECTION));
    plan.receivers.reserve(receivers.size());
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        const std::int64_t receive_cycle = static_cast<std::int64_t>(start_cycle) + mux_times[i];
        if (receive_cycle < 0 || receive_cycle > MAX_XPIC_CYCLE) {
            return fail(ExchangeError::schedule("multicast receive cycle"));
        }
        const std::uint32_t phase = receiver_phase(physicals[i]);
        RowWriter writer;
        writer.push(ENTRY_WORD);
        writer.push(delay_xpic(static_cast<std::uint32_t>(receive_cycle), 0, source_physical));
        if (count == 1) {
            writer.push(delay_pic(phase + 51, 0, 0) | RECEIVE_WINDOW_WORD);
            writer.push(delay(5));
            writer.push(RETURN_WORD);
        } else {
            push_receive_body(writer, count, phase, RECEIVE_WINDOW_WORD);
        }
        plan.receivers.push_back(writer.row());
    }

    IPU_DEBUG("assembled multicast exchange", ipu::log::number("sender_logical", sender_logical),
              ipu::log::formatted("receiver_logical", fmt::format("{}", receivers)),
              ipu::log::number("count", count), ipu::log::number("schedule_offset", schedule_offset));
    return plan;
}

}  // namespace ipu::exchange
