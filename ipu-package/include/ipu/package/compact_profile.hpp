#pragma once
// A cycle profile held compactly, the form the profile commands work on.
//
// Tiles of one program run the same steps, so a profile of millions of
// samples holds a few thousand distinct steps and a few dozen distinct
// texts. Here every distinct text, metadata list and step is kept once and
// named by a small integer, and a sample is three 32-bit numbers: its step
// and its raw start and end cycles. A consumer that needs to know something
// of a step works it out once per step, not once per sample.
//
// It holds exactly what a ProfileReport holds (file order, repeated tiles
// and repeated metadata names included); `expand` and `from` convert between
// the two.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ipu/base/io.hpp"
#include "ipu/base/result.hpp"
#include "ipu/package/error.hpp"
#include "ipu/package/profile.hpp"

namespace ipu::package {

// Identifiers within one CompactProfile, numbered in order of first
// appearance in the file. Text 0 is the empty text, metadata list 0 the
// empty list.
using TextId = std::uint32_t;
using MetadataId = std::uint32_t;
using StepId = std::uint32_t;

struct CompactMetadata {
    TextId name = 0;
    TextId value = 0;

    bool operator==(const CompactMetadata&) const = default;
};

struct CompactStep {
    std::uint32_t local_index = 0;
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    TextId operation = 0;
    TextId kernel = 0;
    MetadataId metadata = 0;
    ProfileStepKind kind = ProfileStepKind::Exchange;

    bool operator==(const CompactStep&) const = default;
};

struct CompactSample {
    StepId step = 0;
    // Raw counter values, as in CycleSample.
    std::uint32_t start_cycle = 0;
    std::uint32_t end_cycle = 0;

    bool operator==(const CompactSample&) const = default;
};

struct CompactTile {
    std::uint32_t physical_tile = 0;
    std::vector<CompactSample> samples;

    bool operator==(const CompactTile&) const = default;
};

class CompactProfile {
public:
    std::uint64_t clock_hz = 0;
    std::vector<CompactTile> tiles;

    CompactProfile();
    ~CompactProfile();
    CompactProfile(CompactProfile&&) noexcept;
    CompactProfile& operator=(CompactProfile&&) noexcept;
    CompactProfile(const CompactProfile&) = delete;
    CompactProfile& operator=(const CompactProfile&) = delete;

    // Reads a cycle-profile message as ProfileReport::read does, with the
    // same checks in the same order and the same errors.
    static Result<CompactProfile, PackageError> read(io::InputFile input);
    static Result<CompactProfile, PackageError> read(std::span<const std::byte> bytes);

    // The same profile in the compact form, and back. Both keep every tile
    // and sample in order.
    static CompactProfile from(const ProfileReport& report);
    ProfileReport expand() const;

    std::size_t text_count() const { return texts_.size(); }
    // A text other than the empty one is word-aligned, and followed by a NUL
    // and zeros up to the end of its last word.
    std::string_view text(TextId id) const { return texts_[id]; }
    std::size_t metadata_count() const { return metadata_lists_.size(); }
    std::span<const CompactMetadata> metadata(MetadataId id) const;
    // The same list with its texts resolved.
    std::span<const ProfileMetadata> metadata_texts(MetadataId id) const;
    std::span<const CompactStep> steps() const { return steps_; }
    const CompactStep& step(StepId id) const { return steps_[id]; }
    std::size_t sample_count() const;

    // The step with its texts and metadata resolved: views into this
    // profile, valid while it lives and nothing more is added to it.
    ProfileStep resolve(StepId id) const;

    // Interning, for whoever builds a profile: the identifier of an equal
    // text, list or step when there is one, else of a new copy (a new text
    // makes text_count() grow). Past 2^32 distinct texts, lists, steps or
    // metadata entries they throw std::length_error.
    TextId add_text(std::string_view bytes);
    MetadataId add_metadata(std::span<const CompactMetadata> entries);
    StepId add_step(const CompactStep& step);

private:
    struct Index;

    std::vector<std::string_view> texts_;
    std::vector<CompactMetadata> metadata_entries_;
    std::vector<ProfileMetadata> metadata_texts_;  // the same entries, resolved
    // (first entry, entry count) per list
    std::vector<std::pair<std::uint32_t, std::uint32_t>> metadata_lists_;
    std::vector<CompactStep> steps_;
    // The copies of the texts and the lookup tables behind the add_ calls.
    std::unique_ptr<Index> index_;
};

}  // namespace ipu::package
