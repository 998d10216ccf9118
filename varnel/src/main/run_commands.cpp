#include "varnel/arms.hpp"

namespace varnel {

Outcome run_run_diagnostic(RunDiagnostic, Context&) { return unavailable("run-diagnostic"); }

Outcome run_run_output(RunOutput, Context&) { return unavailable("run-output"); }

Outcome run_host_run(HostRun, Context&) { return unavailable("host-run"); }

}  // namespace varnel
