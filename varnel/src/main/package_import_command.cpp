#include "varnel/arms.hpp"

namespace varnel {

Outcome run_package_import_ipuimg(PackageImportIpuimg, Context&) { return unavailable("package-import-ipuimg"); }

}  // namespace varnel
