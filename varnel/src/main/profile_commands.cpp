#include "varnel/arms.hpp"

namespace varnel {

Outcome run_profile_inspect(ProfileInspect, Context&) { return unavailable("profile-inspect"); }

Outcome run_profile_query(ProfileQuery, Context&) { return unavailable("profile-query"); }

Outcome run_memory_inspect(MemoryInspect, Context&) { return unavailable("memory-inspect"); }

}  // namespace varnel
