/*
 * Turns query results into JSON text. The to_json overloads, which nlohmann finds when a Json is
 * built from a report type, map each struct to an object with camelCase keys. They assign the keys
 * in the order the documents list them, and an unset at_offset becomes null. json_text then walks
 * the resulting tree with write_value. The layout, separators and escaping are nlohmann's dump(),
 * but doubles are printed in fmt's shortest round-trip form. report_document prints with two-space
 * indentation, while metadata_document uses json_text's default indent.
 */
#include "ipu/profile/report_document.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace ipu::profile {

namespace {

// nlohmann's own number printer sometimes gives one digit more than the
// shortest text that reads back as the same double, so doubles go through
// fmt's shortest round-trip form; everything else is nlohmann's, so layout
// and string escaping stay exactly those of dump().
void write_value(std::string& out, const Json& value, int indent, int depth) {
    // A negative indent gives the compact form with no line breaks. Zero still breaks lines and
    // uses ": ", as dump(0) does.
    const bool pretty = indent >= 0;
    const auto new_line = [&](int level) {
        if (!pretty) return;
        out += '\n';
        // Indentation is indent times level spaces, so indent 2 at level 3 gives six spaces.
        out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
    };
    switch (value.type()) {
        case Json::value_t::object:
        case Json::value_t::array: {
            const bool object = value.is_object();
            // Empty containers stay on one line as "{}" or "[]", with no inner line break, as
            // dump() prints them.
            if (value.empty()) {
                out += object ? "{}" : "[]";
                return;
            }
            out += object ? '{' : '[';
            bool first = true;
            for (const auto& item : value.items()) {
                // The comma goes before each item after the first, and the line break follows it,
                // so no item carries a trailing comma.
                if (!first) out += ',';
                first = false;
                new_line(depth + 1);
                if (object) {
                    // The key is escaped by dumping it as a JSON string, so quotes and control
                    // characters come out as nlohmann writes them.
                    out += Json(item.key()).dump();
                    out += pretty ? ": " : ":";
                }
                write_value(out, item.value(), indent, depth + 1);
            }
            // The closing bracket goes on its own line at the container's own depth, one level
            // shallower than its items.
            new_line(depth);
            out += object ? '}' : ']';
            return;
        }
        case Json::value_t::number_float: {
            const double number = value.get<double>();
            // NaN and infinities have no JSON form and are written as null, as dump() does.
            if (!std::isfinite(number)) {
                out += "null";
                return;
            }
            // The search for a decimal point or exponent starts at the new number, so earlier
            // output cannot satisfy it.
            const std::size_t start = out.size();
            fmt::format_to(std::back_inserter(out), "{}", number);
            // Whole-valued doubles get ".0" so they still read back as floats. 3.0 prints "3" and
            // becomes "3.0". 1e16 prints "1e+16", which has an 'e', so it is left as it is.
            if (out.find_first_of(".eE", start) == std::string::npos) out += ".0";
            return;
        }
        // Strings, integers, booleans and null keep dump()'s exact text.
        default: out += value.dump(); return;
    }
}

}  // namespace

std::string json_text(const Json& value, int indent) {
    std::string out;
    write_value(out, value, indent, 0);
    return out;
}

void to_json(Json& json, const MetadataEntry& entry) {
    json = Json::object();
    json["name"] = entry.name;
    json["value"] = entry.value;
}

void to_json(Json& json, const GroupSummary& group) {
    json = Json::object();
    json["name"] = group.name;
    // Dimensions are an ordered map, so their keys come out ascending.
    json["dimensions"] = group.dimensions;
    json["sampleCount"] = group.sample_count;
    json["tileCount"] = group.tile_count;
    json["phaseCount"] = group.phase_count;
    json["phaseCycles"] = group.phase_cycles;
    json["phaseMs"] = group.phase_ms;
    json["workCycles"] = group.work_cycles;
    json["averageActiveTiles"] = group.average_active_tiles;
    json["meanCycles"] = group.mean_cycles;
    json["p50Cycles"] = group.p50_cycles;
    json["p95Cycles"] = group.p95_cycles;
    json["maximumCycles"] = group.maximum_cycles;
    json["firstOffset"] = group.first_offset;
    json["lastOffset"] = group.last_offset;
}

void to_json(Json& json, const SampleRecord& sample) {
    json = Json::object();
    json["physicalTile"] = sample.physical_tile;
    json["offset"] = sample.offset;
    json["duration"] = sample.duration;
    json["phase"] = sample.phase;
    json["epoch"] = sample.epoch;
    json["kind"] = sample.kind;
    json["operation"] = sample.operation;
    json["kernel"] = sample.kernel;
    json["metadata"] = sample.metadata;
}

void to_json(Json& json, const QueryReport& report) {
    json = Json::object();
    json["clockHz"] = report.clock_hz;
    json["tileCount"] = report.tile_count;
    json["sampleCount"] = report.sample_count;
    json["matchedSampleCount"] = report.matched_sample_count;
    json["profileSpanCycles"] = report.profile_span_cycles;
    json["profileSpanMs"] = report.profile_span_ms;
    // An absent offset is written as null, so the key is always present.
    json["atOffset"] = report.at_offset ? Json(*report.at_offset) : Json(nullptr);
    json["groups"] = report.groups;
    json["samples"] = report.samples;
}

// Builds the Json through the to_json overloads, then pretty-prints it two spaces deep.
std::string report_document(const QueryReport& report) { return json_text(Json(report), 2); }

std::string metadata_document(std::span<const MetadataEntry> metadata) {
    return json_text(Json(metadata));
}

}  // namespace ipu::profile
