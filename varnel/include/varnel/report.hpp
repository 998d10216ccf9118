#pragma once
// Report lines go to standard output through stdio, the same stream and
// buffer as the log records, so both appear in program order.

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "ipu/base/text.hpp"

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

// A path as report lines show it: its bytes, with any invalid UTF-8
// replaced.
inline std::string path(const std::filesystem::path& file) { return ipu::text::lossy(file.native()); }

}  // namespace varnel::report
