#pragma once
// The in-memory cycle profile: per profiled physical tile, one sample per
// step execution with the raw 32-bit cycle counter values at its start and
// end and the step it belongs to.
//
// Profiles hold millions of samples whose steps repeat the same few texts,
// so a report keeps one copy of each distinct text and of each distinct
// metadata list, and the steps refer to those copies. A report is therefore
// move-only: the views in its steps stay valid as long as the report lives
// (moving it keeps them valid). Views may also refer to storage the caller
// keeps alive, such as string literals, which is how tests build reports.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ipu/base/io.hpp"
#include "ipu/base/result.hpp"
#include "ipu/package/error.hpp"

namespace ipu::package {

enum class ProfileStepKind : std::uint8_t { Exchange = 0, Compute = 1, Synchronization = 2, Idle = 3 };

struct ProfileMetadata {
    std::string_view name;
    std::string_view value;

    bool operator==(const ProfileMetadata&) const = default;
};

struct ProfileStep {
    std::uint32_t local_index = 0;  // as the producer numbered it; carried only
    std::uint32_t phase = 0;
    std::uint32_t epoch = 0;
    std::string_view operation;
    ProfileStepKind kind = ProfileStepKind::Exchange;
    std::string_view kernel;                    // empty when the step ran no kernel
    std::span<const ProfileMetadata> metadata;  // file order; names may repeat

    bool operator==(const ProfileStep& other) const;
};

struct CycleSample {
    ProfileStep step;
    // Raw counter values: the end is below the start when the counter
    // wrapped, so differences are taken modulo 2^32.
    std::uint32_t start_cycle = 0;
    std::uint32_t end_cycle = 0;

    bool operator==(const CycleSample&) const = default;
};

struct TileProfile {
    std::uint32_t physical_tile = 0;  // as written; not required to be unique
    std::vector<CycleSample> samples;

    bool operator==(const TileProfile&) const = default;
};

class ProfileStore;

class ProfileReport {
public:
    std::uint64_t clock_hz = 0;  // 0 is allowed; milliseconds are then 0
    std::vector<TileProfile> tiles;

    ProfileReport();
    ~ProfileReport();
    ProfileReport(ProfileReport&&) noexcept;
    ProfileReport& operator=(ProfileReport&&) noexcept;
    ProfileReport(const ProfileReport&) = delete;
    ProfileReport& operator=(const ProfileReport&) = delete;

    // Reads the cycle-profile message at the start of the file (schema
    // versions 1 to 3; anything after the message is ignored). Every text is
    // checked as UTF-8 and every step kind against the schema; nothing else
    // is compared, and no partial report is ever returned. This is
    // CompactProfile::read and expand(); the commands keep the compact form.
    static Result<ProfileReport, PackageError> read(io::InputFile input);
    // The same over bytes in memory.
    static Result<ProfileReport, PackageError> read(std::span<const std::byte> bytes);

    // The report's own copy of `bytes`, shared with every other step text of
    // equal content.
    std::string_view text(std::string_view bytes);
    // The report's own copy of a metadata list (texts included), shared with
    // every equal list.
    std::span<const ProfileMetadata> metadata(std::span<const ProfileMetadata> entries);

    // Compares the profile's contents, not where its texts are kept.
    bool operator==(const ProfileReport& other) const;

private:
    friend class ProfileStore;
    std::unique_ptr<ProfileStore> store_;
};

}  // namespace ipu::package
