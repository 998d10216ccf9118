#pragma once
// Report lines go to standard output through stdio, the same stream and
// buffer as the log records, so both appear in program order.

#include <fmt/format.h>

#include <cstdio>
#include <string_view>

namespace varnel::report {

inline void line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

template <class... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(stdout, format, std::forward<Args>(args)...);
    std::fputc('\n', stdout);
}

}  // namespace varnel::report
