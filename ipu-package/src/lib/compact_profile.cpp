#include "ipu/package/compact_profile.hpp"

#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <ranges>
#include <stdexcept>
#include <unordered_map>

#include "ipu/base/hash.hpp"
#include "profile_store.hpp"

namespace ipu::package {

namespace {

using ipu::hash::mix_all;

// One metadata entry as one word: its name index above its value index.
std::uint64_t packed(const CompactMetadata& entry) { return (std::uint64_t{entry.name} << 32) | entry.value; }

struct MetadataHash {
    using is_transparent = void;
    std::size_t operator()(std::span<const CompactMetadata> list) const noexcept {
        return mix_all(ipu::hash::kSeed ^ list.size(), list | std::views::transform(packed));
    }
};

struct MetadataEqual {
    using is_transparent = void;
    bool operator()(std::span<const CompactMetadata> left, std::span<const CompactMetadata> right) const noexcept {
        return std::ranges::equal(left, right);
    }
};

struct StepHash {
    std::size_t operator()(const CompactStep& step) const noexcept {
        return mix_all(ipu::hash::kSeed,
                       std::array<std::uint64_t, 7>{step.local_index, step.phase, step.epoch, step.operation,
                                                    step.kernel, step.metadata, static_cast<std::uint8_t>(step.kind)});
    }
};

// The identifier of the next of `count` texts, lists or steps, or the
// position of the next metadata entry. Past 32 bits it would wrap onto one
// already given, so the profile is refused instead, as more than a container
// can hold (which is how the reader reports it).
std::uint32_t next_id(std::size_t count) {
    if (count > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("a cycle profile holds at most 2^32 distinct texts, lists, steps and entries");
    }
    return static_cast<std::uint32_t>(count);
}

}  // namespace

struct CompactProfile::Index {
    BlockStore<std::uint64_t, 8 * 1024> text_words;
    std::unordered_map<std::string_view, TextId> texts;
    std::unordered_map<std::vector<CompactMetadata>, MetadataId, MetadataHash, MetadataEqual> lists;
    std::unordered_map<CompactStep, StepId, StepHash> steps;
};

CompactProfile::CompactProfile() : index_(std::make_unique<Index>()) {
    texts_.emplace_back();
    index_->texts.emplace(std::string_view(), 0);
    metadata_lists_.emplace_back(0, 0);
    index_->lists.emplace(std::vector<CompactMetadata>(), 0);
}

CompactProfile::~CompactProfile() = default;
CompactProfile::CompactProfile(CompactProfile&&) noexcept = default;
CompactProfile& CompactProfile::operator=(CompactProfile&&) noexcept = default;

std::span<const CompactMetadata> CompactProfile::metadata(MetadataId id) const {
    const auto [first, count] = metadata_lists_[id];
    return std::span(metadata_entries_).subspan(first, count);
}

std::span<const ProfileMetadata> CompactProfile::metadata_texts(MetadataId id) const {
    const auto [first, count] = metadata_lists_[id];
    return std::span(metadata_texts_).subspan(first, count);
}

std::size_t CompactProfile::sample_count() const {
    std::size_t count = 0;
    for (const auto& tile : tiles) count += tile.samples.size();
    return count;
}

ProfileStep CompactProfile::resolve(StepId id) const {
    const CompactStep& step = steps_[id];
    return ProfileStep{.local_index = step.local_index,
                       .phase = step.phase,
                       .epoch = step.epoch,
                       .operation = texts_[step.operation],
                       .kind = step.kind,
                       .kernel = texts_[step.kernel],
                       .metadata = metadata_texts(step.metadata)};
}

TextId CompactProfile::add_text(std::string_view bytes) {
    if (auto found = index_->texts.find(bytes); found != index_->texts.end()) return found->second;
    // Word-aligned and padded with zeros past a NUL to the end of the word,
    // as texts stand in a message, so a reader can compare whole words.
    const TextId id = next_id(texts_.size());
    const std::size_t words = bytes.size() / 8 + 1;
    std::uint64_t* copy = index_->text_words.allocate(words);
    copy[words - 1] = 0;
    std::memcpy(copy, bytes.data(), bytes.size());
    texts_.emplace_back(reinterpret_cast<const char*>(copy), bytes.size());
    index_->texts.emplace(texts_.back(), id);
    return id;
}

MetadataId CompactProfile::add_metadata(std::span<const CompactMetadata> entries) {
    if (auto found = index_->lists.find(entries); found != index_->lists.end()) return found->second;
    const MetadataId id = next_id(metadata_lists_.size());
    // The end of the list's entries bounds its first position and its count.
    next_id(metadata_entries_.size() + entries.size());
    metadata_lists_.emplace_back(static_cast<std::uint32_t>(metadata_entries_.size()),
                                 static_cast<std::uint32_t>(entries.size()));
    for (const auto& entry : entries) {
        metadata_entries_.push_back(entry);
        metadata_texts_.push_back({texts_[entry.name], texts_[entry.value]});
    }
    index_->lists.emplace(std::vector(entries.begin(), entries.end()), id);
    return id;
}

StepId CompactProfile::add_step(const CompactStep& step) {
    if (auto found = index_->steps.find(step); found != index_->steps.end()) return found->second;
    const StepId id = next_id(steps_.size());
    index_->steps.emplace(step, id);
    steps_.push_back(step);
    return id;
}

CompactProfile CompactProfile::from(const ProfileReport& report) {
    CompactProfile profile;
    profile.clock_hz = report.clock_hz;
    profile.tiles.reserve(report.tiles.size());
    // A report keeps one copy of each text, so a text met before is usually
    // met again at the same address: looked up by address first.
    struct Seen {
        const char* data = nullptr;
        std::size_t size = 0;
        TextId id = 0;
    };
    std::array<Seen, 256> seen{};
    const auto text_id = [&](std::string_view text) {
        Seen& slot = seen[(reinterpret_cast<std::uintptr_t>(text.data()) >> 3) % seen.size()];
        if (slot.data != text.data() || slot.size != text.size()) {
            slot = {text.data(), text.size(), profile.add_text(text)};
        }
        return slot.id;
    };
    std::vector<CompactMetadata> entries;
    for (const auto& tile : report.tiles) {
        auto& target = profile.tiles.emplace_back();
        target.physical_tile = tile.physical_tile;
        target.samples.reserve(tile.samples.size());
        for (const auto& sample : tile.samples) {
            // Texts in the reader's order, so both number them alike.
            const ProfileStep& step = sample.step;
            CompactStep compact{.local_index = step.local_index, .phase = step.phase, .epoch = step.epoch};
            compact.operation = text_id(step.operation);
            compact.kind = step.kind;
            compact.kernel = text_id(step.kernel);
            entries.clear();
            for (const auto& entry : step.metadata) {
                const TextId name = text_id(entry.name);
                entries.push_back({name, text_id(entry.value)});
            }
            compact.metadata = profile.add_metadata(entries);
            target.samples.push_back({profile.add_step(compact), sample.start_cycle, sample.end_cycle});
        }
    }
    return profile;
}

ProfileReport CompactProfile::expand() const {
    ProfileReport report;
    report.clock_hz = clock_hz;
    // Each text and list is copied into the report once; every step and
    // sample then shares those copies.
    std::vector<std::string_view> texts;
    texts.reserve(texts_.size());
    for (const auto text : texts_) texts.push_back(report.text(text));
    std::vector<std::span<const ProfileMetadata>> lists;
    lists.reserve(metadata_lists_.size());
    std::vector<ProfileMetadata> entries;
    for (MetadataId id = 0; id < metadata_lists_.size(); ++id) {
        entries.clear();
        for (const auto& entry : metadata(id)) entries.push_back({texts[entry.name], texts[entry.value]});
        lists.push_back(report.metadata(entries));
    }
    std::vector<ProfileStep> steps;
    steps.reserve(steps_.size());
    for (const auto& step : steps_) {
        steps.push_back({step.local_index, step.phase, step.epoch, texts[step.operation], step.kind, texts[step.kernel],
                         lists[step.metadata]});
    }
    report.tiles.reserve(tiles.size());
    for (const auto& tile : tiles) {
        auto& target = report.tiles.emplace_back();
        target.physical_tile = tile.physical_tile;
        target.samples.reserve(tile.samples.size());
        for (const auto& sample : tile.samples) {
            target.samples.push_back({steps[sample.step], sample.start_cycle, sample.end_cycle});
        }
    }
    return report;
}

}  // namespace ipu::package
