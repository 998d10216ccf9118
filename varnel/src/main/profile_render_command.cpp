#include "varnel/arms.hpp"

namespace varnel {

Outcome run_profile_render(ProfileRender, Context&) { return unavailable("profile-render"); }

}  // namespace varnel
