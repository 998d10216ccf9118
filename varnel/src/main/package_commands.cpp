#include "varnel/arms.hpp"

namespace varnel {

Outcome run_package_inspect(PackageInspect, Context&) { return unavailable("package-inspect"); }

Outcome run_package_extract_tile(PackageExtractTile, Context&) { return unavailable("package-extract-tile"); }

}  // namespace varnel
