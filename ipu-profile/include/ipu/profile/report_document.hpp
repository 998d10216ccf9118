#pragma once
// The query report as a JSON document: members in declaration order, every
// key always present, integers plain and the four floating-point figures in
// the writer's shortest form that reads back exactly (zero as 0.0).

#include <nlohmann/json.hpp>

#include <span>
#include <string>

#include "ipu/profile/query.hpp"

namespace ipu::profile {

using Json = nlohmann::ordered_json;

// The one writer of this subsystem's JSON: the layout and string escaping of
// Json::dump(indent), but doubles in the shortest text that reads back as the
// same double, with ".0" added when that text looks like an integer.
std::string json_text(const Json& value, int indent = -1);

void to_json(Json& json, const MetadataEntry& entry);
void to_json(Json& json, const GroupSummary& group);
void to_json(Json& json, const SampleRecord& sample);
void to_json(Json& json, const QueryReport& report);

// The whole report, pretty (two-space indentation), without a final line feed.
std::string report_document(const QueryReport& report);

// A metadata list in the compact form, e.g. [{"name":"k","value":"v"}].
std::string metadata_document(std::span<const MetadataEntry> metadata);

}  // namespace ipu::profile
