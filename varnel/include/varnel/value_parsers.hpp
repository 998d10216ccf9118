#pragma once
// The value parsers of the command line. Each takes the value's text and
// returns the typed value or the message that the argument parser embeds in
// its usage error.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "ipu/base/result.hpp"
#include "ipu/profile/metadata_filter.hpp"

namespace varnel {

template <class T>
using Parsed = ipu::Result<T, std::string>;

// Unsigned 32-bit, decimal or with a lower-case "0x" prefix hexadecimal.
Parsed<std::uint32_t> parse_u32(std::string_view value);
// NAME=VALUE with VALUE by parse_u32.
Parsed<std::pair<std::string, std::uint32_t>> parse_symbol(std::string_view value);
// NAME=PATH, both non-empty.
Parsed<std::pair<std::string, std::filesystem::path>> parse_named_path(std::string_view value);
// NAME or NAME=VALUE.
Parsed<ipu::profile::MetadataFilter> parse_metadata_filter(std::string_view value);

// The standard integer parse of an unsigned type whose largest value is
// `maximum`: optional "+", digits of `radix` only.
Parsed<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t maximum, unsigned radix = 10);
// The standard parse of a signed 64-bit decimal: optional "+" or "-".
Parsed<std::int64_t> parse_i64(std::string_view text);
// A decimal parsed as signed 64-bit, then checked against 0..=maximum
// ("70000 is not in 0..=65535").
Parsed<std::uint64_t> parse_ranged(std::string_view text, std::uint64_t maximum);

}  // namespace varnel
