// The compact form of a cycle profile: what it shares, that it holds exactly
// what a plain report holds, and that the reader's shortcuts (the step at the
// same place on the previous tile, texts compared word by word) never change
// what is read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ipu/package/compact_profile.hpp"
#include "varnel/testing/profiles.hpp"

namespace ipu::package {
namespace {

using varnel::testing::encode_profile;

Result<CompactProfile, PackageError> read_compact(const std::vector<std::byte>& bytes) {
    return CompactProfile::read(std::span<const std::byte>(bytes));
}

// Three tiles running alike steps: the second repeats the first, the third
// differs from it in one part per step, in the order the reader compares.
ProfileReport alike_tiles() {
    ProfileReport report;
    report.clock_hz = 1'330'000'000;
    const ProfileMetadata layer[] = {{"layer", "encoder/layer0"}, {"vertex", "matmul"}};
    const ProfileMetadata other[] = {{"layer", "encoder/layer0"}, {"vertex", "softmax"}};
    for (std::uint32_t t = 0; t < 2; ++t) {
        auto& tile = report.tiles.emplace_back();
        tile.physical_tile = 2 * t;
        tile.samples = {{{0, 1, 0, "encoder/layer0/attention", ProfileStepKind::Compute, "MatMulPartial_half",
                          report.metadata(layer)},
                         100 * t, 100 * t + 50},
                        {{1, 1, 0, "encoder/layer0/attention.exchange", ProfileStepKind::Exchange, "", {}}, 7, 3},
                        {{2, 1, 1, "sync", ProfileStepKind::Synchronization, "", {}}, 9, 9}};
    }
    auto& third = report.tiles.emplace_back();
    third.physical_tile = 2;
    third.samples = {{{0, 1, 0, "encoder/layer0/attention", ProfileStepKind::Compute, "MatMulPartial_half",
                       report.metadata(other)},
                      1, 2},
                     {{1, 1, 0, "encoder/layer0/attention.exchange", ProfileStepKind::Idle, "", {}}, 2, 3},
                     {{2, 1, 1, "sync", ProfileStepKind::Synchronization, "", {}}, 3, 4},
                     {{3, 2, 0, "sync", ProfileStepKind::Synchronization, "k", {}}, 4, 5}};
    report.tiles.emplace_back().physical_tile = 2;
    return report;
}

TEST(CompactProfile, KeepsEachTextListAndStepOnceAndExpandsToTheSameReport) {
    const ProfileReport expected = alike_tiles();
    auto read = read_compact(encode_profile(expected));
    ASSERT_TRUE(read.ok()) << read.error().display();
    const CompactProfile& profile = read.value();
    EXPECT_EQ(profile.expand(), expected);

    // The second tile runs the very steps of the first; the third runs three
    // steps of its own.
    ASSERT_EQ(profile.tiles.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(profile.tiles[1].samples[i].step, profile.tiles[0].samples[i].step);
    EXPECT_EQ(profile.steps().size(), 3u + 4u - 1u);
    // "", the three operations, the kernels and the metadata texts.
    EXPECT_EQ(profile.text_count(), 1u + 3u + 2u + 5u);
    EXPECT_EQ(profile.metadata_count(), 3u);
    EXPECT_EQ(profile.sample_count(), 10u);
    EXPECT_EQ(profile.text(0), "");
    EXPECT_EQ(profile.metadata(0).size(), 0u);

    // Identifiers count in order of first appearance.
    const CompactStep& first = profile.step(0);
    EXPECT_EQ(profile.text(first.operation), "encoder/layer0/attention");
    EXPECT_EQ(profile.text(first.kernel), "MatMulPartial_half");
    EXPECT_EQ(first.operation, 1u);
    ASSERT_EQ(profile.metadata(first.metadata).size(), 2u);
    EXPECT_EQ(profile.text(profile.metadata(first.metadata)[1].value), "matmul");
    EXPECT_EQ(profile.resolve(0), expected.tiles[0].samples[0].step);
}

TEST(CompactProfile, FromAPlainReportIsWhatReadingItGives) {
    const ProfileReport report = alike_tiles();
    const CompactProfile made = CompactProfile::from(report);
    auto read = read_compact(encode_profile(report));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(made.tiles, read.value().tiles);
    ASSERT_EQ(made.steps().size(), read.value().steps().size());
    EXPECT_TRUE(std::ranges::equal(made.steps(), read.value().steps()));
    ASSERT_EQ(made.text_count(), read.value().text_count());
    for (TextId id = 0; id < made.text_count(); ++id) EXPECT_EQ(made.text(id), read.value().text(id));
    EXPECT_EQ(made.expand(), report);
    EXPECT_EQ(CompactProfile::from(ProfileReport()).expand(), ProfileReport());
}

TEST(CompactProfile, FromTellsApartTextsThatStartAtOneAddress) {
    // A report built by hand may view one buffer through texts of different
    // lengths, the empty one included: each is a text of its own.
    const std::string_view buffer = "encoder/layer0";
    const ProfileMetadata entries[] = {{buffer.substr(0, 0), buffer.substr(0, 7)}, {buffer, buffer.substr(0, 0)}};
    ProfileReport report;
    auto& tile = report.tiles.emplace_back();
    tile.samples = {{{0, 0, 0, buffer, ProfileStepKind::Compute, buffer.substr(0, 7), entries}, 0, 1},
                    {{1, 0, 0, buffer.substr(0, 7), ProfileStepKind::Compute, buffer, {}}, 1, 2}};
    const CompactProfile profile = CompactProfile::from(report);
    EXPECT_EQ(profile.expand(), report);
    EXPECT_EQ(profile.text_count(), 3u);
}

TEST(CompactProfile, TextsAreKeptWordAlignedAndPaddedWithZeros) {
    CompactProfile profile;
    for (const std::string_view text : {"a", "seven77", "eight888", "a text of twenty-three"}) {
        const TextId id = profile.add_text(text);
        EXPECT_EQ(profile.add_text(std::string(text)), id);
        const std::string_view kept = profile.text(id);
        EXPECT_EQ(kept, text);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(kept.data()) % 8, 0u);
        for (std::size_t at = kept.size(); at < (kept.size() / 8 + 1) * 8; ++at) EXPECT_EQ(kept.data()[at], '\0');
    }
}

// The index of the n-th (from 0) occurrence of `needle` in the bytes.
std::size_t find_nth(const std::vector<std::byte>& bytes, std::string_view needle, int n) {
    const auto* begin = reinterpret_cast<const char*>(bytes.data());
    const std::string_view haystack(begin, bytes.size());
    std::size_t at = haystack.find(needle);
    while (n-- > 0 && at != std::string_view::npos) at = haystack.find(needle, at + 1);
    return at;
}

TEST(CompactProfile, PaddingAfterATextChangesNothing) {
    // The same kernel name on two samples; in the second, the padding bytes
    // after its NUL are not zero, as another writer may leave them.
    ProfileReport report;
    auto& tile = report.tiles.emplace_back();
    tile.samples = {{{0, 0, 0, "op", ProfileStepKind::Compute, "kern", {}}, 0, 1},
                    {{0, 0, 0, "op", ProfileStepKind::Compute, "kern", {}}, 1, 2}};
    report.tiles.push_back(tile);
    auto bytes = encode_profile(report);
    for (int copies = 1; copies < 4; ++copies) {
        // The first is kept as it is; each pass damages the next untouched one.
        const std::size_t at = find_nth(bytes, std::string_view("kern\0\0\0\0", 8), 1);
        ASSERT_NE(at, std::string_view::npos);
        std::memcpy(bytes.data() + at + 5, "xyz", 3);
    }
    auto read = read_compact(bytes);
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(read.value().expand(), report);
    EXPECT_EQ(read.value().steps().size(), 1u);
    EXPECT_EQ(read.value().text_count(), 3u);
}

TEST(CompactProfile, ReadsFailAsThePlainReaderDoes) {
    // The first fault in file order wins, whatever comes after it.
    ProfileReport report = alike_tiles();
    report.tiles[1].samples[1].step.kernel = "\xff";
    report.tiles[2].samples[0].step.kind = static_cast<ProfileStepKind>(4);
    const auto bytes = encode_profile(report);
    auto compact = read_compact(bytes);
    auto plain = ProfileReport::read(std::span<const std::byte>(bytes));
    ASSERT_FALSE(compact.ok());
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(compact.error().kind(), PackageError::Kind::Utf8);
    EXPECT_EQ(compact.error().display(), plain.error().display());

    // A text met before cannot fail again, but a new one is checked even
    // when a step at the same place was seen on an earlier tile.
    report = alike_tiles();
    report.tiles[2].samples[1].step.operation = "encoder/layer0/attention.exchang\xc3";
    compact = read_compact(encode_profile(report));
    ASSERT_FALSE(compact.ok());
    EXPECT_EQ(compact.error().display(), "invalid UTF-8 text: incomplete utf-8 byte sequence from index 32");
}

}  // namespace
}  // namespace ipu::package
