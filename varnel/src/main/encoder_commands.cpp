#include "varnel/arms.hpp"

namespace varnel {

Outcome run_encoder_plan(EncoderPlan, Context&) { return unavailable("encoder-plan"); }

Outcome run_encoder_reference(EncoderReference, Context&) { return unavailable("encoder-reference"); }

}  // namespace varnel
