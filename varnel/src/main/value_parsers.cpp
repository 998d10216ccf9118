/*
 * Parses command-line values into integers, NAME=VALUE symbols, NAME=PATH pairs and metadata
 * filters, and fails with a message string. Integers are read digit by digit, with an overflow
 * check before each multiply. The failure texts are fixed strings that callers and tests compare
 * exactly. parse_u32 and parse_ranged build on parse_unsigned and parse_i64, and parse_symbol
 * builds on parse_u32.
 */
#include "varnel/value_parsers.hpp"

#include <fmt/format.h>

#include <limits>

namespace varnel {

namespace {

// Exact failure texts; the value-parser tests and the usage-error tests compare against them.
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

// Maps 0-9, then a-z or A-Z, to 0..35 and returns -1 for any other character or for a digit not
// below radix; e.g. 'f' is 15 in radix 16 but -1 in radix 10.
int digit_value(char c, unsigned radix) {
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    else if (c >= 'a' && c <= 'z') value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') value = c - 'A' + 10;
    return value >= 0 && static_cast<unsigned>(value) < radix ? value : -1;
}

}  // namespace

// Digit by digit, so that the first fault in the text decides the message:
// an overflow before a bad digit reports the overflow.
Parsed<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t maximum, unsigned radix) {
    if (text.empty()) return ipu::fail(std::string(kEmpty));
    // A lone sign counts as a bad digit, not as empty text; a '-' followed by more text is not
    // stripped and also fails as a bad digit.
    if ((text[0] == '+' || text[0] == '-') && text.size() == 1) return ipu::fail(std::string(kInvalidDigit));
    if (text[0] == '+') text.remove_prefix(1);
    std::uint64_t result = 0;
    for (char c : text) {
        int digit = digit_value(c, radix);
        if (digit < 0) return ipu::fail(std::string(kInvalidDigit));
        // An exact test for result * radix + digit > maximum that cannot itself overflow: with
        // maximum 4294967295 and radix 10, result 429496729 accepts digit 5 (bound 429496729) but
        // rejects 6 (bound 429496728).
        if (result > (maximum - static_cast<std::uint64_t>(digit)) / radix) {
            return ipu::fail(std::string(kTooLarge));
        }
        result = result * radix + static_cast<std::uint64_t>(digit);
    }
    return result;
}

Parsed<std::int64_t> parse_i64(std::string_view text) {
    if (text.empty()) return ipu::fail(std::string(kEmpty));
    if ((text[0] == '+' || text[0] == '-') && text.size() == 1) return ipu::fail(std::string(kInvalidDigit));
    bool negative = text[0] == '-';
    if (text[0] == '+' || text[0] == '-') text.remove_prefix(1);
    // Accumulate towards the sign so that the smallest value still fits.
    std::int64_t result = 0;
    for (char c : text) {
        int digit = digit_value(c, 10);
        if (digit < 0) return ipu::fail(std::string(kInvalidDigit));
        if (negative) {
            // Division truncates towards zero: at the minimum, result -922337203685477580 passes
            // for digit 8 (bound -922337203685477580) but fails for digit 9 (bound
            // -922337203685477579).
            if (result < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
                return ipu::fail(std::string(kTooSmall));
            }
            result = result * 10 - digit;
        } else {
            if (result > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
                return ipu::fail(std::string(kTooLarge));
            }
            result = result * 10 + digit;
        }
    }
    return result;
}

Parsed<std::uint64_t> parse_ranged(std::string_view text, std::uint64_t maximum) {
    // Reads a signed value first, so a negative input gets the range message rather than a bad
    // digit; a parse_i64 failure is passed on unchanged, which means hex is rejected here.
    const std::int64_t value = IPU_TRY(parse_i64(text));
    if (value < 0 || static_cast<std::uint64_t>(value) > maximum) {
        return ipu::fail(fmt::format("{} is not in 0..={}", value, maximum));
    }
    return static_cast<std::uint64_t>(value);
}

Parsed<std::uint32_t> parse_u32(std::string_view value) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Only a lowercase 0x prefix selects hexadecimal; "0X10" is read as decimal and fails on X,
    // and "0x" alone leaves empty text.
    const std::uint64_t parsed = IPU_TRY(value.starts_with("0x") ? parse_unsigned(value.substr(2), kMax, 16)
                                                                 : parse_unsigned(value, kMax, 10));
    return static_cast<std::uint32_t>(parsed);
}

Parsed<std::pair<std::string, std::uint32_t>> parse_symbol(std::string_view value) {
    // Splits at the first '=', so the value cannot contain another '='; the name is kept as
    // written, spaces included.
    const auto equals = value.find('=');
    if (equals == std::string_view::npos) return ipu::fail(std::string("expected NAME=VALUE"));
    const std::string_view name = value.substr(0, equals);
    if (name.empty()) return ipu::fail(std::string("symbol name is empty"));
    const std::uint32_t number = IPU_TRY(parse_u32(value.substr(equals + 1)));
    return std::pair<std::string, std::uint32_t>(std::string(name), number);
}

Parsed<std::pair<std::string, std::filesystem::path>> parse_named_path(std::string_view value) {
    // Splits at the first '=', so the path keeps any later '='.
    const auto equals = value.find('=');
    if (equals == std::string_view::npos) return ipu::fail(std::string("expected NAME=PATH"));
    const std::string_view name = value.substr(0, equals);
    const std::string_view path = value.substr(equals + 1);
    if (name.empty() || path.empty()) return ipu::fail(std::string("expected non-empty NAME=PATH"));
    return std::pair<std::string, std::filesystem::path>(std::string(name), std::filesystem::path(std::string(path)));
}

Parsed<ipu::profile::MetadataFilter> parse_metadata_filter(std::string_view value) {
    ipu::profile::MetadataFilter filter;
    const auto equals = value.find('=');
    // Without '=' the filter has only a name and its value stays unset; "name=" instead gives an
    // empty value, which is a distinct case.
    if (equals == std::string_view::npos) {
        filter.name = std::string(value);
    } else {
        filter.name = std::string(value.substr(0, equals));
        filter.value = std::string(value.substr(equals + 1));
    }
    if (filter.name.empty()) return ipu::fail(std::string("metadata filter name is empty"));
    return filter;
}

}  // namespace varnel
