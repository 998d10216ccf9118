#include "varnel/arms.hpp"

namespace varnel {

Outcome run_device_probe(DeviceProbe, Context&) { return unavailable("device-probe"); }

Outcome run_load(Load, Context&) { return unavailable("load"); }

}  // namespace varnel
