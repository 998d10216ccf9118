/*
 * Renders a CompactProfile as one JSON payload and splices that payload into the HTML page
 * template. While the tiles are walked, strings, metadata sets and steps are interned into Tables
 * in order of first use, so each sample is written as three integers that refer to those tables.
 * The tables are written only after the walk, ahead of the tiles text that was built alongside it.
 * The HTML renderer puts the payload in place of every marker in the template, and both renderers
 * also accept a ProfileReport by converting it first. Text that the JSON writer refuses becomes an
 * error result instead of a payload.
 */
#include "varnel/profile_page.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "ipu/base/hash.hpp"

namespace varnel {

namespace {

using ipu::package::CompactProfile;
using ipu::package::ProfileReport;

// Transparent hash, paired with std::equal_to<> in Tables, so a string_view can look up a
// std::string key without building a string; std::hash gives a string_view and a string with the
// same characters the same value.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// A metadata set as packed (name index, value index) pairs, in entry order.
using MetadataSet = std::vector<std::uint64_t>;

// Transparent so that metadata_indices can be searched with a span over the reused pairs buffer,
// and a lookup that hits builds no vector; the length is folded into the seed.
struct MetadataSetHash {
    using is_transparent = void;
    std::size_t operator()(std::span<const std::uint64_t> pairs) const noexcept {
        return ipu::hash::mix_all(ipu::hash::kSeed ^ pairs.size(), pairs);
    }
};

// Compares element by element and also requires equal lengths, so a set never equals a longer set
// that it is a prefix of.
struct MetadataSetEqual {
    using is_transparent = void;
    bool operator()(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) const noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
};

// One distinct page step: the page indices of its texts and metadata set plus the profile's phase,
// epoch and kind; profile steps that map to equal keys share one page step.
struct StepKey {
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    std::uint32_t operation = 0;
    std::uint32_t kernel = 0;
    std::uint32_t metadata = 0;
    std::uint8_t kind = 0;

    bool operator==(const StepKey&) const = default;
    // In the order the payload lists them.
    std::array<std::uint64_t, 6> parts() const { return {phase, epoch, operation, kernel, metadata, kind}; }
};

// Hashes the same six parts that operator== compares, so equal keys always hash equal.
struct StepKeyHash {
    std::size_t operator()(const StepKey& key) const noexcept {
        return ipu::hash::mix_all(ipu::hash::kSeed, key.parts());
    }
};

// The three interning tables of one rendering; each numbers its entries in
// order of first use.
struct Tables {
    // Page strings by index; each is also copied into string_indices as a std::string key, so
    // growing this vector does not disturb the map.
    std::vector<std::string> strings;
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> string_indices;
    std::vector<MetadataSet> metadata_sets;
    std::unordered_map<MetadataSet, std::uint32_t, MetadataSetHash, MetadataSetEqual> metadata_indices;
    std::vector<StepKey> steps;
    std::unordered_map<StepKey, std::uint32_t, StepKeyHash> step_indices;

    // Returns the index of an equal text already seen, otherwise the count before the append; e.g.
    // interning "a", "b", "a" gives 0, 1, 0.
    std::uint32_t intern_string(std::string_view text) {
        if (auto found = string_indices.find(text); found != string_indices.end()) return found->second;
        auto index = static_cast<std::uint32_t>(strings.size());
        strings.emplace_back(text);
        string_indices.emplace(strings.back(), index);
        return index;
    }

    // Same scheme for metadata sets; the span is copied into a stored set only on a miss, and the
    // same pairs in another order form a different set with its own index.
    std::uint32_t intern_metadata(std::span<const std::uint64_t> pairs) {
        if (auto found = metadata_indices.find(pairs); found != metadata_indices.end()) return found->second;
        auto index = static_cast<std::uint32_t>(metadata_sets.size());
        metadata_sets.emplace_back(pairs.begin(), pairs.end());
        metadata_indices.emplace(metadata_sets.back(), index);
        return index;
    }

    // try_emplace offers the next index as a candidate, and steps grows only when the key was new,
    // so steps[i] is always the key with index i.
    std::uint32_t intern_step(const StepKey& key) {
        auto [found, added] = step_indices.try_emplace(key, static_cast<std::uint32_t>(steps.size()));
        if (added) steps.push_back(key);
        return found->second;
    }
};

// Writes the decimal digits of value; 24 bytes hold the 20 digits of the largest 64-bit value, so
// to_chars always has room.
void append_number(std::string& out, std::uint64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// One text as a JSON string by the JSON writer's own escaping, with "<", ">"
// and "&" then written as \u escapes (they only ever occur inside strings).
// The writer refuses text that is not UTF-8; that refusal is the error.
void append_text(std::string& out, const std::string& text) {
    // dump() with no arguments writes the quoted, escaped string without indentation.
    std::string json = nlohmann::json(text).dump();
    for (char c : json) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
}

// Writes items as a comma-separated JSON array, letting write emit each element into the same
// output; an empty range gives [].
template <class Range, class Write>
void append_array(std::string& out, const Range& items, Write write) {
    out += '[';
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        write(item);
    }
    out += ']';
}

}  // namespace

// Interns while writing the tiles into a separate buffer, then writes the other fields from the
// finished tables and appends the tiles last, with the fields in name order.
ipu::Result<std::string, ipu::Error> render_profile_payload(const CompactProfile& report) {
    Tables tables;
    const std::size_t sample_count = report.sample_count();

    // The page's tables number their entries in order of first use, sample
    // by sample; everything a step uses is met when the step is first met,
    // so each distinct step of the profile is interned once and its page
    // step remembered.
    constexpr std::uint32_t unseen = static_cast<std::uint32_t>(-1);
    // Maps a profile text id to its page string index, with unseen marking an id not yet interned;
    // ids index this vector directly, so they must be below text_count().
    std::vector<std::uint32_t> page_texts(report.text_count(), unseen);
    const auto page_text = [&](ipu::package::TextId id) {
        if (page_texts[id] == unseen) page_texts[id] = tables.intern_string(report.text(id));
        return page_texts[id];
    };
    // The same memo for steps, so a step shared by many samples is keyed and interned only on its
    // first sample.
    std::vector<std::uint32_t> page_steps(report.steps().size(), unseen);
    // Reused for every new step to avoid an allocation per step; cleared before each use.
    MetadataSet pairs;
    const auto page_step = [&](ipu::package::StepId id) {
        if (page_steps[id] != unseen) return page_steps[id];
        const auto& step = report.step(id);
        pairs.clear();
        for (const auto& entry : report.metadata(step.metadata)) {
            // Widened to 64 bits before the shift, because shifting a 32-bit value by 32 is
            // undefined; e.g. name 3 and value 5 pack to 3 << 32 | 5 = 12884901893.
            const std::uint64_t name = page_text(entry.name);
            const std::uint64_t value = page_text(entry.value);
            pairs.push_back(name << 32 | value);
        }
        StepKey key;
        key.phase = step.phase;
        key.epoch = step.epoch;
        // The metadata names and values were interned above, before operation and kernel, so the
        // page strings run names and values, then operation, then kernel; reordering these lines
        // renumbers the strings in the payload.
        key.metadata = tables.intern_metadata(pairs);
        key.operation = page_text(step.operation);
        key.kernel = page_text(step.kernel);
        key.kind = static_cast<std::uint8_t>(step.kind);
        // Stores the page step for this profile id and returns it.
        return page_steps[id] = tables.intern_step(key);
    };

    // The tiles are written while their samples are interned: a sample
    // costs three integers, and no JSON value is built per sample.
    std::string tiles;
    // Only an estimate for the reserve; the string still grows if it is short.
    tiles.reserve(16 + report.tiles.size() * 40 + sample_count * 18);
    tiles += '[';
    for (std::size_t t = 0; t < report.tiles.size(); ++t) {
        const auto& tile = report.tiles[t];
        if (t != 0) tiles += ',';
        tiles += "{\"physicalTile\":";
        append_number(tiles, tile.physical_tile);
        tiles += ",\"samples\":[";
        // Offsets count from each tile's first sample, so that sample always gets offset 0; an
        // empty tile needs no base.
        const std::uint32_t base = tile.samples.empty() ? 0 : tile.samples.front().start_cycle;
        for (std::size_t s = 0; s < tile.samples.size(); ++s) {
            const auto& sample = tile.samples[s];
            // Interning happens here, sample by sample, and that order fixes every table index
            // written later.
            const std::uint32_t index = page_step(sample.step);
            // Counter differences wrap, as the counter does.
            const std::uint32_t offset = sample.start_cycle - base;
            // E.g. start 4294967290 and end 6 give a duration of 12, the same wrapped difference
            // the offset uses.
            const std::uint32_t duration = sample.end_cycle - sample.start_cycle;
            if (s != 0) tiles += ',';
            tiles += '[';
            append_number(tiles, index);
            tiles += ',';
            append_number(tiles, offset);
            tiles += ',';
            append_number(tiles, duration);
            tiles += ']';
        }
        tiles += "]}";
    }
    tiles += ']';

    std::string out;
    std::size_t text_bytes = 0;
    // Allows 8 bytes per string for quoting and separators in the estimate.
    for (const auto& text : tables.strings) text_bytes += text.size() + 8;
    out.reserve(tiles.size() + text_bytes + tables.steps.size() * 40 + tables.metadata_sets.size() * 24 + 256);

    out += "{\"clockHz\":";
    append_number(out, report.clock_hz);
    out += ",\"metadata\":[";
    bool first_pair = true;
    // The pairs of all sets form one flat list of name and value numbers, two per pair, in set
    // order; metadataSets below locates each set in this list.
    for (const auto& set : tables.metadata_sets) {
        for (auto pair : set) {
            if (!first_pair) out += ',';
            first_pair = false;
            // The high half is the name index and the low half the value index, which undoes the
            // packing in page_step.
            append_number(out, pair >> 32);
            out += ',';
            append_number(out, pair & 0xffffffffU);
        }
    }
    out += ']';
    out += ",\"metadataSets\":";
    std::size_t start = 0;
    // Writes each set as [start, count], where start counts numbers in the flat list and count
    // counts pairs; e.g. sets of 2 and 1 pairs give [0,2] and [4,1], and an empty set gives its
    // start with count 0.
    append_array(out, tables.metadata_sets, [&](const MetadataSet& set) {
        out += '[';
        append_number(out, start);
        out += ',';
        append_number(out, set.size());
        out += ']';
        start += 2 * set.size();
    });
    out += ",\"sampleCount\":";
    append_number(out, sample_count);
    out += ",\"steps\":";
    // Each step becomes six numbers in parts() order: phase, epoch, operation, kernel, metadata,
    // kind.
    append_array(out, tables.steps, [&](const StepKey& key) {
        append_array(out, key.parts(), [&](std::uint64_t part) { append_number(out, part); });
    });
    out += ",\"strings\":";
    // Only this step uses the JSON writer, so the catch covers just the strings; the partly
    // written out is dropped and the writer's message becomes the error.
    try {
        append_array(out, tables.strings, [&](const std::string& text) { append_text(out, text); });
    } catch (const nlohmann::json::exception& error) {
        return ipu::fail(ipu::Error(error.what()));
    }
    out += ",\"tileCount\":";
    // Counts every tile of the report, tiles without samples included.
    append_number(out, report.tiles.size());
    out += ",\"tiles\":";
    out += tiles;
    out += '}';
    return out;
}

ipu::Result<std::string, ipu::Error> render_profile_payload(const ProfileReport& report) {
    // Converts to the compact form and renders that.
    return render_profile_payload(CompactProfile::from(report));
}

ipu::Result<std::string, ipu::Error> render_profile_html(const ProfileReport& report) {
    return render_profile_html(CompactProfile::from(report));
}

ipu::Result<std::string, ipu::Error> render_profile_html(const CompactProfile& report) {
    const std::string_view page = profile_page_template();
    // A payload error is returned as it is, and no page is built.
    const std::string json = IPU_TRY(render_profile_payload(report));
    // One pass over the template: the inserted payload is never searched, so
    // a profile text spelling the marker stays as it is.
    std::string out;
    out.reserve(page.size() + json.size());
    std::size_t from = 0;
    // Each search resumes in the template after the previous marker; with no marker the template
    // is copied unchanged.
    for (auto at = page.find(kProfileJsonMarker); at != std::string_view::npos;
         at = page.find(kProfileJsonMarker, from)) {
        out.append(page.substr(from, at - from));
        out += json;
        from = at + kProfileJsonMarker.size();
    }
    // Copies the template's tail after the last marker.
    out.append(page.substr(from));
    return out;
}

}  // namespace varnel
