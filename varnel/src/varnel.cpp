#include "varnel/entry.hpp"

int main(int argc, char** argv) {
    varnel::prepare_process();
    varnel::Context context;
    return varnel::main(argc, argv, context);
}
