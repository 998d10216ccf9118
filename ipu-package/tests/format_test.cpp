/*
 * Tests the package format end to end: Applications are encoded and read back, and the encoded
 * Cap'n Proto message is inspected or edited so the reader meets every shape of valid and damaged
 * input. The fixtures encode, read_bytes and edited are used throughout; edited rewrites an
 * encoded package through a schema Builder and re-serialises it. Tests check which codec each blob
 * gets, where every schema field sits in the wire layout, and how default values and short structs
 * read. They also cover reading from pipes and endless streams, the log events of a write and a
 * read, the error kind and text for each kind of damage, and the memory taken by forged sizes.
 */
#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/schema.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "ipu/package/application.hpp"
#include "ipu/package/message.hpp"
#include "ipu/package/schema/application.capnp.h"
#include "package_fixtures.hpp"
#include "varnel/testing/support.hpp"

namespace ipu::package {
namespace {

using fixtures::bytes_of;
using fixtures::data_of;
using fixtures::edited;
using fixtures::joined;
using fixtures::zstd_frame;
using fixtures::encode;
using fixtures::read_bytes;
using fixtures::repeated;

// Encodes the application and reads it back, then requires the result to equal the input. The
// ASSERT here returns only from this helper, so the calling test goes on after a failed read.
void expect_round_trip(const Application& application) {
    auto result = read_bytes(encode(application));
    ASSERT_TRUE(result.ok()) << result.error().display();
    const Application& back = result.value();
    EXPECT_EQ(back, application);
    // Blob indices and the build digest are compared on their own as well as through ==, so each
    // has its own failure message.
    EXPECT_EQ(back.blob_indices, application.blob_indices);
    EXPECT_EQ(back.build_digest(), application.build_digest());
}

// Covers the minimal and rich fixtures plus a package whose blobs include 70000 bytes of noise and
// 100000 repeated bytes, large enough to span several compression blocks.
TEST(PackageFormat, RoundTripKeepsEveryField) {
    expect_round_trip(fixtures::minimal_application());
    expect_round_trip(fixtures::rich_application());
    Application noisy = fixtures::minimal_application(fixtures::noise(70000, 3));
    noisy.add_blob(fixtures::repeated(100000, 0xab));
    expect_round_trip(noisy);
}

// Reads the encoded message directly rather than through Application, to see the codec, stored
// length and recorded size that the writer picked for each of the rich fixture's three blobs.
TEST(PackageFormat, BlobCodecIsChosenPerBlob) {
    const Application application = fixtures::rich_application();
    const Bytes package = encode(application);
    auto input = MessageInput::read(std::span(package)).take();
    auto blobs = input.root<schema::Application>().getBlobs();
    ASSERT_EQ(blobs.size(), 3u);
    // Empty: a frame of nothing is longer than nothing.
    EXPECT_EQ(blobs[0].getCodec(), schema::BlobCodec::RAW);
    EXPECT_EQ(blobs[0].getData().size(), 0u);
    // The 4096-byte blob compresses, so it is stored as a zstd frame shorter than its content and
    // its recorded uncompressed size is 4096.
    EXPECT_EQ(blobs[1].getCodec(), schema::BlobCodec::ZSTD);
    EXPECT_EQ(blobs[1].getUncompressedSize(), 4096u);
    EXPECT_LT(blobs[1].getData().size(), 4096u);
    // The 3000-byte blob is stored raw, at its full length.
    EXPECT_EQ(blobs[2].getCodec(), schema::BlobCodec::RAW);
    EXPECT_EQ(blobs[2].getData().size(), 3000u);
    // Each stored sha256 must match the digest held in memory for the same blob index, byte for
    // byte over 32 bytes.
    for (unsigned i = 0; i < blobs.size(); ++i) {
        EXPECT_EQ(0, std::memcmp(blobs[i].getSha256().begin(), application.blobs[i].digest.data(), 32));
    }
    // The build digest is written into the message as exactly 32 bytes equal to
    // Application::build_digest().
    auto stored = input.root<schema::Application>().getBuildDigest();
    const Digest digest = application.build_digest();
    ASSERT_EQ(stored.size(), 32u);
    EXPECT_EQ(0, std::memcmp(stored.begin(), digest.data(), 32));
}

// Words drawn by a fixed generator: text whose frame length differs from
// one compression level to the next, so that the length pins the level.
Bytes word_text() {
    // The shift by 29 below takes the top three bits of the state, an index from 0 to 7, so there
    // must be exactly eight words.
    constexpr std::array<std::string_view, 8> words{"alpha", "beta", "gamma", "delta",
                                                    "tile",  "exchange", "sync", "phase"};
    std::string text;
    // A fixed seed makes the text, and so its frame lengths, the same on every run.
    std::uint32_t state = 7;
    for (int i = 0; i < 2000; ++i) {
        state = state * 1664525u + 1013904223u;
        text += words[state >> 29];
        text += ' ';
    }
    return bytes_of(text);
}

// Compresses content at the given level into a buffer of ZSTD_compressBound size, which is always
// large enough, and returns what ZSTD_compress returns as the frame length.
std::size_t frame_length(const Bytes& content, int level) {
    Bytes frame(ZSTD_compressBound(content.size()));
    return ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), level);
}

// Blobs are compressed at level 3, and the frame is kept only when it is
// shorter than the blob: a frame as long as its blob is stored raw.
TEST(PackageFormat, BlobFramesAreLevelThreeAndOnlyWhenShorter) {
    // The level-3 frame length of word_text(), asserted just below before any case relies on it.
    constexpr std::size_t kWordsAtLevelThree = 1861;
    const Bytes words = word_text();
    // What makes the rows below mean what they say.
    ASSERT_EQ(frame_length(words, 3), kWordsAtLevelThree);
    // If level 1 also gave 1861 bytes, a stored length of 1861 could not tell the two levels
    // apart.
    ASSERT_NE(frame_length(words, 1), kWordsAtLevelThree);
    // 17 repeated bytes compress to exactly 17 at level 3, so the cases of 16, 17 and 18 bytes
    // fall on either side of the frame-versus-raw rule.
    ASSERT_EQ(frame_length(repeated(17, 'a'), 3), 17u);

    struct Case {
        const char* name;
        Bytes blob;
        schema::BlobCodec codec;
        std::size_t stored;
    };
    // With 16 bytes the frame is longer and with 17 it is equal, so both stay raw. With 18 the
    // 17-byte frame is one byte shorter, so ZSTD is kept and 17 bytes are stored.
    const std::vector<Case> cases{
        {"words at level 3", words, schema::BlobCodec::ZSTD, kWordsAtLevelThree},
        {"a frame longer than its blob", repeated(16, 'a'), schema::BlobCodec::RAW, 16},
        {"a frame as long as its blob", repeated(17, 'a'), schema::BlobCodec::RAW, 17},
        {"a frame one byte shorter", repeated(18, 'a'), schema::BlobCodec::ZSTD, 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Application application = fixtures::minimal_application(c.blob);
        const Bytes package = encode(application);
        auto input = MessageInput::read(std::span(package)).take();
        const auto blob = input.root<schema::Application>().getBlobs()[0];
        EXPECT_EQ(blob.getCodec(), c.codec);
        EXPECT_EQ(blob.getData().size(), c.stored);
        // A raw blob must be stored byte for byte. The lambda compares std::byte with kj::byte,
        // since the two byte types differ.
        if (c.codec == schema::BlobCodec::RAW) {
            EXPECT_TRUE(std::equal(c.blob.begin(), c.blob.end(), blob.getData().begin(), blob.getData().end(),
                                   [](std::byte a, kj::byte b) { return std::to_integer<kj::byte>(a) == b; }));
        }
        // Each case must also survive a full round trip, whatever codec it got.
        expect_round_trip(application);
    }
}

// Where each field lands, as the schema compiler laid it out.
std::string position(const capnp::StructSchema::Field& field) {
    // Describes a field's place as its pointer index, or as the inclusive byte range in the data
    // section it occupies.
    auto proto = field.getProto();
    auto slot = proto.getSlot();
    const auto type = field.getType();
    // Data, text, list and struct fields are pointers, and their slot offset is an index in the
    // pointer section.
    if (type.isData() || type.isText() || type.isList() || type.isStruct()) {
        return "pointer " + std::to_string(slot.getOffset());
    }
    unsigned width = 0;
    switch (type.which()) {
        case capnp::schema::Type::UINT32: width = 4; break;
        case capnp::schema::Type::UINT64: width = 8; break;
        case capnp::schema::Type::ENUM: width = 2; break;
        default: ADD_FAILURE() << "unexpected type of " << proto.getName().cStr();
    }
    // Data slot offsets count in units of the field's own width. For example, a uint64 at offset 2
    // spans bytes 16 to 23 and a uint32 at offset 3 spans bytes 12 to 15.
    const unsigned first = slot.getOffset() * width;
    return "data " + std::to_string(first) + "-" + std::to_string(first + width - 1);
}

// Pins the wire layout of every schema struct. Moving, retyping or renumbering any field, or
// adding one, changes a position, an ordinal or a count here and fails the test.
TEST(PackageFormat, FieldsLandAtTheirFixedPositions) {
    const std::map<std::string, capnp::StructSchema> structures = {
        {"Application", capnp::Schema::from<schema::Application>()},
        {"Blob", capnp::Schema::from<schema::Blob>()},
        {"Segment", capnp::Schema::from<schema::Segment>()},
        {"TileImage", capnp::Schema::from<schema::TileImage>()},
        {"RegionSlice", capnp::Schema::from<schema::RegionSlice>()},
        {"Binding", capnp::Schema::from<schema::Binding>()},
        {"HostPage", capnp::Schema::from<schema::HostPage>()},
        {"HostSlice", capnp::Schema::from<schema::HostSlice>()},
        {"HostCall", capnp::Schema::from<schema::HostCall>()},
        {"HostExchange", capnp::Schema::from<schema::HostExchange>()},
        {"EntryPoint", capnp::Schema::from<schema::EntryPoint>()},
        {"DeviceConfigWrite", capnp::Schema::from<schema::DeviceConfigWrite>()},
    };
    // structure, data words, pointers, then each field in ordinal order.
    const std::vector<std::tuple<std::string, unsigned, unsigned, std::vector<std::pair<std::string, std::string>>>>
        layout = {
            {"Application", 2, 11,
             {{"schemaVersion", "data 0-3"}, {"compilerVersion", "pointer 0"}, {"target", "pointer 1"},
              {"tileMemoryBase", "data 4-7"}, {"tileMemorySize", "data 8-11"}, {"blobs", "pointer 2"},
              {"tiles", "pointer 3"}, {"inputs", "pointer 4"}, {"outputs", "pointer 5"}, {"weights", "pointer 6"},
              {"hostExchange", "pointer 7"}, {"entryPoints", "pointer 8"}, {"buildDigest", "pointer 9"},
              {"deviceConfigWrites", "pointer 10"}}},
            {"Blob", 2, 2,
             {{"sha256", "pointer 0"}, {"uncompressedSize", "data 0-7"}, {"codec", "data 8-9"}, {"data", "pointer 1"}}},
            {"Segment", 4, 0,
             {{"address", "data 0-3"}, {"memorySize", "data 4-7"}, {"blobIndex", "data 8-11"},
              {"blobOffset", "data 16-23"}, {"fileSize", "data 12-15"}, {"flags", "data 24-27"}}},
            {"TileImage", 2, 1,
             {{"physicalTile", "data 0-3"}, {"entryPoint", "data 4-7"}, {"segments", "pointer 0"},
              {"commandAddress", "data 8-11"}, {"diagnosticAddress", "data 12-15"}}},
            {"RegionSlice", 3, 0,
             {{"tile", "data 0-3"}, {"tileAddress", "data 4-7"}, {"fileOffset", "data 8-15"}, {"size", "data 16-23"}}},
            {"Binding", 0, 4,
             {{"name", "pointer 0"}, {"dtype", "pointer 1"}, {"shape", "pointer 2"}, {"slices", "pointer 3"}}},
            {"HostPage", 2, 0, {{"index", "data 0-3"}, {"size", "data 8-15"}}},
            {"HostSlice", 4, 0,
             {{"page", "data 0-3"}, {"pageOffset", "data 8-15"}, {"fileOffset", "data 16-23"}, {"size", "data 24-31"}}},
            {"HostCall", 2, 3,
             {{"name", "pointer 0"}, {"command", "data 0-3"}, {"phases", "data 4-7"}, {"inputs", "pointer 1"},
              {"outputs", "pointer 2"}, {"invocations", "data 8-11"}}},
            {"HostExchange", 2, 3,
             {{"startupMark", "data 0-3"}, {"commandPage", "data 4-7"}, {"commandOffset", "data 8-15"},
              {"pages", "pointer 0"}, {"attachOrder", "pointer 1"}, {"calls", "pointer 2"}}},
            {"EntryPoint", 1, 1, {{"name", "pointer 0"}, {"command", "data 0-3"}, {"externalSyncs", "data 4-7"}}},
            {"DeviceConfigWrite", 1, 0, {{"offset", "data 0-3"}, {"value", "data 4-7"}}},
        };
    // Each structure in the map must have a layout row, so no struct can escape the check.
    ASSERT_EQ(layout.size(), structures.size());
    for (const auto& [name, data_words, pointers, fields] : layout) {
        SCOPED_TRACE(name);
        const auto schema = structures.at(name);
        EXPECT_EQ(schema.getProto().getStruct().getDataWordCount(), data_words);
        EXPECT_EQ(schema.getProto().getStruct().getPointerCount(), pointers);
        ASSERT_EQ(schema.getFields().size(), fields.size());
        // A field's position in its row must equal its explicit ordinal, so each row also fixes
        // the ordinal order.
        for (unsigned ordinal = 0; ordinal < fields.size(); ++ordinal) {
            const auto field = schema.getFieldByName(fields[ordinal].first);
            EXPECT_EQ(field.getProto().getOrdinal().getExplicit(), ordinal) << fields[ordinal].first;
            EXPECT_EQ(position(field), fields[ordinal].second) << fields[ordinal].first;
        }
    }
    // The BlobCodec enumerants must be raw then zstd, since stored codecs are their numeric
    // values.
    const auto codec = capnp::Schema::from<schema::BlobCodec>().getEnumerants();
    ASSERT_EQ(codec.size(), 2u);
    EXPECT_EQ(std::string(codec[0].getProto().getName().cStr()), "raw");
    EXPECT_EQ(std::string(codec[1].getProto().getName().cStr()), "zstd");
}

// Cap'n Proto stores a data field XORed with its default. HostCall's invocations, at data bytes
// 8-11, defaults to 1, so a value of 1 is stored as 0 and a value of 3 as 3 XOR 1, which is 2.
TEST(PackageFormat, InvocationsAreStoredAgainstTheirDefaultOfOne) {
    const Bytes package = encode(fixtures::rich_application());
    auto input = MessageInput::read(std::span(package)).take();
    auto calls = input.root<schema::Application>().getHostExchange().getCalls();
    // Reads the 32-bit invocations field straight from the call's data section, bypassing the
    // default that the accessor would apply.
    auto raw_invocations = [&](unsigned call) {
        auto section = capnp::toAny(calls[call]).getDataSection();
        std::uint32_t value;
        std::memcpy(&value, section.begin() + 8, 4);
        return value;
    };
    EXPECT_EQ(raw_invocations(0), 0u);      // 1 stored as zero bits
    EXPECT_EQ(raw_invocations(1), 3u ^ 1u);  // 3 stored as 2
    // Bytes that no field occupies stay zero.
    auto section = capnp::toAny(calls[1]).getDataSection();
    // HostCall has two data words, which is 16 bytes. Bytes 12-15 belong to no field and must be
    // written as zero.
    EXPECT_EQ(section.size(), 16u);
    EXPECT_EQ(section[12] | section[13] | section[14] | section[15], 0);
}

// Checks that struct sections shorter than the schema, and pointers left null, read as their
// schema defaults.
TEST(PackageFormat, ShortHostCallReadsOneInvocationAndMissingExchangeReadsEmpty) {
    Application application = fixtures::minimal_application();
    application.host_exchange.pages = {HostPage{0, 16}};
    application.host_exchange.calls = {HostCall{.name = "graph", .command = 5, .phases = 6}};
    const Bytes short_call = edited(encode(application), [](schema::Application::Builder root) {
        // A call of one data word: command and phases only.
        auto calls = capnp::toAny(root.getHostExchange()).getPointerSection()[2].initAsListOfAnyStruct(1, 1, 1);
        // Command goes in bytes 0-3 and phases in bytes 4-7, matching the HostCall layout pinned
        // above.
        calls[0].getDataSection()[0] = 5;
        calls[0].getDataSection()[4] = 6;
        calls[0].getPointerSection()[0].setAs<capnp::Text>("graph");
    });
    auto read = read_bytes(short_call);
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(read->host_exchange, application.host_exchange);
    // The missing invocations field reads as its default of 1, and the missing pointers read as
    // empty lists, so the result equals an application whose call was built with defaults.
    EXPECT_EQ(read->host_exchange.calls[0].invocations, 1u);

    const Application plain = fixtures::minimal_application();
    const Bytes without_exchange =
        edited(encode(plain), [](schema::Application::Builder root) { root.disownHostExchange(); });
    auto without = read_bytes(without_exchange);
    ASSERT_TRUE(without.ok()) << without.error().display();
    EXPECT_EQ(without->host_exchange, HostExchange{});
}

// The segment table fixes where the message ends, so the reader must stop there and ignore
// appended bytes instead of failing on them.
TEST(PackageFormat, BytesAfterTheMessageAreIgnored) {
    const Application application = fixtures::rich_application();
    Bytes package = encode(application);
    const Bytes tail = bytes_of("trailing bytes that are not a message");
    package.insert(package.end(), tail.begin(), tail.end());
    auto read = read_bytes(package);
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(read.value(), application);
}

TEST(PackageFormat, ReadsFromAPipe) {
    const Application application = fixtures::rich_application();
    const Bytes package = encode(application);
    // A pipe cannot be seeked or mapped, so this checks reading from a stream delivered in parts.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Writes on another thread, since the package may exceed the pipe buffer and a blocked write
    // would deadlock a single thread. The write end is closed once all bytes are sent or a write
    // fails.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < package.size()) {
            ssize_t written = ::write(fds[1], package.data() + done, package.size() - done);
            if (written <= 0) break;
            done += static_cast<std::size_t>(written);
        }
        ::close(fds[1]);
    });
    auto read = Application::read(io::InputFile(fds[0]));
    // Joined after the read, so the writer can finish supplying bytes while the reader consumes
    // them.
    writer.join();
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(read.value(), application);
}

// /dev/zero never ends, so this test only finishes if the reader stops after the message that its
// segment table describes.
TEST(PackageFormat, EndlessStreamIsReadOnlyUpToItsMessage) {
    // Zeros frame a message of one empty segment, which has no root.
    auto read = Application::read(io::InputFile::open("/dev/zero").take());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind(), PackageError::Kind::Capnp);
}

// Checks that the written file is an ordinary Cap'n Proto message. It feeds the file to the capnp
// tool's decode command with the package schema and looks for known field values in the text
// output.
TEST(PackageFormat, WrittenPackageDecodesWithTheCapnpTool) {
    varnel::testing::TempDir folder;
    const auto path = folder / "app.ipupkg";
    auto file = io::OutputFile::create(path);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(fixtures::rich_application().write(file.take()).ok());
    const auto schema = std::filesystem::path(VARNEL_SOURCE_DIR) / "ipu-package/schema/application.capnp";
    varnel::testing::RunOptions options;
    options.input = varnel::testing::read_file(path);
    const auto result =
        varnel::testing::run_program("/usr/bin/capnp", {"decode", schema.string(), "Application"}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("schemaVersion = 2"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("target = \"ipu21\""), std::string::npos);
    EXPECT_NE(result.out.find("name = \"graph\""), std::string::npos);
    // Invocations appears as 3 in the decoded text even though it is stored as 2, because the tool
    // applies the same XOR with the default.
    EXPECT_NE(result.out.find("invocations = 3"), std::string::npos);
    EXPECT_NE(result.out.find("codec = zstd"), std::string::npos);
}

// A duplicate physical tile makes the application invalid. The write must fail before touching the
// existing file and must log nothing.
TEST(PackageFormat, InvalidApplicationIsNeitherWrittenNorLogged) {
    varnel::testing::TempDir folder;
    const auto path = folder / "app.ipupkg";
    varnel::testing::write_file(path, "old contents");
    Application application = fixtures::minimal_application();
    application.tiles.push_back(application.tiles.front());
    auto file = io::OutputFile::create(path);
    ASSERT_TRUE(file.ok());
    varnel::testing::LogCapture log;
    auto written = application.write(file.take());
    EXPECT_EQ(log.text(), "");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().display(), "invalid package: duplicate physical tile 0");
    // The old contents survive, and the folder still holds only that one file, so no temporary or
    // partial output is left behind.
    EXPECT_EQ(varnel::testing::read_file(path), "old contents");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

TEST(PackageFormat, ReaderAndWriterEvents) {
    // Uses a single blob of 64 zero bytes, so the writer compresses it and emits one blob event.
    const Application application = fixtures::minimal_application(fixtures::repeated(64, 0));
    varnel::testing::TempDir folder;
    auto file = io::OutputFile::create(folder / "app.ipupkg");
    ASSERT_TRUE(file.ok());
    {
        // Captures log records at trace level as lines of JSON, each with a level and a fields
        // object, which are parsed below.
        varnel::testing::LogCapture log("trace", true);
        ASSERT_TRUE(application.write(file.take()).ok());
        auto input = io::InputFile::open(folder / "app.ipupkg");
        ASSERT_TRUE(input.ok());
        ASSERT_TRUE(Application::read(input.take()).ok());
        std::vector<std::string> events;
        std::istringstream lines(log.text());
        for (std::string line; std::getline(lines, line);) {
            auto record = nlohmann::ordered_json::parse(line);
            auto fields = record.at("fields");
            // 64 zero bytes compress to fewer than 64. The exact count is replaced by "N" so the
            // expected lines do not depend on the zstd version.
            if (fields.contains("compressed_bytes")) {
                // The codec's exact output length is its own business.
                EXPECT_LT(fields["compressed_bytes"].get<int>(), 64);
                fields["compressed_bytes"] = "N";
            }
            events.push_back(record.at("level").get<std::string>() + " " + fields.dump());
        }
        // Writing logs a start event, one debug event per encoded blob and a done event with the
        // hex build digest. Reading logs a start event and a done event with counts and the
        // compiler version.
        const std::vector<std::string> expected = {
            R"(INFO {"message":"writing application package","tiles":1,"blobs":1})",
            R"(DEBUG {"message":"encoded package blob","blob":0,"raw_bytes":64,"compressed_bytes":"N"})",
            R"(INFO {"message":"application package written","digest":")" + hex_digest(application.build_digest()) +
                R"("})",
            R"(INFO {"message":"reading application package"})",
            R"(INFO {"message":"application package read","tiles":1,"blobs":1,"compiler":"0.1.0"})",
        };
        EXPECT_EQ(events, expected);
    }
}

// One way of damaging a package, with the error kind and text expected from reading it.
struct Damage {
    std::string name;
    std::function<Bytes(const Bytes&)> damage;
    PackageError::Kind kind;
    std::string message;  // empty: only the kind is checked
};

// Keeps the first length bytes. The length must not exceed the package size.
Bytes truncated(const Bytes& package, std::size_t length) { return Bytes(package.begin(), package.begin() + length); }

// Overwrites four bytes at the given offset in host byte order. In the Cap'n Proto stream header,
// offset 0 holds the segment count minus one and offset 4 holds the first segment's size in words.
Bytes with_u32(Bytes package, std::size_t offset, std::uint32_t value) {
    std::memcpy(package.data() + offset, &value, 4);
    return package;
}

using Root = schema::Application::Builder;
using Kind = PackageError::Kind;

// Turns a change made through the root Builder into a Damage function. The change is captured by
// value, so the returned function stays usable after this call returns.
std::function<Bytes(const Bytes&)> edit(std::function<void(Root)> change) {
    return [change](const Bytes& package) { return edited(package, change); };
}

// A frame whose header claims `content_size` bytes while its `blocks` RLE
// blocks hold four bytes each.
Bytes forged_frame(std::uint64_t content_size, std::size_t blocks) {
    // The content size is written as eight little-endian bytes after the frame's opening bytes.
    Bytes frame = {std::byte{0x28}, std::byte{0xb5}, std::byte{0x2f}, std::byte{0xfd}, std::byte{0xe0}};
    for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::byte>(content_size >> (8 * i)));
    for (std::size_t i = 0; i < blocks; ++i) {
        // A block header is 24 bits: the block size sits above bit 3, the block type in bits 1-2
        // and the last-block flag in bit 0. So a block here gets 0x22, and the last block gets
        // 0x23.
        const std::uint32_t header = (4u << 3) | (1u << 1) | (i + 1 == blocks ? 1u : 0u);
        for (int j = 0; j < 3; ++j) frame.push_back(static_cast<std::byte>(header >> (8 * j)));
        // The single byte that each RLE block repeats. Each block takes four bytes of the frame,
        // so 8000 blocks make a frame of 13 + 32000 bytes.
        frame.push_back(std::byte{0});
    }
    return frame;
}

// How many MiB reading `package` adds to the peak resident memory of a
// process that does nothing else, one started afresh: a reader that does take
// the memory takes only that process down, and a forked copy of this one
// could not use the worker threads the package library started here.
long read_peak_mib(const Bytes& package) {
    // Writes the package to a file and has the fixtures' probe program read it in a separate
    // process, which reports its exit status and peak resident size in KiB.
    varnel::testing::TempDir folder;
    const auto path = folder / "package.ipupkg";
    varnel::testing::write_file(path, package);
    const auto read = fixtures::probe({"read", path.string()});
    EXPECT_EQ(read.status, 0);
    // An unknown peak, reported as a negative value, becomes 255 MiB, so any bound checked below
    // fails instead of passing silently.
    return read.peak_kib < 0 ? 255 : read.peak_kib / 1024;
}

TEST(PackageFormat, DamagedFilesGiveTheirErrors) {
    // Every case starts from a fresh copy of the same valid encoding and must fail with the listed
    // kind. The listed text is checked only where it is given.
    const Bytes package = encode(fixtures::rich_application());
    // A string, so that a NUL follows the bytes as the message layer wants.
    const std::string bad_text = "ip\xffu1";
    // Built from a string, so the message layer finds a NUL after the bytes. The byte at index 2
    // is not valid UTF-8, as the expected messages report.
    const capnp::Text::Reader bad_utf8(bad_text.data(), bad_text.size());
    const std::vector<Damage> cases = {
        {"empty file", [](const Bytes&) { return Bytes{}; }, Kind::Capnp, ""},
        {"three bytes", [](const Bytes& p) { return truncated(p, 3); }, Kind::Capnp, ""},
        {"segment table only", [](const Bytes& p) { return truncated(p, 8); }, Kind::Capnp, ""},
        {"half the message", [](const Bytes& p) { return truncated(p, p.size() / 2); }, Kind::Capnp, ""},
        {"one word short", [](const Bytes& p) { return truncated(p, p.size() - 8); }, Kind::Capnp, ""},
        {"huge segment size", [](const Bytes& p) { return with_u32(p, 4, 0xfffffff0); }, Kind::Capnp,
         "Cap'n Proto error: Message ends prematurely in first segment."},
        {"huge segment count", [](const Bytes& p) { return with_u32(p, 0, 0xfffffffe); }, Kind::Capnp,
         "Cap'n Proto error: Message has too many segments."},
        {"segment count wraps", [](const Bytes& p) { return with_u32(p, 0, 0xffffffff); }, Kind::Capnp, ""},
        // 2^28 entry points of no size fit in one word of the file; reading
        // them must not reserve memory for all of them.
        {"zero-sized elements claim a huge list", edit([](Root r) {
             // Pointer 8 is entryPoints. Its elements have no data and no pointers, so 2^28 of
             // them fit in one list word, and the traversal limit must stop the read.
             capnp::toAny(r).getPointerSection()[8].initAsListOfAnyStruct(0, 0, 1u << 28);
         }),
         Kind::Capnp, "Cap'n Proto error: Exceeded message traversal limit.  See capnp::ReaderOptions."},
        {"unknown codec before a wrong digest", edit([](Root r) {
             // Value 2 is beyond raw and zstd. It is checked before the digest, which is also
             // wrong, so the enum error is reported.
             r.getBlobs()[1].setCodec(static_cast<schema::BlobCodec>(2));
             r.getBlobs()[1].setSha256(data_of(bytes_of("wrong")));
         }),
         Kind::SchemaEnum,
         "unknown schema enum value: Enum value or union discriminant 2 was not present in the schema."},
        {"zstd size too small", edit([](Root r) { r.getBlobs()[1].setUncompressedSize(4095); }), Kind::Io,
         "I/O error: Destination buffer is too small"},
        {"zstd frame header claims a terabyte", edit([](Root r) {
             // Magic, single-segment descriptor with an 8-byte content size
             // of 2^40, then one last RLE block of four bytes.
             const Bytes frame = {std::byte{0x28}, std::byte{0xb5}, std::byte{0x2f}, std::byte{0xfd},
                                  std::byte{0xe0}, std::byte{0},    std::byte{0},    std::byte{0},
                                  std::byte{0},    std::byte{0},    std::byte{1},    std::byte{0},
                                  std::byte{0},    std::byte{0x23}, std::byte{0},    std::byte{0},
                                  std::byte{0}};
             // The recorded size matches the frame's claim, and the error still comes from the
             // frame holding far less than it claims.
             r.getBlobs()[1].setUncompressedSize(std::uint64_t{1} << 40);
             r.getBlobs()[1].setData(data_of(frame));
         }),
         Kind::Io, "I/O error: Data corruption detected"},
        {"zstd frame without its size decodes past the recorded size", edit([](Root r) {
             // Without a size in the frame, only the recorded 4095 bounds decoding, and 4096 bytes
             // do not fit.
             r.getBlobs()[1].setUncompressedSize(4095);
             r.getBlobs()[1].setData(data_of(zstd_frame(fixtures::repeated(4096, 0), false)));
         }),
         Kind::Io, "I/O error: Destination buffer is too small"},
        {"zstd frame without its size cut short", edit([](Root r) {
             Bytes frame = zstd_frame(fixtures::repeated(4096, 0), false, true);
             // Dropping the last byte leaves a frame with a checksum that ends early, which must
             // fail as an I/O error.
             frame.resize(frame.size() - 1);
             r.getBlobs()[1].setData(data_of(frame));
         }),
         Kind::Io, ""},
        {"corrupt zstd frame", edit([](Root r) { r.getBlobs()[1].setData(data_of(bytes_of("not a zstd frame"))); }),
         Kind::Io, ""},
        {"blob digest of the wrong kind", edit([](Root r) {
             // Pointer 0 of a Blob is sha256. A list of structs where bytes are expected fails in
             // Cap'n Proto.
             capnp::toAny(r.getBlobs()[1]).getPointerSection()[0].initAsListOfAnyStruct(1, 0, 1);
         }),
         Kind::Capnp, "Cap'n Proto error: Message contains list pointer of non-bytes where data was expected."},
        // The digest is read after the bytes are decoded.
        {"blob digest of the wrong kind and a frame that does not decode", edit([](Root r) {
             // The same wrong digest, but now the frame cannot decode. The decode error wins
             // because the digest is read after the bytes are decoded.
             capnp::toAny(r.getBlobs()[1]).getPointerSection()[0].initAsListOfAnyStruct(1, 0, 1);
             r.getBlobs()[1].setData(data_of(bytes_of("not a zstd frame")));
         }),
         Kind::Io, "I/O error: Unknown frame descriptor"},
        {"31-byte blob digest", edit([](Root r) {
             // A digest of 31 true bytes still counts as a mismatch, not as a shorter digest to
             // compare.
             auto digest = r.getBlobs()[2].getSha256();
             Bytes shorter(reinterpret_cast<const std::byte*>(digest.begin()),
                           reinterpret_cast<const std::byte*>(digest.begin()) + 31);
             r.getBlobs()[2].setSha256(data_of(shorter));
         }),
         Kind::Invalid, "invalid package: blob digest mismatch"},
        {"wrong blob digest before a structural fault", edit([](Root r) {
             // Flipping one data bit breaks blob 2's digest, and a duplicate tile is added as
             // well. The digest error is expected, so blobs are checked before structure.
             r.getBlobs()[2].getData()[0] ^= 1;
             r.getTiles()[1].setPhysicalTile(4);
         }),
         Kind::Invalid, "invalid package: blob digest mismatch"},
        {"duplicate blob", edit([](Root r) {
             // Two empty raw blobs whose digests are both that of empty input must be rejected as
             // a duplicate digest.
             auto blobs = r.initBlobs(2);
             blobs[0].setCodec(schema::BlobCodec::RAW);
             blobs[1].setCodec(schema::BlobCodec::RAW);
             const Digest empty = sha256(std::span<const std::byte>());
             blobs[0].setSha256(capnp::Data::Reader(empty.data(), 32));
             blobs[1].setSha256(capnp::Data::Reader(empty.data(), 32));
         }),
         Kind::Invalid, "invalid package: duplicate package blob digest"},
        {"schema version 1", edit([](Root r) { r.setSchemaVersion(1); }), Kind::Invalid,
         "invalid package: incompatible package header"},
        {"target ipu22", edit([](Root r) { r.setTarget("ipu22"); }), Kind::Invalid,
         "invalid package: incompatible package header"},
        {"target ipu2", edit([](Root r) { r.setTarget("ipu2"); }), Kind::Invalid,
         "invalid package: incompatible package header"},
        {"tile memory base", edit([](Root r) { r.setTileMemoryBase(0x4c010); }), Kind::Invalid,
         "invalid package: incompatible package header"},
        {"tile memory size", edit([](Root r) { r.setTileMemorySize(0x9c004); }), Kind::Invalid,
         "invalid package: incompatible package header"},
        {"target without its terminating NUL", [](const Bytes& p) {
             // Finds the target text with its terminating NUL in the raw bytes and overwrites the
             // NUL. If the text were not found the package would be unchanged and the case would
             // fail.
             Bytes damaged = p;
             const Bytes text = bytes_of(std::string_view("ipu21\0", 6));
             auto at = std::search(damaged.begin(), damaged.end(), text.begin(), text.end());
             if (at != damaged.end()) at[5] = std::byte{'x'};
             return damaged;
         },
         Kind::Capnp, "Cap'n Proto error: Message contains text that is not NUL-terminated."},
        {"target not UTF-8", edit([&](Root r) { r.setTarget(bad_utf8); }), Kind::Utf8,
         "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 2"},
        {"target is a list of structures", edit([](Root r) {
             // Pointer 1 is target, here replaced by a list of structs.
             capnp::toAny(r).getPointerSection()[1].initAsListOfAnyStruct(1, 0, 1);
         }),
         Kind::Capnp, "Cap'n Proto error: Message contains list pointer of non-bytes where text was expected."},
        {"compiler version not UTF-8", edit([&](Root r) { r.setCompilerVersion(bad_utf8); }), Kind::Utf8, ""},
        {"binding name not UTF-8", edit([&](Root r) { r.getWeights()[0].setName(bad_utf8); }), Kind::Utf8, ""},
        {"binding dtype ends inside a sequence", edit([](Root r) { r.getInputs()[0].setDtype("int\xe2\x82"); }),
         Kind::Utf8, "invalid UTF-8 text: incomplete utf-8 byte sequence from index 3"},
        {"host call name not UTF-8", edit([&](Root r) { r.getHostExchange().getCalls()[1].setName(bad_utf8); }),
         Kind::Utf8, ""},
        {"entry point name not UTF-8", edit([&](Root r) { r.getEntryPoints()[0].setName(bad_utf8); }), Kind::Utf8,
         ""},
        {"structural fault", edit([](Root r) { r.getTiles()[1].setPhysicalTile(4); }), Kind::Invalid,
         "invalid package: duplicate physical tile 4"},
        {"segment names a missing blob", edit([](Root r) { r.getTiles()[0].getSegments()[0].setBlobIndex(3); }),
         Kind::Invalid, "invalid package: invalid segment on tile 4"},
        {"missing build digest", edit([](Root r) { r.disownBuildDigest(); }), Kind::Invalid,
         "invalid package: build digest mismatch"},
        {"31-byte build digest", edit([](Root r) {
             auto digest = r.getBuildDigest();
             Bytes shorter(reinterpret_cast<const std::byte*>(digest.begin()),
                           reinterpret_cast<const std::byte*>(digest.begin()) + 31);
             r.setBuildDigest(data_of(shorter));
         }),
         Kind::Invalid, "invalid package: build digest mismatch"},
        {"wrong build digest", edit([](Root r) { r.getBuildDigest()[31] ^= 0x80; }), Kind::Invalid,
         "invalid package: build digest mismatch"},
        {"changed content", edit([](Root r) { r.getEntryPoints()[1].setExternalSyncs(6); }), Kind::Invalid,
         "invalid package: build digest mismatch"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto result = read_bytes(test.damage(package));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), test.kind) << result.error().display();
        if (!test.message.empty()) {
            EXPECT_EQ(result.error().display(), test.message);
        }
    }
}

// Decoding must accept any valid zstd data, whether the frame carries its size or not, and must
// give exactly the original bytes.
TEST(PackageFormat, EveryShapeOfZstdDataDecodesToExactlyItsBytes) {
    // Longer than a block, with matches reaching back across blocks.
    Bytes content;
    const Bytes pattern = fixtures::noise(5000, 11);
    while (content.size() < 300000) content.insert(content.end(), pattern.begin(), pattern.end());
    const Bytes tail = fixtures::noise(777, 12);
    content.insert(content.end(), tail.begin(), tail.end());
    // The split at 150000 lets two frames each hold half of the content.
    const std::span<const std::byte> whole(content), front = whole.first(150000), back = whole.subspan(150000);
    const Bytes package = encode(fixtures::minimal_application(content));

    const std::vector<std::pair<std::string, Bytes>> shapes = {
        {"with its size", zstd_frame(whole, true)},
        {"without its size", zstd_frame(whole, false)},
        {"without its size, with a checksum", zstd_frame(whole, false, true)},
        {"two frames with their sizes", joined(zstd_frame(front, true), zstd_frame(back, true, true))},
        {"two frames, the second without its size", joined(zstd_frame(front, true), zstd_frame(back, false))},
        {"after a skippable frame",
         joined({std::byte{0x50}, std::byte{0x2a}, std::byte{0x4d}, std::byte{0x18}, std::byte{2}, std::byte{0},
                 std::byte{0}, std::byte{0}, std::byte{7}, std::byte{7}},
                zstd_frame(whole, true))},
    };
    for (const auto& [name, frames] : shapes) {
        // Each shape is read both with the exact recorded size and with the largest uint64, which
        // must count only as an upper bound.
        for (std::uint64_t recorded : {std::uint64_t{content.size()}, ~std::uint64_t{0}}) {
            SCOPED_TRACE(name + ", recorded size " + std::to_string(recorded));
            auto result = read_bytes(edited(package, [&](Root r) {
                r.getBlobs()[0].setData(data_of(frames));
                r.getBlobs()[0].setUncompressedSize(recorded);
            }));
            ASSERT_TRUE(result.ok()) << result.error().display();
            const Bytes& bytes = result->blobs[0].bytes;
            EXPECT_TRUE(bytes == content);
            // What is held is what was decoded, not the room decoding had.
            EXPECT_EQ(bytes.capacity(), bytes.size());
        }
    }
}

// Forged frame headers and huge recorded sizes must not make the reader reserve what they claim.
// This is measured in a separate process.
TEST(PackageFormat, ForgedSizesCostNoMemory) {
    const Bytes package = encode(fixtures::rich_application());
    // 32 KB of blocks, which could decode to 1.3 GB, really hold 32 KB; the
    // header claims 1 TiB, or 1 GiB, which the blocks could hold.
    for (const int claim : {40, 30}) {
        SCOPED_TRACE(claim);
        const Bytes forged = edited(package, [&](Root r) {
            // The largest recorded size leaves the frame's claim as the only stated size.
            r.getBlobs()[1].setUncompressedSize(~std::uint64_t{0});
            r.getBlobs()[1].setData(data_of(forged_frame(std::uint64_t{1} << claim, 8000)));
        });
        auto result = read_bytes(forged);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().display(), "I/O error: Data corruption detected");
        // Both claims differ from the 32000 bytes that the blocks really hold, so decoding must
        // fail, with a peak under 16 MiB.
        EXPECT_LT(read_peak_mib(forged), 16);
    }

    // 8000 blobs of four bytes, in frames that do not give their sizes.
    Application many = fixtures::minimal_application();
    // Each blob holds its own index, so all 8000 are distinct and no two share a digest.
    for (std::uint32_t i = 0; i < 8000; ++i) {
        Bytes bytes(4);
        std::memcpy(bytes.data(), &i, 4);
        many.add_blob(std::move(bytes));
    }
    const Bytes unsized = edited(encode(many), [](Root r) {
        // Starts at 1, leaving blob 0 as encoded. Every other blob is re-stored as a zstd frame
        // without its size and with the largest recorded size.
        for (std::uint32_t i = 1; i < r.getBlobs().size(); ++i) {
            auto blob = r.getBlobs()[i];
            auto data = blob.getData();
            blob.setCodec(schema::BlobCodec::ZSTD);
            blob.setUncompressedSize(~std::uint64_t{0});
            blob.setData(data_of(zstd_frame(std::as_bytes(std::span(data.begin(), data.size())), false)));
        }
    });
    auto result = read_bytes(unsized);
    ASSERT_TRUE(result.ok()) << result.error().display();
    // All blobs decode to their original four bytes, and 8000 unbounded sizes together stay under
    // 16 MiB.
    EXPECT_EQ(result->blobs, many.blobs);
    EXPECT_LT(read_peak_mib(unsized), 16);
}

// A recorded size is only a limit on decoding and never a size to allocate or report.
TEST(PackageFormat, RecordedSizesOnlyBoundTheBlob) {
    const Bytes package = encode(fixtures::rich_application());
    // Raw: the recorded size is not used at all.
    auto raw = read_bytes(edited(package, [](Root r) { r.getBlobs()[2].setUncompressedSize(1); }));
    EXPECT_TRUE(raw.ok()) << raw.error().display();
    // Zstandard: a larger recorded size is only room to spare, and never
    // more room than the frame can fill.
    for (std::uint64_t size : {std::uint64_t{1} << 30, ~std::uint64_t{0}}) {
        auto larger = read_bytes(edited(package, [&](Root r) { r.getBlobs()[1].setUncompressedSize(size); }));
        ASSERT_TRUE(larger.ok()) << larger.error().display();
        EXPECT_EQ(larger->blobs[1].bytes.size(), 4096u);
    }
}

}  // namespace
}  // namespace ipu::package
