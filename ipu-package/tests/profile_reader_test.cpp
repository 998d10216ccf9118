// The cycle-profile reader over messages made with the generated builders,
// including records shorter and longer than the schema's and values outside
// it.

#include <capnp/any.h>
#include <capnp/message.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ipu/package/profile.hpp"
#include "ipu/package/schema/profile.capnp.h"
#include "varnel/testing/profiles.hpp"
#include "varnel/testing/support.hpp"

namespace ipu::package {
namespace {

using varnel::testing::encode_profile;

// A message whose root the test fills in as it likes.
std::vector<std::byte> built(const std::function<void(schema::Profile::Builder)>& fill) {
    capnp::MallocMessageBuilder builder;
    auto root = builder.initRoot<schema::Profile>();
    // Version 1 is set before `fill` runs, so a root the test leaves otherwise empty still passes
    // the reader's version check, which rejects 0; `fill` may overwrite it.
    root.setSchemaVersion(1);
    fill(root);
    return varnel::testing::message_bytes(builder);
}

// Writes `value` as raw bytes at a byte offset of a struct's data section, for words the generated
// setters cannot reach because they lie past or beside the schema's fields.
template <class T>
void put(kj::ArrayPtr<kj::byte> data, std::size_t offset, T value) {
    // ASSERT_LE is allowed here because the function returns void; on a section too short it
    // records a fatal failure and returns before the copy.
    ASSERT_LE(offset + sizeof value, data.size());
    std::memcpy(data.begin() + offset, &value, sizeof value);
}

// Every test but ReadsFromAnOpenFile reads through the byte-span overload, so the vector is only
// wrapped in a span, not copied.
Result<ProfileReport, PackageError> read_profile(const std::vector<std::byte>& bytes) {
    return ProfileReport::read(std::span<const std::byte>(bytes));
}

// Returns "read" on success, so an EXPECT_EQ against an expected error text prints a plain word
// when the damage was accepted.
std::string failure(const std::vector<std::byte>& bytes) {
    auto result = read_profile(bytes);
    if (result.ok()) return "read";
    return result.error().display();
}

// Two tiles with the same physical number, every kind, a wrapped counter,
// repeated metadata names and texts shared between steps.
ProfileReport rich_profile() {
    ProfileReport report;
    report.clock_hz = 1'330'000'000;
    // The first two tiles share physical number 4, so the reader must keep tiles as a list in file
    // order rather than key them by that number.
    auto& first = report.tiles.emplace_back();
    first.physical_tile = 4;
    const ProfileMetadata layer[] = {{"layer", "0"}, {"layer", "1"}, {"", ""}};
    // The start cycle 0xfffffff0 is above the end cycle 0x20, so a wrapped counter must come back
    // unchanged, not reordered or rejected.
    first.samples.push_back({{1, 3, 0, "encoder/attention", ProfileStepKind::Compute, "MatMul", report.metadata(layer)},
                             0xfffffff0u, 0x20});
    first.samples.push_back({{2, 3, 1, "encoder/attention", ProfileStepKind::Exchange, "", {}}, 0x20, 0x10});
    // Quotes and a two-byte UTF-8 character must survive encoding and the reader's UTF-8 check.
    first.samples.push_back({{3, 4, 0, "sync \"all\" ü", ProfileStepKind::Synchronization, "", {}}, 5, 5});
    auto& second = report.tiles.emplace_back();
    second.physical_tile = 4;
    second.samples.push_back({{0, 0, 0, "", ProfileStepKind::Idle, "", report.metadata(layer)}, 7, 9});
    // A tile with no samples at all must still be read back.
    report.tiles.emplace_back().physical_tile = 1471;
    return report;
}

TEST(ProfileReader, ReadsEveryFieldInFileOrder) {
    const ProfileReport expected = rich_profile();
    auto read = read_profile(encode_profile(expected));
    ASSERT_TRUE(read.ok()) << read.error().display();
    const ProfileReport& report = read.value();
    EXPECT_EQ(report, expected);
    ASSERT_EQ(report.tiles.size(), 3u);
    // The end cycle stays below the start cycle exactly as written.
    EXPECT_EQ(report.tiles[0].samples[0].end_cycle, 0x20u);
    EXPECT_EQ(report.tiles[0].samples[0].step.metadata.size(), 3u);
    // Equal texts and lists are kept once.
    EXPECT_EQ(report.tiles[0].samples[0].step.operation.data(), report.tiles[0].samples[1].step.operation.data());
    EXPECT_EQ(report.tiles[0].samples[0].step.metadata.data(), report.tiles[1].samples[0].step.metadata.data());

    // The report owns its texts: they outlive the message and survive a move.
    ProfileReport moved = std::move(read.value());
    // Comparing after the move shows the texts are owned by the report, not by the message buffer,
    // which no longer exists here.
    EXPECT_EQ(moved, expected);
}

TEST(ProfileReader, TilesRunningAlikeStepsKeepTheirDifferences) {
    // Each step of the second tile differs from the step at the same place
    // on the first in one part only.
    ProfileReport expected;
    const ProfileMetadata first[] = {{"x", "1"}, {"y", "2"}};
    const ProfileMetadata other_value[] = {{"x", "1"}, {"y", "3"}};
    const ProfileMetadata shorter[] = {{"x", "1"}};
    auto& a = expected.tiles.emplace_back();
    a.samples = {{{0, 0, 0, "a", ProfileStepKind::Compute, "k", expected.metadata(first)}, 0, 1},
                 {{1, 0, 0, "a", ProfileStepKind::Compute, "k", expected.metadata(first)}, 1, 2},
                 {{2, 0, 0, "a", ProfileStepKind::Compute, "k", expected.metadata(first)}, 2, 3}};
    auto& b = expected.tiles.emplace_back();
    // Steps differ from the first tile's at the same place, so any sharing of texts or lists
    // between tiles must not carry the first tile's values over.
    b.samples = {{{0, 0, 0, "a", ProfileStepKind::Compute, "k", expected.metadata(other_value)}, 0, 1},
                 {{1, 0, 0, "a", ProfileStepKind::Compute, "kk", expected.metadata(shorter)}, 1, 2},
                 {{2, 0, 0, "b", ProfileStepKind::Idle, "k", expected.metadata(first)}, 2, 3},
                 {{3, 0, 0, "a", ProfileStepKind::Compute, "k", {}}, 3, 4}};
    auto read = read_profile(encode_profile(expected));
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(read.value(), expected);
}

TEST(ProfileReader, AcceptsVersionsOneToThreeAlike) {
    const ProfileReport expected = rich_profile();
    // Each accepted version must give the same report, so nothing in the data is read differently
    // between versions 1 and 3.
    for (std::uint32_t version : {1u, 2u, 3u}) {
        auto read = read_profile(encode_profile(expected, version));
        ASSERT_TRUE(read.ok()) << version;
        EXPECT_EQ(read.value(), expected) << version;
    }
    // Zero, one past the highest accepted version and the largest 32-bit value are rejected. The
    // error has kind Invalid and no causes, because it comes from the reader, not from the message
    // layer; 0xffffffff shows in decimal as 4294967295.
    for (std::uint32_t version : {0u, 4u, 0xffffffffu}) {
        auto read = read_profile(encode_profile(expected, version));
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().kind(), PackageError::Kind::Invalid);
        EXPECT_EQ(read.error().display(), "invalid package: unsupported profile schema version " + std::to_string(version));
        EXPECT_TRUE(read.error().causes().empty());
    }
}

TEST(ProfileReader, DamagedMessagesAreMessageLayerErrors) {
    const auto bytes = encode_profile(rich_profile());
    // The cuts are: an empty input, less than one word, exactly one word, half the message, and
    // all but its last word. Each must fail in the message layer with one cause, the library's own
    // text.
    for (std::size_t length : {std::size_t{0}, std::size_t{3}, std::size_t{8}, bytes.size() / 2, bytes.size() - 8}) {
        std::vector<std::byte> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        auto read = read_profile(cut);
        ASSERT_FALSE(read.ok()) << length;
        EXPECT_EQ(read.error().kind(), PackageError::Kind::Capnp) << length;
        // rfind with position 0 tests only the prefix, since the rest is the library's wording.
        EXPECT_EQ(read.error().display().rfind("Cap'n Proto error: ", 0), 0u) << read.error().display();
        EXPECT_EQ(read.error().causes().size(), 1u);
    }
    // Bytes after the message are not looked at.
    auto longer = bytes;
    // 100 bytes of 0xff are appended; the reader stops where the message's segment table says it
    // ends.
    longer.resize(bytes.size() + 100, std::byte{0xff});
    auto read = read_profile(longer);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), rich_profile());

    // A tile list pointer that points at a struct.
    EXPECT_EQ(failure(built([](schema::Profile::Builder root) {
                  // Pointer 0 of the root is the tile list; replacing it with a one-word struct
                  // pointer gives the library's exact error text.
                  capnp::AnyStruct::Builder(kj::mv(root)).getPointerSection()[0].initAsAnyStruct(1, 0);
              })),
              "Cap'n Proto error: Message contains non-list pointer where list pointer was expected.");
    // A text without its terminating NUL.
    const std::string unterminated = failure(built([](schema::Profile::Builder root) {
        auto step = root.initTiles(1)[0].initSamples(1)[0].initStep();
        // Pointer 0 of a step holds its operation text. Data of three bytes with no NUL after them
        // is not valid Text, so only the error prefix is checked.
        auto bytes = capnp::AnyStruct::Builder(kj::mv(step)).getPointerSection()[0].initAs<capnp::Data>(3);
        std::memset(bytes.begin(), 'a', bytes.size());
    }));
    EXPECT_EQ(unterminated.rfind("Cap'n Proto error: ", 0), 0u) << unterminated;
}

TEST(ProfileReader, MissingPartsReadAsDefaults) {
    // No tile list at all.
    auto read = read_profile(built([](schema::Profile::Builder root) { root.setClockHz(5); }));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().clock_hz, 5u);
    EXPECT_TRUE(read.value().tiles.empty());

    // A sample without step, one without data section, and a step whose
    // data section stops after phase.
    read = read_profile(built([](schema::Profile::Builder root) {
        auto tile = root.initTiles(1)[0];
        tile.setPhysicalTile(9);
        // Three samples with no data words and one pointer each, so every sample's cycles read as
        // zero. Samples 0 and 1 also leave the step pointer null.
        auto samples = capnp::AnyStruct::Builder(kj::mv(tile)).getPointerSection()[0].initAsListOfAnyStruct(0, 1, 3);
        // A step of one data word and three pointers; the two 32-bit values below fill that word,
        // and every later data field reads as its default.
        auto step = samples[2].getPointerSection()[0].initAsAnyStruct(1, 3);
        put<std::uint32_t>(step.getDataSection(), 0, 11);
        put<std::uint32_t>(step.getDataSection(), 4, 12);
        // Pointers 1 and 2 stay null, so the kernel reads as empty text and the metadata as an
        // empty list.
        step.getPointerSection()[0].setAs<capnp::Text>("short");
    }));
    ASSERT_TRUE(read.ok()) << read.error().display();
    const auto& tile = read.value().tiles.at(0);
    EXPECT_EQ(tile.physical_tile, 9u);
    ASSERT_EQ(tile.samples.size(), 3u);
    EXPECT_EQ(tile.samples[0], CycleSample{});
    // A zeroed kind reads as Exchange, which is also what a default-built CycleSample holds.
    EXPECT_EQ(tile.samples[0].step.kind, ProfileStepKind::Exchange);
    EXPECT_EQ(tile.samples[1], CycleSample{});
    EXPECT_EQ(tile.samples[2].step, (ProfileStep{11, 12, 0, "short", ProfileStepKind::Exchange, "", {}}));
}

TEST(ProfileReader, LongerRecordsKeepTheirListedFields) {
    auto read = read_profile(built([](schema::Profile::Builder root) {
        auto tile = root.initTiles(1)[0];
        // Three data words and two pointers, more than the sample's own fields. The third data
        // word and the second pointer are extras the reader must skip.
        auto samples = capnp::AnyStruct::Builder(kj::mv(tile)).getPointerSection()[0].initAsListOfAnyStruct(3, 2, 1);
        auto sample = samples[0].as<schema::CycleSample>();
        sample.setStartCycle(100);
        // An end below the start is stored as it stands.
        sample.setEndCycle(50);
        put<std::uint64_t>(samples[0].getDataSection(), 16, ~std::uint64_t{0});
        samples[0].getPointerSection()[1].setAs<capnp::Text>("extra");
        // A step of four data words and five pointers; its fifth pointer holds text outside the
        // schema.
        auto step = samples[0].getPointerSection()[0].initAsAnyStruct(4, 5).as<schema::ProfileStep>();
        step.setEpoch(2);
        step.setKind(schema::StepKind::IDLE);
        step.setKernel("k");
        capnp::AnyStruct::Builder(kj::mv(step)).getPointerSection()[4].setAs<capnp::Text>("ignored");
    }));
    ASSERT_TRUE(read.ok()) << read.error().display();
    const auto& sample = read.value().tiles.at(0).samples.at(0);
    // Everything past the schema's fields is dropped without an error, and the listed fields keep
    // their values.
    EXPECT_EQ(sample, (CycleSample{{0, 0, 2, "", ProfileStepKind::Idle, "k", {}}, 100, 50}));
}

TEST(ProfileReader, KindOutsideTheSchema) {
    ProfileReport report;
    // Kind 4 is outside the schema, and the kernel "\xff" is also invalid UTF-8, so two faults are
    // present.
    report.tiles.emplace_back().samples.push_back({{0, 0, 0, "op", static_cast<ProfileStepKind>(4), "\xff", {}}, 0, 1});
    auto read = read_profile(encode_profile(report));
    ASSERT_FALSE(read.ok());
    // The kind is read before the kernel, so its error wins.
    EXPECT_EQ(read.error().kind(), PackageError::Kind::SchemaEnum);
    EXPECT_EQ(read.error().display(),
              "unknown schema enum value: Enum value or union discriminant 4 was not present in the schema.");
    // The cause holds the library's message alone, without the "unknown schema enum value" prefix.
    EXPECT_EQ(read.error().causes(),
              std::vector<std::string>{"Enum value or union discriminant 4 was not present in the schema."});
}

TEST(ProfileReader, TextsMustBeUtf8) {
    struct Case {
        const char* field;
        ProfileStep step;
        std::string display;
    };
    // The first entry is valid, so the fault lies in the second entry's name, where 0xc3 opens a
    // two-byte sequence at index 1 that is never finished.
    const ProfileMetadata bad_name[] = {{"ok", "ok"}, {"n\xc3", "v"}};
    // The value ends two bytes into a three-byte sequence that starts at index 3.
    const ProfileMetadata bad_value[] = {{"n", "abc\xe2\x82"}};
    // Each index is a byte offset within the faulty text itself, not within the file.
    const Case cases[] = {
        {"operation", {0, 0, 0, "ab\xff", ProfileStepKind::Compute, "", {}},
         "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 2"},
        {"kernel", {0, 0, 0, "op", ProfileStepKind::Compute, "\xff", {}},
         "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 0"},
        {"metadata name", {0, 0, 0, "op", ProfileStepKind::Compute, "", bad_name},
         "invalid UTF-8 text: incomplete utf-8 byte sequence from index 1"},
        {"metadata value", {0, 0, 0, "op", ProfileStepKind::Compute, "", bad_value},
         "invalid UTF-8 text: incomplete utf-8 byte sequence from index 3"},
    };
    for (const auto& c : cases) {
        ProfileReport report;
        // A valid sample first, and the bad one twice: the check must not
        // depend on where a text is met first.
        auto& tile = report.tiles.emplace_back();
        // A default step first gives the reader a sound sample before it meets the bad text.
        tile.samples.push_back({{}, 0, 1});
        tile.samples.push_back({c.step, 1, 2});
        tile.samples.push_back({c.step, 2, 3});
        auto read = read_profile(encode_profile(report));
        ASSERT_FALSE(read.ok()) << c.field;
        EXPECT_EQ(read.error().kind(), PackageError::Kind::Utf8) << c.field;
        EXPECT_EQ(read.error().display(), c.display) << c.field;
        EXPECT_EQ(read.error().causes().size(), 1u);
    }
}

TEST(ProfileReader, TheFirstFaultOfAStepInReadingOrderWins) {
    // Two faults in one step (or one in the last text of the file): the
    // operation, kind, kernel and then each metadata name and value are read
    // in this order, and reading stops at the first that fails.
    struct Case {
        const char* what;
        ProfileStep step;
        PackageError::Kind kind;
        std::string display;
    };
    const auto bad_kind = static_cast<ProfileStepKind>(4);
    // Each array pairs with a case below. In `last_value`, the bad value is the step's last text,
    // and with the two-tile layout it is also the last text of the file.
    const ProfileMetadata name_only[] = {{"nm\xc3", "1"}};
    const ProfileMetadata name_and_value[] = {{"nm\xc3", "value\xe2\x82"}};
    const ProfileMetadata value_then_name[] = {{"n", "value\xe2\x82"}, {"nm\xc3", "1"}};
    const ProfileMetadata last_value[] = {{"n", "1"}, {"n", "value\xe2\x82"}};
    // The indices are byte offsets within each text: index 1 of "o\xff", index 4 of "kern\xff",
    // index 2 of "nm\xc3" and index 5 of "value\xe2\x82".
    const std::string operation_fault = "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 1";
    const std::string kind_fault =
        "unknown schema enum value: Enum value or union discriminant 4 was not present in the schema.";
    const std::string kernel_fault = "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 4";
    const std::string name_fault = "invalid UTF-8 text: incomplete utf-8 byte sequence from index 2";
    const std::string value_fault = "invalid UTF-8 text: incomplete utf-8 byte sequence from index 5";
    const Case cases[] = {
        {"operation before kind", {0, 0, 0, "o\xff", bad_kind, "k", {}}, PackageError::Kind::Utf8, operation_fault},
        {"kind before kernel", {0, 0, 0, "op", bad_kind, "kern\xff", {}}, PackageError::Kind::SchemaEnum, kind_fault},
        {"kernel before metadata", {0, 0, 0, "op", ProfileStepKind::Compute, "kern\xff", name_only},
         PackageError::Kind::Utf8, kernel_fault},
        {"name before its value", {0, 0, 0, "op", ProfileStepKind::Compute, "k", name_and_value},
         PackageError::Kind::Utf8, name_fault},
        {"value before the next name", {0, 0, 0, "op", ProfileStepKind::Compute, "k", value_then_name},
         PackageError::Kind::Utf8, value_fault},
        {"the last text of the file", {0, 0, 0, "op", ProfileStepKind::Compute, "k", last_value},
         PackageError::Kind::Utf8, value_fault},
    };
    // A sound step like the faulty ones, with as many metadata entries.
    const ProfileMetadata sound_metadata[] = {{"n", "1"}, {"n", "2"}};
    // It has the same texts and metadata count as the faulty steps, so the fault is all that
    // differs at the faulty step's place.
    const ProfileStep sound{0, 0, 0, "op", ProfileStepKind::Compute, "k", sound_metadata};
    for (const auto& c : cases) {
        // The faulty step as the first of the file, and as the last, in the
        // place of a sound step on the previous tile.
        for (const bool after_sound_tile : {false, true}) {
            ProfileReport report;
            if (after_sound_tile) {
                // The first tile has two sound samples. The second tile repeats the first sound
                // one, then puts the faulty step where a sound step stood on the previous tile.
                report.tiles.emplace_back().samples = {{sound, 0, 1}, {sound, 1, 2}};
                report.tiles.emplace_back().samples = {{sound, 0, 1}, {c.step, 1, 2}};
            } else {
                report.tiles.emplace_back().samples = {{c.step, 0, 1}};
            }
            auto read = read_profile(encode_profile(report));
            ASSERT_FALSE(read.ok()) << c.what << " " << after_sound_tile;
            EXPECT_EQ(read.error().kind(), c.kind) << c.what << " " << after_sound_tile;
            EXPECT_EQ(read.error().display(), c.display) << c.what << " " << after_sound_tile;
        }
    }
}

TEST(ProfileReader, ReadsFromAnOpenFile) {
    varnel::testing::TempDir dir;
    const auto bytes = encode_profile(rich_profile());
    varnel::testing::write_file(dir / "profile.capnp", bytes);
    auto file = io::InputFile::open(dir / "profile.capnp");
    ASSERT_TRUE(file.ok());
    // `take()` hands the opened file to the file overload of `read`, which must give the same
    // report as reading the bytes.
    auto read = ProfileReport::read(file.take());
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(read.value(), rich_profile());
}

}  // namespace
}  // namespace ipu::package
