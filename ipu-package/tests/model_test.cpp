/*
 * Tests the Application model and PackageError. A new Application starts empty apart from its
 * compiler version. add_blob deduplicates by SHA-256 digest and keeps blobs and blob_indices in
 * step. Copies of HostExchange share no nested data. Each error kind renders with its own prefix
 * and cause list.
 */
#include <gtest/gtest.h>

#include "ipu/base/error.hpp"
#include "ipu/package/application.hpp"
#include "package_fixtures.hpp"

namespace ipu::package {
namespace {

using fixtures::bytes_of;

TEST(ApplicationModel, NewApplicationIsEmpty) {
    const Application application;
    EXPECT_EQ(application.compiler_version, "0.1.0");
    EXPECT_TRUE(application.blobs.empty() && application.tiles.empty() && application.inputs.empty() &&
                application.outputs.empty() && application.weights.empty() && application.entry_points.empty() &&
                application.device_config_writes.empty() && application.blob_indices.empty());
    EXPECT_EQ(application.host_exchange, HostExchange{});
    const HostExchange& exchange = application.host_exchange;
    EXPECT_EQ(exchange.startup_mark, 0u);
    EXPECT_EQ(exchange.command_page, 0u);
    EXPECT_EQ(exchange.command_offset, 0u);
    EXPECT_TRUE(exchange.pages.empty() && exchange.attach_order.empty() && exchange.calls.empty());
}

TEST(ApplicationModel, AddBlobDeduplicatesByDigest) {
    Application application;
    EXPECT_EQ(application.add_blob(bytes_of("alpha")), 0u);
    EXPECT_EQ(application.add_blob(bytes_of("beta")), 1u);
    // A repeated digest returns the existing index and adds nothing; empty input is a new distinct
    // blob, index 2.
    EXPECT_EQ(application.add_blob(bytes_of("alpha")), 0u);
    EXPECT_EQ(application.add_blob({}), 2u);
    ASSERT_EQ(application.blobs.size(), 3u);
    // blob_indices holds one entry per distinct digest, three after four calls.
    EXPECT_EQ(application.blob_indices.size(), 3u);
    EXPECT_EQ(application.blobs[1].bytes, bytes_of("beta"));
    // The SHA-256 of empty input.
    EXPECT_EQ(hex_digest(application.blobs[2].digest),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    for (std::size_t i = 0; i < application.blobs.size(); ++i) {
        // Maps each digest back to its blob's position, so the map and the vector agree.
        EXPECT_EQ(application.blob_indices.at(application.blobs[i].digest), i);
    }
}

TEST(ApplicationModel, HostExchangeCopiesShareNothing) {
    const Application original = fixtures::rich_application();
    HostExchange copy = original.host_exchange;
    // Editing nested vectors in the copy must leave the original's calls, outputs and pages
    // untouched.
    copy.calls[1].outputs[0].size = 1;
    copy.calls.push_back(HostCall{.name = "extra"});
    copy.pages[0].size = 7;
    EXPECT_EQ(original.host_exchange.calls.size(), 2u);
    EXPECT_EQ(original.host_exchange.calls[1].outputs[0].size, 64u);
    EXPECT_EQ(original.host_exchange.pages[0].size, 0x10000u);
}

TEST(PackageErrorTest, DisplayCausesAndDebugForm) {
    const auto invalid = PackageError::invalid("blob digest mismatch");
    EXPECT_EQ(invalid.display(), "invalid package: blob digest mismatch");
    EXPECT_TRUE(invalid.causes().empty());
    EXPECT_EQ(invalid.debug(), "Invalid(\"blob digest mismatch\")");

    // Converts from errno 2; the OS message appears both in the display and as the only cause.
    const PackageError io = io::IoError{2};
    EXPECT_EQ(io.kind(), PackageError::Kind::Io);
    EXPECT_EQ(io.display(), "I/O error: No such file or directory (os error 2)");
    EXPECT_EQ(io.causes(), std::vector<std::string>{"No such file or directory (os error 2)"});

    EXPECT_EQ(PackageError::schema_enum(2).display(),
              "unknown schema enum value: Enum value or union discriminant 2 was not present in the schema.");
    EXPECT_EQ(PackageError::capnp("Premature EOF").display(), "Cap'n Proto error: Premature EOF");
    EXPECT_EQ(PackageError::utf8("incomplete utf-8 byte sequence from index 3").display(),
              "invalid UTF-8 text: incomplete utf-8 byte sequence from index 3");

    const Error general = PackageError::capnp("Premature EOF");
    // Converting to the general Error keeps the causes, which render_error lists under "Caused by"
    // after the top-level display.
    EXPECT_EQ(render_error(general), "Error: Cap'n Proto error: Premature EOF\n\nCaused by:\n    Premature EOF\n");
}

}  // namespace
}  // namespace ipu::package
