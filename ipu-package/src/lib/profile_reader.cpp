#include "ipu/base/text.hpp"
#include "ipu/package/message.hpp"
#include "ipu/package/profile.hpp"
#include "ipu/package/schema/profile.capnp.h"
#include "profile_store.hpp"

namespace ipu::package {

namespace {

// Converts the message in file order, reading each pointer once. Texts go
// through the report's store: a text is checked as UTF-8 the first time its
// content is met, since any later copy of the same bytes is equally valid.
//
// Tiles of one program mostly run the same steps in the same order, so each
// step is first compared with the step at the same position on the previous
// tile: when its texts are the same bytes, that step's shared copies are
// taken without looking them up.
class ProfileConverter {
public:
    explicit ProfileConverter(ProfileReport& report) : store_(ProfileStore::of(report)) {}

    Result<void, PackageError> tile(schema::TileProfile::Reader source, TileProfile& target,
                                    const TileProfile* previous) {
        const auto samples = source.getSamples();
        target.samples.reserve(samples.size());
        const std::size_t hints = previous == nullptr ? 0 : previous->samples.size();
        for (auto sample : samples) {
            const std::size_t index = target.samples.size();
            CycleSample& converted = target.samples.emplace_back();
            IPU_TRY(step(sample.getStep(), converted.step, index < hints ? &previous->samples[index].step : nullptr));
            converted.start_cycle = sample.getStartCycle();
            converted.end_cycle = sample.getEndCycle();
        }
        target.physical_tile = source.getPhysicalTile();
        return {};
    }

private:
    Result<void, PackageError> step(schema::ProfileStep::Reader source, ProfileStep& target, const ProfileStep* hint) {
        static const ProfileStep no_hint;
        const ProfileStep& like = hint != nullptr ? *hint : no_hint;
        target.local_index = source.getLocalIndex();
        target.phase = source.getPhase();
        target.epoch = source.getEpoch();
        target.operation = IPU_TRY(text(source.getOperation(), like.operation));
        target.kind = static_cast<ProfileStepKind>(IPU_TRY(checked_enum(source.getKind())));
        target.kernel = IPU_TRY(text(source.getKernel(), like.kernel));
        const auto metadata = source.getMetadata();
        if (metadata.size() == 0) return {};
        entries_.clear();
        bool same_list = like.metadata.size() == metadata.size();
        for (auto entry : metadata) {
            const ProfileMetadata* hinted = same_list ? &like.metadata[entries_.size()] : nullptr;
            const std::string_view name = IPU_TRY(text(entry.getName(), hinted ? hinted->name : std::string_view()));
            const std::string_view value = IPU_TRY(text(entry.getValue(), hinted ? hinted->value : std::string_view()));
            same_list = same_list && name.data() == hinted->name.data() && value.data() == hinted->value.data();
            entries_.push_back({name, value});
        }
        target.metadata = same_list ? like.metadata : store_.intern_list(entries_);
        return {};
    }

    // `hint` is a text of the store, taken when it holds the same bytes.
    Result<std::string_view, PackageError> text(capnp::Text::Reader source, std::string_view hint) {
        const std::string_view bytes(source.begin(), source.size());
        if (!hint.empty() && bytes == hint) return hint;
        const auto interned = store_.intern(bytes);
        if (interned.fresh) {
            if (auto fault = ipu::text::utf8_error(interned.text)) return fail(PackageError::utf8(std::move(*fault)));
        }
        return interned.text;
    }

    ProfileStore& store_;
    std::vector<ProfileMetadata> entries_;
};

Result<ProfileReport, PackageError> convert(MessageInput& message) {
    return guarded([&]() -> Result<ProfileReport, PackageError> {
        const auto root = message.root<schema::Profile>();
        const std::uint32_t version = root.getSchemaVersion();
        if (version < 1 || version > 3) {
            return fail(PackageError::invalid("unsupported profile schema version " + std::to_string(version)));
        }
        ProfileReport report;
        ProfileConverter converter(report);
        const auto tiles = root.getTiles();
        report.tiles.reserve(tiles.size());
        for (auto tile : tiles) {
            const TileProfile* previous = report.tiles.empty() ? nullptr : &report.tiles.back();
            TileProfile target;
            IPU_TRY(converter.tile(tile, target, previous));
            report.tiles.push_back(std::move(target));
        }
        report.clock_hz = root.getClockHz();
        return report;
    });
}

}  // namespace

Result<ProfileReport, PackageError> ProfileReport::read(io::InputFile input) {
    auto message = IPU_TRY(MessageInput::read(std::move(input)));
    return convert(message);
}

Result<ProfileReport, PackageError> ProfileReport::read(std::span<const std::byte> bytes) {
    auto message = IPU_TRY(MessageInput::read(bytes));
    return convert(message);
}

}  // namespace ipu::package
