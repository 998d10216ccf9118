/*
 * Renders an error and its causes as the text a user sees: an "Error: " line, then a "Caused by:"
 * block that indents a single cause by four spaces or numbers several, with every multi-line text
 * continuing under its own first line.
 */
#include "ipu/base/error.hpp"

#include <fmt/format.h>

namespace ipu {

namespace {

// Appends `text`, continuing each further line of it under the first.
void append_indented(std::string& out, std::string_view text, std::string_view continuation) {
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        out.append(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        out.push_back('\n');
        if (end == std::string_view::npos) break;
        start = end + 1;
        out.append(continuation);
    }
}

}  // namespace

std::string render_error(const Error& error) {
    std::string out = "Error: ";
    append_indented(out, error.message(), "");
    const auto& causes = error.causes();
    if (causes.empty()) return out;
    out.append("\nCaused by:\n");
    if (causes.size() == 1) {
        out.append("    ");
        append_indented(out, causes.front(), "    ");
        return out;
    }
    for (std::size_t index = 0; index < causes.size(); ++index) {
        // The index right-aligned in five columns plus ": " fills seven characters, which the
        // seven-space continuation below matches, e.g. "    0: ".
        out.append(fmt::format("{:>5}: ", index));
        append_indented(out, causes[index], "       ");
    }
    return out;
}

}  // namespace ipu
