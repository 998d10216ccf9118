#include "varnel/arms.hpp"

namespace varnel {

Outcome run_exchange_plan(ExchangePlan, Context&) { return unavailable("exchange-plan"); }

}  // namespace varnel
