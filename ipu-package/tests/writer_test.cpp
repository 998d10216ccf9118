// The writer's layout of a package in segments, on a small scale (the real
// bounds would take packages of gigabytes), and its failing outputs.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
#include <tuple>

#include "ipu/base/bytes.hpp"
#include "ipu/package/application.hpp"
#include "ipu/package/message.hpp"
#include "ipu/package/writer.hpp"
#include "package_fixtures.hpp"
#include "varnel/testing/support.hpp"

namespace ipu::package {
namespace {

namespace fs = std::filesystem;

// Keeps what is put, and counts the puts; fails once, at put `fail_at`
// (from 1), when that is set.
class TestSink final : public MemorySink {
public:
    explicit TestSink(int fail_at = 0) : fail_at_(fail_at) {}
    Result<void, io::IoError> put(std::uint64_t offset, std::span<const std::byte> piece) override {
        if (++puts == fail_at_) return fail(io::IoError{EIO});
        return MemorySink::put(offset, piece);
    }
    int puts = 0;

private:
    int fail_at_;
};

std::vector<std::uint32_t> segment_words(const Bytes& package) {
    std::vector<std::uint32_t> words(bytes::load_u32(package) + 1);
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = bytes::load_u32(package, 4 * (i + 1));
    return words;
}

void expect_reads_back(const Bytes& package, const Application& application) {
    auto read = fixtures::read_bytes(package);
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(read.value(), application);
    const auto schema = fs::path(VARNEL_SOURCE_DIR) / "ipu-package/schema/application.capnp";
    varnel::testing::RunOptions options;
    options.input.assign(reinterpret_cast<const char*>(package.data()), package.size());
    const auto decoded =
        varnel::testing::run_program("/usr/bin/capnp", {"decode", schema.string(), "Application"}, options);
    EXPECT_EQ(decoded.status, 0) << decoded.err;
}

// `count` blobs of `size` bytes that do not compress, so each is stored as
// long as it is.
Application incompressible(std::size_t count, std::size_t size) {
    Application application = fixtures::minimal_application();
    for (std::size_t i = 0; i < count; ++i) application.add_blob(fixtures::noise(size, static_cast<std::uint32_t>(i)));
    return application;
}

Result<Bytes, PackageError> written(const Application& application, const MessageBounds& bounds) {
    TestSink sink;
    IPU_TRY(write_package(application, sink, bounds));
    return sink.take();
}

TEST(PackageLayout, BlobDataFillSegmentsUpToTheirBound) {
    // Three blobs of 20 KB fit in a segment of 8192 words, four do not;
    // compressible blobs between them take little room.
    Application application = fixtures::minimal_application();
    for (std::uint32_t i = 0; i < 40; ++i) {
        application.add_blob(i % 4 == 3 ? fixtures::repeated(30000 + i, static_cast<std::uint8_t>(i))
                                        : fixtures::noise(20000 + 8 * i, i));
    }
    const MessageBounds bounds{.segments = 511, .segment_words = 8192};
    auto package = written(application, bounds);
    ASSERT_TRUE(package.ok()) << package.error().display();
    const auto words = segment_words(*package);
    EXPECT_GE(words.size(), 10u);
    for (const std::uint32_t segment : words) EXPECT_LE(segment, bounds.segment_words);
    expect_reads_back(*package, application);
}

TEST(PackageLayout, AMessageHasNoMoreSegmentsThanItsBound) {
    // Each blob of 300 bytes fills a segment of 64 words on its own.
    const MessageBounds small{.segments = 10000, .segment_words = 64};
    const Application application = incompressible(40, 300);
    auto package = written(application, small);
    ASSERT_TRUE(package.ok()) << package.error().display();
    const std::size_t segments = segment_words(*package).size();
    EXPECT_GT(segments, 40u);
    auto at_bound = written(application, MessageBounds{.segments = segments, .segment_words = 64});
    ASSERT_TRUE(at_bound.ok()) << at_bound.error().display();
    EXPECT_EQ(*at_bound, *package);
    TestSink sink;
    auto beyond = write_package(application, sink, MessageBounds{.segments = segments - 1, .segment_words = 64});
    ASSERT_FALSE(beyond.ok());
    EXPECT_EQ(beyond.error().display(), "Cap'n Proto error: too many segments for a message");
    EXPECT_EQ(sink.puts, 0);

    // At the message layer's own bound the reader still reads the message,
    // and the writer refuses one segment more.
    std::size_t count = 480;
    for (int tries = 0; tries < 5; ++tries) {
        const std::size_t total = segment_words(written(incompressible(count, 300), small).value()).size();
        if (total == message_bounds.segments) break;
        count = count + message_bounds.segments - total;
    }
    const Application largest = incompressible(count, 300);
    const MessageBounds layer{.segments = message_bounds.segments, .segment_words = 64};
    auto most = written(largest, layer);
    ASSERT_TRUE(most.ok()) << most.error().display();
    ASSERT_EQ(segment_words(*most).size(), message_bounds.segments);
    expect_reads_back(*most, largest);
    auto too_many = written(incompressible(count + 1, 300), layer);
    ASSERT_FALSE(too_many.ok());
    EXPECT_EQ(too_many.error().display(), "Cap'n Proto error: too many segments for a message");
}

// The blob data continue the structure's last segment: a package without
// blobs, and one whose structure takes several segments, read back whole,
// also with the message layer's own tool.
TEST(PackageLayout, EveryLayoutOfStructureAndDataReadsBack) {
    Application no_blobs;
    no_blobs.tiles.push_back(TileImage{.physical_tile = 3});
    Application large_structure = fixtures::minimal_application();
    for (std::uint32_t tile = 1; tile < 400; ++tile) {
        const std::size_t blob = large_structure.add_blob(fixtures::noise(100 + tile, tile));
        large_structure.tiles.push_back(TileImage{
            .physical_tile = tile,
            .segments = {Segment{.address = 0x4c010, .memory_size = 100, .blob = blob, .file_size = 100}}});
    }
    for (const auto& [name, application, segments] :
         {std::tuple{"no blobs", no_blobs, 1u}, std::tuple{"large structure", large_structure, 3u}}) {
        SCOPED_TRACE(name);
        const Bytes package = fixtures::encode(application);
        EXPECT_GE(bytes::load_u32(package) + 1, segments);
        expect_reads_back(package, application);
    }
}

// A failed output is the Capnp error of the system's text, and nothing is
// put after it: the blob data go out in pieces of 4 MiB, the structure last.
TEST(PackageOutput, TheFirstFailedPutEndsTheWrite) {
    const Application application = incompressible(6, 1 << 20);
    TestSink whole;
    ASSERT_TRUE(write_package(application, whole).ok());
    ASSERT_EQ(whole.puts, 3);
    for (int fail_at = 1; fail_at <= whole.puts; ++fail_at) {
        SCOPED_TRACE(fail_at);
        TestSink sink(fail_at);
        auto result = write_package(application, sink);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().display(), "Cap'n Proto error: Input/output error (os error 5)");
        EXPECT_EQ(sink.puts, fail_at);
    }
}

// Holds the file size limit at `bytes`, with the signal that exceeding it
// sends ignored, so that a write past it fails with EFBIG instead.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        ::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    sighandler_t previous_handler_ = SIG_DFL;
};

TEST(PackageOutput, AFailedOutputIsReportedAndLeavesTheTargetAlone) {
    const Application application = incompressible(6, 1 << 20);
    varnel::testing::TempDir folder;
    const fs::path target = folder / "app.ipupkg";
    varnel::testing::write_file(target, "old contents");
    struct Case {
        std::string name;
        fs::path target;
        std::string error;
    };
    const std::vector<Case> cases = {
        // Written in place, put together in memory first.
        {"a full device", "/dev/full", "Cap'n Proto error: No space left on device (os error 28)"},
        // Written at offsets into the temporary.
        {"a file past the size limit", target, "Cap'n Proto error: File too large (os error 27)"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto file = io::OutputFile::create(test.target);
        ASSERT_TRUE(file.ok());
        Result<void, PackageError> result;
        {
            const FileSizeLimit limit(1 << 20);
            result = application.write(file.take());
        }
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().display(), test.error);
        EXPECT_EQ(varnel::testing::read_file(target), "old contents");
        EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), {}), 1);
    }
}

}  // namespace
}  // namespace ipu::package
