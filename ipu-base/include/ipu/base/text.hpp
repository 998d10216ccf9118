#pragma once
// Text helpers shared by every subsystem's reports and messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ipu::text {

// The system's description of an error number followed by " (os error N)",
// for example "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// The first UTF-8 error in `bytes`, in the validator's words:
// "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}"; nothing when valid.
std::optional<std::string> utf8_error(std::string_view bytes);
inline bool is_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD, one
// replacement per maximal invalid subpart (how paths appear in reports).
std::string lossy(std::string_view bytes);

// The quoted form: the text in double quotes; tab, carriage return, line feed
// and NUL as \t \r \n \0; backslash and double quote escaped; other controls,
// non-printable and combining characters as \u{hex}; everything else as is.
std::string quoted(std::string_view text);

// Text taken from an input file, made safe for a terminal: every control
// character (C0, DEL and C1) is written as a visible escape in the quoted
// form's spelling (\t \r \n \0, else \u{hex}); every other character,
// backslash and quotes included, stays exactly as it is. Text reports and
// error messages pass names from packages and profiles through this, so a
// file cannot drive the user's terminal; JSON output escapes on its own.
std::string visible(std::string_view text);

// Fixed-point with exactly `decimals` digits after the point, rounded to
// nearest with ties to even on the exact binary value.
std::string fixed(double value, int decimals);

// "0x" and lower-case hexadecimal digits; `hex8` pads to eight digits.
std::string hex(std::uint64_t value);
std::string hex8(std::uint32_t value);

// White space is every character of the Unicode White_Space property;
// invalid UTF-8 bytes count as text. `trim_white_space` drops it at both
// ends, `split_white_space` cuts the text at its runs into non-empty pieces.
std::string_view trim_white_space(std::string_view text);
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace ipu::text
