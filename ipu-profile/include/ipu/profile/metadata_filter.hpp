#pragma once

#include <optional>
#include <string>

namespace ipu::profile {

// One metadata requirement of a query: the field `name` must be present and,
// when `value` is given, equal to it ("NAME=" requires the empty value).
struct MetadataFilter {
    std::string name;
    std::optional<std::string> value;
    bool operator==(const MetadataFilter&) const = default;
};

}  // namespace ipu::profile
