#include "varnel/arms.hpp"

namespace varnel {

Outcome run_kernel_compile(KernelCompile, Context&) { return unavailable("kernel-compile"); }

Outcome run_object_inspect(ObjectInspect, Context&) { return unavailable("object-inspect"); }

Outcome run_object_link(ObjectLink, Context&) { return unavailable("object-link"); }

}  // namespace varnel
