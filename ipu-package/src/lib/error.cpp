/*
 * PackageError keeps a kind and a detail text and renders them three ways. display puts a phrase
 * chosen by the kind before the detail, debug shows the kind's name and the quoted detail, and
 * causes gives the detail as the one cause. schema_enum fills the detail with the message layer's
 * wording.
 */
#include "ipu/package/error.hpp"

#include <fmt/format.h>

#include "ipu/base/text.hpp"

namespace ipu::package {

PackageError PackageError::schema_enum(std::uint64_t raw_value) {
    // The message layer's own wording for a value outside the schema.
    return {Kind::SchemaEnum,
            fmt::format("Enum value or union discriminant {} was not present in the schema.", raw_value)};
}

std::string_view kind_name(PackageError::Kind kind) {
    switch (kind) {
        case PackageError::Kind::Capnp: return "Capnp";
        case PackageError::Kind::Io: return "Io";
        case PackageError::Kind::Utf8: return "Utf8";
        case PackageError::Kind::SchemaEnum: return "SchemaEnum";
        case PackageError::Kind::Invalid: return "Invalid";
    }
    // Reached only when the kind holds a value outside the listed enumerators; such a value is
    // named as Invalid.
    return "Invalid";
}

std::string PackageError::display() const {
    switch (kind_) {
        case Kind::Capnp: return "Cap'n Proto error: " + detail_;
        case Kind::Io: return "I/O error: " + detail_;
        case Kind::Utf8: return "invalid UTF-8 text: " + detail_;
        case Kind::SchemaEnum: return "unknown schema enum value: " + detail_;
        case Kind::Invalid: return "invalid package: " + detail_;
    }
    return detail_;
}

std::vector<std::string> PackageError::causes() const {
    // An Invalid error's detail is already the whole message that display shows, so it has no
    // further cause.
    if (kind_ == Kind::Invalid) return {};
    return {detail_};
}

std::string PackageError::debug() const {
    return fmt::format("{}({})", kind_name(kind_), ipu::text::quoted(detail_));
}

}  // namespace ipu::package
