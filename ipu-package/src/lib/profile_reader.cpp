#include <cstring>
#include <optional>

#include "ipu/base/text.hpp"
#include "ipu/package/compact_profile.hpp"
#include "ipu/package/message.hpp"
#include "ipu/package/profile.hpp"
#include "ipu/package/schema/profile.capnp.h"

namespace ipu::package {

namespace {

// Converts the message in file order, reading each pointer once. Texts,
// metadata lists and steps are interned: a text is checked as UTF-8 the first
// time its content is met, since any later copy of the same bytes is equally
// valid.
//
// Tiles of one program mostly run the same steps in the same order, so each
// step is first compared with the step at the same position on the previous
// tile: when its numbers match and its texts are the same bytes, that step's
// identifier is taken without looking anything up.
class ProfileConverter {
public:
    explicit ProfileConverter(CompactProfile& profile) : profile_(profile) {}

    Result<void, PackageError> tile(schema::TileProfile::Reader source, CompactTile& target,
                                    const CompactTile* previous) {
        const auto samples = source.getSamples();
        target.samples.reserve(samples.size());
        const std::size_t hints = previous == nullptr ? 0 : previous->samples.size();
        for (auto sample : samples) {
            const std::size_t index = target.samples.size();
            const StepId step_id =
                IPU_TRY(step(sample.getStep(), index < hints ? &previous->samples[index].step : nullptr));
            target.samples.push_back({step_id, sample.getStartCycle(), sample.getEndCycle()});
        }
        target.physical_tile = source.getPhysicalTile();
        return {};
    }

private:
    Result<StepId, PackageError> step(schema::ProfileStep::Reader source, const StepId* hint) {
        static const CompactStep no_hint;
        const CompactStep& like = hint != nullptr ? profile_.step(*hint) : no_hint;
        CompactStep target;
        target.local_index = source.getLocalIndex();
        target.phase = source.getPhase();
        target.epoch = source.getEpoch();
        target.operation = text(source.getOperation(), like.operation);
        if (failure_) return fail(std::move(*failure_));
        target.kind = static_cast<ProfileStepKind>(IPU_TRY(checked_enum(source.getKind())));
        target.kernel = text(source.getKernel(), like.kernel);
        if (failure_) return fail(std::move(*failure_));
        const auto metadata = source.getMetadata();
        if (metadata.size() != 0) {
            const auto hinted = profile_.metadata(like.metadata);
            bool same_list = hinted.size() == metadata.size();
            entries_.clear();
            for (auto entry : metadata) {
                const CompactMetadata* was = same_list ? &hinted[entries_.size()] : nullptr;
                const TextId name = text(entry.getName(), was != nullptr ? was->name : 0);
                if (failure_) return fail(std::move(*failure_));
                const TextId value = text(entry.getValue(), was != nullptr ? was->value : 0);
                if (failure_) return fail(std::move(*failure_));
                same_list = same_list && name == was->name && value == was->value;
                entries_.push_back({name, value});
            }
            target.metadata = same_list ? like.metadata : profile_.add_metadata(entries_);
        }
        if (hint != nullptr && target == like) return *hint;
        return profile_.add_step(target);
    }

    // `hint` is taken when it holds the same bytes. A text that is not UTF-8
    // leaves its error in failure_ (kept out of the result: this runs for
    // every text of the file).
    TextId text(capnp::Text::Reader source, TextId hint) {
        const std::string_view bytes(source.begin(), source.size());
        if (same_text(bytes, profile_.text(hint))) return hint;
        return add_text(bytes);
    }

    // Texts of the message start on a word boundary and end with a NUL
    // followed by padding to the end of the word, all within the message;
    // the profile keeps its copies the same way with zero padding. So equal
    // texts compare equal word for word, NUL word included, without a call.
    // Padding that is not zero only sends a text down the slower road.
    static bool same_text(std::string_view message_text, std::string_view kept) {
        if (message_text.size() != kept.size()) return false;
        if (message_text.empty()) return true;
        const std::size_t words = message_text.size() / 8 + 1;
        for (std::size_t i = 0; i < words; ++i) {
            std::uint64_t left = 0;
            std::uint64_t right = 0;
            std::memcpy(&left, message_text.data() + 8 * i, 8);
            std::memcpy(&right, kept.data() + 8 * i, 8);
            if (left != right) return false;
        }
        return true;
    }

    [[gnu::noinline]] TextId add_text(std::string_view bytes) {
        const std::size_t known = profile_.text_count();
        const TextId id = profile_.add_text(bytes);
        if (profile_.text_count() != known) {
            if (auto fault = ipu::text::utf8_error(bytes)) failure_ = PackageError::utf8(std::move(*fault));
        }
        return id;
    }

    CompactProfile& profile_;
    std::vector<CompactMetadata> entries_;
    std::optional<PackageError> failure_;
};

Result<CompactProfile, PackageError> convert(MessageInput& message) {
    return guarded([&]() -> Result<CompactProfile, PackageError> {
        const auto root = message.root<schema::Profile>();
        const std::uint32_t version = root.getSchemaVersion();
        if (version < 1 || version > 3) {
            return fail(PackageError::invalid("unsupported profile schema version " + std::to_string(version)));
        }
        CompactProfile profile;
        ProfileConverter converter(profile);
        const auto tiles = root.getTiles();
        profile.tiles.reserve(tiles.size());
        for (auto tile : tiles) {
            const CompactTile* previous = profile.tiles.empty() ? nullptr : &profile.tiles.back();
            CompactTile target;
            IPU_TRY(converter.tile(tile, target, previous));
            profile.tiles.push_back(std::move(target));
        }
        profile.clock_hz = root.getClockHz();
        return profile;
    });
}

}  // namespace

Result<CompactProfile, PackageError> CompactProfile::read(io::InputFile input) {
    auto message = IPU_TRY(MessageInput::read(std::move(input)));
    return convert(message);
}

Result<CompactProfile, PackageError> CompactProfile::read(std::span<const std::byte> bytes) {
    auto message = IPU_TRY(MessageInput::read(bytes));
    return convert(message);
}

Result<ProfileReport, PackageError> ProfileReport::read(io::InputFile input) {
    const CompactProfile profile = IPU_TRY(CompactProfile::read(std::move(input)));
    return guarded([&]() -> Result<ProfileReport, PackageError> { return profile.expand(); });
}

Result<ProfileReport, PackageError> ProfileReport::read(std::span<const std::byte> bytes) {
    const CompactProfile profile = IPU_TRY(CompactProfile::read(bytes));
    return guarded([&]() -> Result<ProfileReport, PackageError> { return profile.expand(); });
}

}  // namespace ipu::package
