#include "varnel/cli.hpp"

namespace varnel {

std::variant<Arguments, ParseExit> parse_arguments(const std::vector<std::string>& args, const char*) {
    if (args.size() == 1 && args[0] == "--version") return ParseExit{0, "varnel 0.1.0\n", ""};
    return ParseExit{2, "", "error: the argument parser is not written yet\n"};
}

}  // namespace varnel
