#pragma once
// Joins the rows of one tile in one exchange phase into its single program.

#include <cstdint>
#include <span>
#include <vector>

#include "ipu/exchange/error.hpp"
#include "ipu/exchange/instruction.hpp"

namespace ipu::exchange {

// Joins the rows one tile takes part in during one exchange phase into the
// tile's single program. Every row keeps the absolute cycles it was planned
// for (all rows are planned from cycle 0 of the phase), and the program is
// closed at a common end cycle, the horizon.
class PlanProgramBuilder {
public:
    PlanProgramBuilder() = default;

    // Appends the row's body (the words between its entry and return words),
    // shortening its first timed word by the cycles already used. Refuses a
    // row whose first event would not come after the tile's earlier work.
    ExchangeResult<void> append_scheduled_row(std::span<const std::uint32_t> row);

    // The finished program: it totals exactly `horizon` cycles.
    ExchangeResult<std::vector<std::uint32_t>> finish(std::uint32_t horizon) &&;

    // The program so far: the entry word and the appended bodies.
    const std::vector<std::uint32_t>& words() const { return words_; }
    // The cycle total of words().
    std::uint32_t event_cycles() const { return event_cycles_; }

private:
    std::vector<std::uint32_t> words_{ENTRY_WORD};
    std::uint32_t event_cycles_ = 0;
};

}  // namespace ipu::exchange
