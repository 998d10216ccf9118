#include "varnel/arms.hpp"

namespace varnel {

Outcome run_package_elf_directory(PackageElfDirectory, Context&) { return unavailable("package-elf-directory"); }

}  // namespace varnel
