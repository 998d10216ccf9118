// Packages are written and read on every core: the file must not depend on
// how many, and a damaged package must fail as a one-core read fails.

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>
#include <sys/stat.h>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "ipu/package/application.hpp"
#include "ipu/package/message.hpp"
#include "package_fixtures.hpp"
#include "varnel/testing/support.hpp"

namespace ipu::package {
namespace {

using fixtures::edited;
using Root = schema::Application::Builder;

// Blobs of every kind, more of them than there are cores, large ones (of
// several blocks) and small ones in turn, so that they finish out of order.
Application many_blobs() {
    Application application = fixtures::minimal_application();
    application.add_blob({});
    for (std::uint32_t i = 0; i < 60; ++i) {
        const std::size_t size = i % 2 == 0 ? 200000 + (i * 7919) % 100000 : 1000 + 13 * i;
        if (i % 3 == 0) {
            application.add_blob(fixtures::noise(size, i));  // stored raw
        } else {
            Bytes bytes = fixtures::repeated(size, static_cast<std::uint8_t>(i));
            const Bytes stamp = fixtures::noise(std::min<std::size_t>(size, 64), i);
            std::copy(stamp.begin(), stamp.end(), bytes.begin());
            application.add_blob(std::move(bytes));  // stored compressed
        }
    }
    return application;
}

// Runs `work` with `workers` worker threads at most (0: as many as there
// are cores).
template <class Work>
auto with_workers(int workers, Work&& work) {
    tbb::task_arena arena(workers == 0 ? tbb::task_arena::automatic : workers);
    return arena.execute(std::forward<Work>(work));
}

Bytes written_file(const Application& application, int workers) {
    varnel::testing::TempDir folder;
    const auto path = folder / "app.ipupkg";
    auto written = with_workers(workers, [&] { return application.write(io::OutputFile::create(path).take()); });
    EXPECT_TRUE(written.ok()) << written.error().display();
    return fixtures::bytes_of(varnel::testing::read_file(path));
}

TEST(PackageCores, OneWorkerAndAllWorkersWriteTheSameFile) {
    const Application application = many_blobs();
    const Bytes one = written_file(application, 1);
    EXPECT_EQ(written_file(application, 0), one);
    EXPECT_EQ(written_file(application, 3), one);
    EXPECT_EQ(with_workers(0, [&] { return fixtures::encode(application); }), one);
    for (int workers : {1, 0}) {
        auto read = with_workers(workers, [&] { return fixtures::read_bytes(one); });
        ASSERT_TRUE(read.ok()) << read.error().display();
        EXPECT_EQ(read.value(), application);
    }
}

TEST(PackageCores, BlobEventsComeInBlobOrder) {
    const Application application = many_blobs();
    varnel::testing::LogCapture log("debug", true);
    ASSERT_TRUE(fixtures::read_bytes(fixtures::encode(application)).ok());
    std::vector<std::uint64_t> blobs;
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);) {
        const auto fields = nlohmann::json::parse(line).at("fields");
        if (fields.at("message") == "encoded package blob") blobs.push_back(fields.at("blob").get<std::uint64_t>());
    }
    ASSERT_EQ(blobs.size(), application.blobs.size());
    for (std::size_t i = 0; i < blobs.size(); ++i) EXPECT_EQ(blobs[i], i);
}

// The two faults a blob's data can have, and a fault of its record.
void wrong_digest(schema::Blob::Builder blob) { blob.getSha256()[0] ^= 1; }
void undecodable_frame(schema::Blob::Builder blob) {
    blob.setCodec(schema::BlobCodec::ZSTD);
    blob.setData(fixtures::data_of(fixtures::bytes_of("not a zstd frame")));
}
void unknown_codec(schema::Blob::Builder blob) { blob.setCodec(static_cast<schema::BlobCodec>(2)); }

TEST(PackageCores, TheFirstFaultyBlobDecidesTheError) {
    const Bytes package = fixtures::encode(many_blobs());
    const std::string digest = "invalid package: blob digest mismatch";
    const std::string frame = "I/O error: Unknown frame descriptor";
    const std::string codec =
        "unknown schema enum value: Enum value or union discriminant 2 was not present in the schema.";
    using Fault = void (*)(schema::Blob::Builder);
    const std::vector<std::tuple<std::string, Fault, Fault, std::string>> cases = {
        {"wrong digest, then a frame that does not decode", wrong_digest, undecodable_frame, digest},
        {"a frame that does not decode, then a wrong digest", undecodable_frame, wrong_digest, frame},
        {"wrong digest, then an unknown codec", wrong_digest, unknown_codec, digest},
        {"unknown codec, then a wrong digest", unknown_codec, wrong_digest, codec},
    };
    // A large blob and the small one after it, which is done first when
    // blobs are decoded side by side; and the first and the last blob.
    const Application application = many_blobs();
    const unsigned large = 30, last = static_cast<unsigned>(application.blobs.size() - 1);
    ASSERT_GT(application.blobs[large].bytes.size(), 100 * application.blobs[large + 1].bytes.size());
    for (const auto& [name, first, second, message] : cases) {
        for (const auto& [early, late] : {std::pair{large, large + 1}, std::pair{0u, last}}) {
            SCOPED_TRACE(name + ", blobs " + std::to_string(early) + " and " + std::to_string(late));
            const Bytes damaged = edited(package, [&](Root root) {
                first(root.getBlobs()[early]);
                second(root.getBlobs()[late]);
            });
            for (int workers : {1, 0}) {
                auto read = with_workers(workers, [&] { return fixtures::read_bytes(damaged); });
                ASSERT_FALSE(read.ok());
                EXPECT_EQ(read.error().display(), message) << workers << " workers";
            }
        }
    }
}

// Worker threads outlive the work: were they to take signals, a command that
// blocks signals (as the device commands do) would still be ended by one, and
// a handler could run beside the thread it interrupts. Each of the reader and
// the writer is tried in a process where it is the first to start workers.
TEST(PackageCores, WorkerThreadsTakeNoSignals) {
    varnel::testing::TempDir folder;
    const auto package = folder / "app.ipupkg";
    varnel::testing::write_file(package, fixtures::encode(many_blobs()));
    const std::vector<std::pair<std::string, std::vector<std::string>>> runs = {
        {"read", {"read", package.string()}},
        {"write", {"write", (folder / "written.ipupkg").string(), "64"}},
    };
    for (const auto& [name, args] : runs) {
        SCOPED_TRACE(name);
        const auto run = fixtures::probe(args);
        ASSERT_EQ(run.status, 0);
        EXPECT_EQ(run.result, "ok");
        EXPECT_EQ(run.main_blocked & fixtures::signal_bit(SIGINT), 0u) << "the calling thread's mask is restored";
        EXPECT_FALSE(run.worker_blocked.empty());
        for (const std::uint64_t blocked : run.worker_blocked) {
            for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGPIPE, SIGCHLD}) {
                EXPECT_NE(blocked & fixtures::signal_bit(signal), 0u) << "signal " << signal;
            }
            // A fault is the faulting thread's own: blocked, it would end the
            // process all the same, only less clearly.
            for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
                EXPECT_EQ(blocked & fixtures::signal_bit(signal), 0u) << "signal " << signal;
            }
        }
    }
}

// An interrupt while the blobs are compressed waits for the workers, then
// ends the process as it would have, and the output helper removes its
// temporary on the way.
TEST(PackageCores, ASignalDuringAWriteEndsItAndLeavesNoFile) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        varnel::testing::TempDir folder;
        const auto run = fixtures::probe({"write", (folder / "app.ipupkg").string(), "64", std::to_string(signal)});
        EXPECT_EQ(run.status, 128 + signal) << run.result;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 0);
    }
}

TEST(PackageCores, APipeGetsTheSameFile) {
    const Application application = many_blobs();
    varnel::testing::TempDir folder;
    const auto fifo = folder / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = varnel::testing::read_file(fifo); });
    auto file = io::OutputFile::create(fifo);
    ASSERT_TRUE(file.ok());
    EXPECT_FALSE(file->seekable());
    auto written = application.write(file.take());
    reader.join();
    ASSERT_TRUE(written.ok()) << written.error().display();
    const Bytes expected = fixtures::encode(application);
    EXPECT_EQ(received, std::string(reinterpret_cast<const char*>(expected.data()), expected.size()));
}

}  // namespace
}  // namespace ipu::package
