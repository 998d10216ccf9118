#pragma once
// The captured log records without their time stamps, one per line.

#include <sstream>
#include <string>
#include <vector>

#include "varnel/testing/support.hpp"

namespace ipu::compiler::test {

inline std::vector<std::string> log_lines(const varnel::testing::LogCapture& capture) {
    std::vector<std::string> lines;
    std::istringstream records(capture.text());
    for (std::string line; std::getline(records, line);) {
        const auto level = line.find_first_not_of(' ', line.find(' '));
        lines.push_back(level == std::string::npos ? line : line.substr(level));
    }
    return lines;
}

}  // namespace ipu::compiler::test
