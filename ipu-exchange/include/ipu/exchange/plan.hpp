#pragma once
// The rows of a planned transfer: fixed arrays of nine instruction words.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ipu::exchange {

inline constexpr std::size_t ROW_WORDS = 9;

// A program row begins with the entry word, ends with the return word and
// holds 0 after it.
using PlanRow = std::array<std::uint32_t, ROW_WORDS>;

// A point-to-point transfer.
struct Plan {
    PlanRow sender;
    // Word 0 is the patch index (1): the position, counted without word 0,
    // of the word that must name the sender (see finalize_point_receiver).
    // Words 1 to 8 are the receiver's program.
    PlanRow receiver;

    bool operator==(const Plan&) const = default;
};

// A transfer from one sender to one or more receivers.
struct MulticastPlan {
    PlanRow sender;
    // One complete program per receiver, in the order the receivers were given.
    std::vector<PlanRow> receivers;

    bool operator==(const MulticastPlan&) const = default;
};

}  // namespace ipu::exchange
