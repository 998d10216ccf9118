/*
 * Handles host-run by returning unavailable("host-run") on every call.
 */
#include "varnel/arms.hpp"

namespace varnel {

Outcome run_host_run(HostRun, Context&) { return unavailable("host-run"); }

}  // namespace varnel
