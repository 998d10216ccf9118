#pragma once

#include "varnel/context.hpp"

namespace varnel {

// The name of the log filter variable.
inline constexpr const char* kLogFilterVariable = "VARNEL_LOG";

// Process start: SIGPIPE ignored, closed standard descriptors reopened on
// /dev/null. Call first thing in the process's main.
void prepare_process();

// One run of the program: logger, parse, span, arm, exit status.
int main(int argc, char** argv, Context& context);

}  // namespace varnel
