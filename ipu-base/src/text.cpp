/*
 * Formats and checks text for messages. It validates UTF-8 and names the first bad sequence,
 * replaces bad sequences, and quotes or escapes strings for display. It also prints fixed-point
 * numbers and hex, and trims or splits on Unicode white space. first_fault is the single
 * validator: utf8_error reports its first result, and lossy calls it again and again to replace
 * each bad part. quoted runs lossy first so that decode only ever sees valid UTF-8. character_at
 * drives both white space functions, and ICU supplies the character categories and properties.
 */
#include "ipu/base/text.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace ipu::text {

namespace {

// Where a bad sequence starts and how many bytes of it to skip. A length counts the lead byte plus
// the continuation bytes that were still valid before the bad byte.
struct Utf8Fault {
    std::size_t index;
    std::optional<std::size_t> length;  // none: the text ends inside the sequence
};

// A continuation byte has the form 10xxxxxx, and the mask keeps only the top two bits: 0xA9 & 0xC0
// = 0x80 passes, while 0x41 & 0xC0 = 0x40 fails.
bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The validation rules of UTF-8 (no overlongs, no surrogates, at most
// U+10FFFF), reporting the maximal invalid subpart like the standard library
// validators do.
std::optional<Utf8Fault> first_fault(std::string_view bytes, std::size_t from = 0) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = from;
    // Advances one whole sequence per step, so a reported index is always the lead byte of a
    // sequence and never a byte in its middle.
    while (i < size) {
        const unsigned char first = data[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        // The lead byte fixes the width. The bytes 0x80 to 0xC1 (continuation bytes and the
        // overlong two-byte leads) and 0xF5 and above can start no sequence, so each of them is a
        // one-byte fault.
        std::size_t width = 0;
        if (first >= 0xC2 && first <= 0xDF) width = 2;
        else if (first >= 0xE0 && first <= 0xEF) width = 3;
        else if (first >= 0xF0 && first <= 0xF4) width = 4;
        else return Utf8Fault{i, 1};

        // The second byte is checked on its own because its allowed range depends on the lead.
        // Overlongs, surrogates and values past U+10FFFF are all caught here, which is why those
        // faults have length 1.
        if (i + 1 >= size) return Utf8Fault{i, std::nullopt};
        const unsigned char second = data[i + 1];
        bool second_ok = false;
        if (width == 2) {
            second_ok = continuation(second);
        } else if (width == 3) {
            // E0 needs A0 to BF to rule out overlong three-byte forms, and ED needs 80 to 9F to
            // keep out the surrogates. The other leads accept any continuation byte.
            second_ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                        (first >= 0xE1 && first <= 0xEC && continuation(second)) ||
                        (first == 0xED && second >= 0x80 && second <= 0x9F) ||
                        (first >= 0xEE && continuation(second));
        } else {
            // F0 needs 90 to BF to rule out overlongs, and F4 needs 80 to 8F to stay at or below
            // U+10FFFF.
            second_ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                        (first >= 0xF1 && first <= 0xF3 && continuation(second)) ||
                        (first == 0xF4 && second >= 0x80 && second <= 0x8F);
        }
        if (!second_ok) return Utf8Fault{i, 1};
        // The remaining bytes only need to be continuation bytes. A bad one at position k gives a
        // fault of length k: F0 9F 98 7A faults with length 3. If the text ends first, the
        // sequence is reported as incomplete.
        for (std::size_t k = 2; k < width; ++k) {
            if (i + k >= size) return Utf8Fault{i, std::nullopt};
            if (!continuation(data[i + k])) return Utf8Fault{i, k};
        }
        i += width;
    }
    return std::nullopt;
}

// Decodes one code point of valid UTF-8 at `i`, advancing `i`.
char32_t decode(std::string_view bytes, std::size_t& i) {
    // Does no checking, so the caller must pass valid UTF-8 at i; quoted ensures this by running
    // lossy first.
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char first = data[i];
    if (first < 0x80) {
        ++i;
        return first;
    }
    // The lead byte's high bits give the width, and 0x7F >> width keeps its payload bits (0x1F for
    // width 2, 0x0F for 3, 0x07 for 4). For example, lead 0xC4 followed by 0x80 gives (0x04 << 6)
    // | 0x00 = 0x100.
    std::size_t width = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : 2;
    char32_t value = first & (0x7F >> width);
    for (std::size_t k = 1; k < width; ++k) value = (value << 6) | (data[i + k] & 0x3F);
    i += width;
    return value;
}

// Separators, controls, format characters, surrogates, private use and unassigned code points all
// count as not printable. The ASCII space is the only separator let through, so "x y" stays as
// written while a no-break space gets escaped.
bool printable(char32_t c) {
    if (c == U' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
            return false;
        default:
            return true;
    }
}

}  // namespace

// Uses the GNU strerror_r, which returns a pointer to the text. That text may be a static string
// rather than `buffer`, so the returned pointer is printed, not the buffer.
std::string os_error_text(int error_number) {
    char buffer[256];
    const char* description = strerror_r(error_number, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", description, error_number);
}

// Reports only the first fault. A sequence cut off by the end of the text gets its own wording,
// without a byte count.
std::optional<std::string> utf8_error(std::string_view bytes) {
    auto fault = first_fault(bytes);
    if (!fault) return std::nullopt;
    if (!fault->length) return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *fault->length, fault->index);
}

// Each maximal invalid subpart becomes one U+FFFD, and scanning resumes right after it. C0 80
// therefore yields two replacements: C0 is a one-byte fault, and the 80 that follows is another.
std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t position = 0;
    while (position < bytes.size()) {
        auto fault = first_fault(bytes, position);
        if (!fault) {
            out.append(bytes.substr(position));
            break;
        }
        out.append(bytes.substr(position, fault->index - position));
        out.append("\xEF\xBF\xBD");
        // A sequence cut off at the end has no length, so the position jumps to the end and the
        // loop stops after one replacement.
        position = fault->length ? fault->index + *fault->length : bytes.size();
    }
    return out;
}

std::string quoted(std::string_view raw) {
    const std::string valid = lossy(raw);
    const std::string_view text = valid;
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t c = decode(text, i);
        switch (c) {
            case U'\0': out.append("\\0"); continue;
            case U'\t': out.append("\\t"); continue;
            case U'\r': out.append("\\r"); continue;
            case U'\n': out.append("\\n"); continue;
            case U'\\': out.append("\\\\"); continue;
            case U'"': out.append("\\\""); continue;
            default: break;
        }
        const bool extend = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
        if (extend || !printable(c)) {
            out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c)));
        } else {
            // Copies the code point's own bytes, from start up to the already advanced i.
            out.append(text.substr(start, i - start));
        }
    }
    out.push_back('"');
    return out;
}

// Works on bytes, not code points. Only C0 controls, DEL and the C1 controls are escaped; quotes,
// backslashes, other characters and invalid bytes all pass through unchanged. A C2 at the very
// end, or a C2 followed by a byte outside 80 to 9F, is copied as it is.
std::string visible(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        char32_t control = 0;
        bool is_control = false;
        if (byte < 0x20 || byte == 0x7f) {
            control = byte;
            is_control = true;
        } else if (byte == 0xC2 && i + 1 < text.size()) {
            // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                control = next;
                is_control = true;
                ++i;
            }
        }
        if (!is_control) {
            out.push_back(text[i]);
            continue;
        }
        switch (control) {
            case U'\0': out.append("\\0"); break;
            case U'\t': out.append("\\t"); break;
            case U'\r': out.append("\\r"); break;
            case U'\n': out.append("\\n"); break;
            default: out.append(fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(control))); break;
        }
    }
    return out;
}

std::string fixed(double value, int decimals) {
    // A NaN of either sign prints as NaN, and the infinities print as inf or -inf, whatever printf
    // would spell.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // glibc prints the exact binary value, rounding ties to even.
    int length = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    // The first call measures the length and this one fills it. The + 1 lets snprintf place its
    // terminator on the string's own trailing null, so 0.125 with 2 decimals yields exactly the
    // four characters 0.12.
    std::string out(static_cast<std::size_t>(length), '\0');
    std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, value);
    return out;
}

namespace {

struct Character {
    // Byte offset just past this character. For an invalid sequence it lies past the bytes U8_NEXT
    // consumed.
    std::size_t end;  // where the next character starts
    bool white_space;
};

// The character at `i`; an invalid byte sequence is one non-space character.
Character character_at(std::string_view text, std::size_t i) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    auto next = static_cast<std::int32_t>(i);
    UChar32 c;
    // U8_NEXT moves next past one code point, or past an invalid sequence, for which it sets c
    // negative. The c >= 0 test then makes an invalid sequence a non-space character.
    U8_NEXT(data, next, static_cast<std::int32_t>(text.size()), c);
    return {static_cast<std::size_t>(next), c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)};
}

}  // namespace

// Scans the whole text once, keeping the first non-space start and the end of the last non-space
// character. With no such character, start stays at size and end at 0, giving an empty view. For "
// ab " this gives start 1 and end 3, so "ab".
std::string_view trim_white_space(std::string_view text) {
    std::size_t start = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Character c = character_at(text, i);
        if (!c.white_space) {
            start = std::min(start, i);
            end = c.end;
        }
        i = c.end;
    }
    return start < end ? text.substr(start, end - start) : std::string_view();
}

// Each white space character closes the current piece, and the next piece starts after it. Empty
// pieces between adjacent spaces or at either end are dropped, so " a  b " gives [a, b].
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Character c = character_at(text, i);
        if (c.white_space) {
            if (i > start) pieces.push_back(text.substr(start, i - start));
            start = c.end;
        }
        i = c.end;
    }
    if (text.size() > start) pieces.push_back(text.substr(start));
    return pieces;
}

// {:#x} prints the shortest hex form with a 0x prefix, so 0 becomes 0x0. hex8 instead pads to
// eight digits, turning 0xAB into 0x000000ab.
std::string hex(std::uint64_t value) { return fmt::format("{:#x}", value); }
std::string hex8(std::uint32_t value) { return fmt::format("0x{:08x}", value); }

}  // namespace ipu::text
