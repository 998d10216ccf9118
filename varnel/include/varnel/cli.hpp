#pragma once
// The argument model: the declaration of the nineteen subcommands and the
// parse of a command line into `Arguments`.

#include <string>
#include <variant>
#include <vector>

#include "varnel/command.hpp"

namespace varnel {

// The parser's own ending: help or the version (status 0, standard output) or
// a usage error (status 2, standard error).
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
};

// `args` are the process arguments after the program name, as raw bytes;
// `sdk_environment` is the value of IPU_SDK_ENABLED, if set.
std::variant<Arguments, ParseExit> parse_arguments(const std::vector<std::string>& args,
                                                   const char* sdk_environment);

}  // namespace varnel
