/*
 * Turns the error kind and its carried value into three forms: the prefixed message, the list of
 * causes and a debug form. The I/O kind takes its text from the wrapped I/O error, and every other
 * kind takes it from `text_`.
 */
#include "ipu/elf/error.hpp"

#include <fmt/format.h>

#include "ipu/base/text.hpp"

namespace ipu::elf {

std::string ElfError::display() const {
    switch (kind_) {
        case Kind::Io: return "I/O error: " + detail();
        case Kind::Object: return "object error: " + detail();
        case Kind::Tool: return "tool failed: " + detail();
        case Kind::Link: return "link error: " + detail();
    }
    // This is reached only if `kind_` holds a value outside the four enumerators, and then the
    // bare detail is returned.
    return detail();
}

std::vector<std::string> ElfError::causes() const {
    if (kind_ == Kind::Io || kind_ == Kind::Object) return {detail()};
    return {};
}

std::string ElfError::debug() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("Io({})", io_.debug());
        case Kind::Object: return fmt::format("Object({})", text::quoted(text_));
        case Kind::Tool: return fmt::format("Tool({})", text::quoted(text_));
        case Kind::Link: return fmt::format("Link({})", text::quoted(text_));
    }
    return text::quoted(text_);
}

}  // namespace ipu::elf
