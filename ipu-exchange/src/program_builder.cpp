#include "ipu/exchange/program_builder.hpp"

#include <algorithm>

namespace ipu::exchange {

ExchangeResult<void> PlanProgramBuilder::append_scheduled_row(std::span<const std::uint32_t> row) {
    if (row.empty() || row[0] != ENTRY_WORD) return fail(ExchangeError::schedule("exchange row entry"));
    const auto end = std::find(row.begin(), row.end(), RETURN_WORD);
    if (end == row.end()) return fail(ExchangeError::schedule("exchange row return"));
    std::vector<std::uint32_t> body(row.begin() + 1, end);

    if (event_cycles_ != 0) {
        // The row was planned from cycle 0 of the phase: shortening its first
        // timed word by the cycles already used keeps every later word at its
        // planned cycle.
        const auto first_timed =
            std::find_if(body.begin(), body.end(), [](std::uint32_t word) { return instruction_advance(word) != 0; });
        if (first_timed == body.end()) return fail(ExchangeError::schedule("exchange row has no timed event"));
        const std::uint32_t first_advance = instruction_advance(*first_timed);
        if (first_advance <= event_cycles_) {
            return fail(ExchangeError::schedule("overlapping tile exchange roles"));
        }
        IPU_TRY(set_instruction_advance(*first_timed, first_advance - event_cycles_));
    }

    std::uint32_t total = 0;
    if (__builtin_add_overflow(event_cycles_, IPU_TRY(plan_event_cycles(body)), &total)) {
        return fail(ExchangeError::schedule("plan event horizon overflow"));
    }
    words_.insert(words_.end(), body.begin(), body.end());
    event_cycles_ = total;
    return {};
}

ExchangeResult<std::vector<std::uint32_t>> PlanProgramBuilder::finish(std::uint32_t horizon) && {
    if (horizon < event_cycles_) return fail(ExchangeError::schedule("plan horizon precedes tile events"));
    // One delay word holds at most MAX_DELAY_ADVANCE cycles; a longer closing
    // wait is chained so that the program still ends exactly at the horizon.
    std::uint32_t padding = horizon - event_cycles_;
    while (padding > MAX_DELAY_ADVANCE) {
        words_.push_back(delay(MAX_DELAY_ADVANCE - 1));
        padding -= MAX_DELAY_ADVANCE;
    }
    if (padding != 0) words_.push_back(delay(padding - 1));
    words_.push_back(RETURN_WORD);
    return std::move(words_);
}

}  // namespace ipu::exchange
