#pragma once
// The error of the kernel objects and linker subsystem.

#include <string>
#include <utility>
#include <vector>

#include "ipu/base/io.hpp"
#include "ipu/elf/object.hpp"

namespace ipu::elf {

class ElfError {
public:
    enum class Kind { Io, Object, Tool, Link };

    // The conversions from the platform's I/O error and the reader's error.
    ElfError(io::IoError error) : kind_(Kind::Io), io_(error) {}
    ElfError(ObjectError error) : kind_(Kind::Object), text_(std::move(error.message)) {}

    static ElfError tool(std::string text) { return ElfError(Kind::Tool, std::move(text)); }
    static ElfError link(std::string text) { return ElfError(Kind::Link, std::move(text)); }

    Kind kind() const { return kind_; }
    // The carried text: the I/O error's text, the reader's message, or the
    // tool or link detail.
    std::string detail() const { return kind_ == Kind::Io ? io_.text() : text_; }

    // "I/O error: {}", "object error: {}", "tool failed: {}", "link error: {}".
    std::string display() const;
    // The carried I/O or reader error; none for the tool and link kinds.
    std::vector<std::string> causes() const;
    // The kind's name and the carried value in parentheses, texts quoted:
    // Link("duplicate symbol f"), Io(Os { code: 2, message: "..." }).
    std::string debug() const;

    bool operator==(const ElfError&) const = default;

private:
    ElfError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    io::IoError io_{};
    std::string text_;
};

}  // namespace ipu::elf
