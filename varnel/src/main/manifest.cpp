/*
 * Parses the text host manifest into a HostExchange. The first line that is neither blank nor a
 * comment must be the header "IPU-HOST-EXCHANGE 1". Each later line is a record whose token count
 * and keyword choose how apply fills the exchange. Text from '#' on is dropped. An unknown record
 * or a bad header fails with the line's number and visible text, while a number that does not
 * convert fails with the conversion's own message.
 */
#include "varnel/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "ipu/base/text.hpp"
#include "varnel/value_parsers.hpp"

namespace varnel {

namespace {

using ipu::package::HostCall;
using ipu::package::HostExchange;
using ipu::package::HostSlice;

// Upper bounds handed to parse_unsigned for 32-bit and 64-bit fields.
constexpr std::uint64_t u32_max = 0xffffffffu;
constexpr std::uint64_t u64_max = ~std::uint64_t{0};

// A number of the manifest; its error is the conversion's message alone.
ipu::Result<std::uint64_t, ipu::Error> number(std::string_view token, std::uint64_t maximum) {
    return IPU_TRY(parse_unsigned(token, maximum));
}

ipu::Result<std::uint32_t, ipu::Error> u32(std::string_view token) {
    // parse_unsigned is given u32_max as its maximum, and the narrowing cast relies on that bound.
    return static_cast<std::uint32_t>(IPU_TRY(number(token, u32_max)));
}

ipu::Result<std::uint64_t, ipu::Error> u64(std::string_view token) { return number(token, u64_max); }

// Applies one record line; false when the line is of no known kind.
ipu::Result<bool, ipu::Error> apply(const std::vector<std::string_view>& tokens, HostExchange& exchange) {
    const std::string_view keyword = tokens[0];
    // Dispatches on token count before keyword, so a known keyword with the wrong number of
    // tokens, such as "page 3", returns false and becomes a line error.
    switch (tokens.size()) {
        case 2:
            // A repeated startup-mark or command line overwrites the earlier value, while attach
            // and page lines append in file order.
            if (keyword == "startup-mark") {
                exchange.startup_mark = IPU_TRY(u32(tokens[1]));
                return true;
            }
            if (keyword == "attach") {
                exchange.attach_order.push_back(IPU_TRY(u32(tokens[1])));
                return true;
            }
            return false;
        case 3:
            if (keyword == "page") {
                const std::uint32_t index = IPU_TRY(u32(tokens[1]));
                const std::uint64_t size = IPU_TRY(u64(tokens[2]));
                exchange.pages.push_back({index, size});
                return true;
            }
            if (keyword == "command") {
                const std::uint32_t page = IPU_TRY(u32(tokens[1]));
                const std::uint64_t offset = IPU_TRY(u64(tokens[2]));
                exchange.command_page = page;
                exchange.command_offset = offset;
                return true;
            }
            return false;
        case 4:
            if (keyword == "call") {
                // Calls are appended even when a name repeats. Input and output lines attach to
                // the first call of that name.
                HostCall call{.name = std::string(tokens[1])};
                call.command = IPU_TRY(u32(tokens[2]));
                call.phases = IPU_TRY(u32(tokens[3]));
                exchange.calls.push_back(std::move(call));
                return true;
            }
            return false;
        case 6:
            if (keyword == "input" || keyword == "output") {
                // The call is looked up before any number is converted.
                auto call = std::find_if(exchange.calls.begin(), exchange.calls.end(),
                                         [&](const HostCall& candidate) { return candidate.name == tokens[1]; });
                // A slice naming a call not yet declared counts as an unknown line, so a call line
                // must come before its input and output lines.
                if (call == exchange.calls.end()) return false;
                HostSlice slice;
                slice.page = IPU_TRY(u32(tokens[2]));
                slice.page_offset = IPU_TRY(u64(tokens[3]));
                slice.file_offset = IPU_TRY(u64(tokens[4]));
                slice.size = IPU_TRY(u64(tokens[5]));
                (keyword == "input" ? call->inputs : call->outputs).push_back(slice);
                return true;
            }
            return false;
        default:
            return false;
    }
}

}  // namespace

ipu::Result<HostExchange, ipu::Error> parse_host_manifest(std::string_view text) {
    HostExchange exchange;
    bool header_seen = false;
    // Every line is counted, blank and comment lines included, so an error names the line's place
    // in the text.
    std::size_t line_number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // For a last line without a line feed, end is text.size() and start moves past it, which
        // ends the loop.
        start = end + 1;
        ++line_number;

        // A carriage return before the line feed is white space to the trim.
        line = ipu::text::trim_white_space(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const auto tokens = ipu::text::split_white_space(line);
        const auto line_error = [&] {
            return ipu::fail(
                ipu::Error(fmt::format("host manifest line {}: {}", line_number, ipu::text::visible(line))));
        };
        if (!header_seen) {
            // The header must be exactly two tokens: "IPU-HOST-EXCHANGE 1 x", or a version other
            // than 1, fails.
            if (tokens.size() != 2 || tokens[0] != "IPU-HOST-EXCHANGE" || tokens[1] != "1") return line_error();
            header_seen = true;
            continue;
        }
        if (!IPU_TRY(apply(tokens, exchange))) return line_error();
    }
    // Text holding only blanks and comments has no header and fails here rather than giving an
    // empty exchange.
    if (!header_seen) return ipu::fail(ipu::Error("empty host manifest"));
    return exchange;
}

}  // namespace varnel
