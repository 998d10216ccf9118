/*
 * Prepares the process, builds a Context on the system platform and returns varnel::main's status.
 */
#include "ipu/driver/platform.hpp"
#include "varnel/entry.hpp"

int main(int argc, char** argv) {
    varnel::prepare_process();
    varnel::Context context{ipu::driver::system_platform()};
    return varnel::main(argc, argv, context);
}
