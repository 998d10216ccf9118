#pragma once
// The error of the package subsystem, also what the profile readers return.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ipu/base/io.hpp"

namespace ipu::package {

class PackageError {
public:
    enum class Kind : std::uint8_t {
        Capnp,       // the message layer rejected the message
        Io,          // a system or codec failure
        Utf8,        // a text field that is not UTF-8
        SchemaEnum,  // an enumerant the schema does not define
        Invalid,     // a rule of the package (or profile) format
    };

    // `text` is the carried error's own message (for Invalid, the rule's).
    static PackageError capnp(std::string text) { return {Kind::Capnp, std::move(text)}; }
    static PackageError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static PackageError utf8(std::string text) { return {Kind::Utf8, std::move(text)}; }
    static PackageError schema_enum(std::uint64_t raw_value);
    static PackageError invalid(std::string text) { return {Kind::Invalid, std::move(text)}; }

    // A failed file operation passes on as Io.
    PackageError(const io::IoError& error) : PackageError(Kind::Io, error.text()) {}

    Kind kind() const { return kind_; }
    // The carried error's message, or the rule's text for Invalid.
    const std::string& detail() const { return detail_; }

    // "Cap'n Proto error: {}", "I/O error: {}", "invalid UTF-8 text: {}",
    // "unknown schema enum value: {}" or "invalid package: {}".
    std::string display() const;
    // The carried error's message; Invalid has no cause.
    std::vector<std::string> causes() const;
    // The kind's name and the carried value in parentheses, e.g.
    // Invalid("blob digest mismatch").
    std::string debug() const;

    bool operator==(const PackageError&) const = default;

private:
    PackageError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

std::string_view kind_name(PackageError::Kind kind);

}  // namespace ipu::package
