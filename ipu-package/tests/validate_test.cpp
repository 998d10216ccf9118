/*
 * Checks that Application::validate reports the first rule an application breaks, as a
 * PackageError of kind Invalid whose text names it. Each case starts from a fresh valid base and
 * changes one thing, or two to show which rule is checked first, then gives the expected message
 * or, when empty, expects the application to pass. The cases pin the boundaries: tile memory from
 * 0x4c000 to 0xe8000, blob and page ends, 32- and 64-bit wraparound. They also pin the order of
 * the checks: config writes before tiles, segments before duplicate tiles, bindings before host
 * pages.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ipu/package/application.hpp"
#include "package_fixtures.hpp"

namespace ipu::package {
namespace {

// With u64_max as an offset, offset plus length wraps to a small number, and the checks must still
// reject it.
constexpr std::uint64_t u64_max = ~std::uint64_t{0};

// A valid base to break one rule at a time: tiles 5 and 7, a 0x400-byte
// blob, host pages 0 (0x100 bytes) and 1 (4 bytes), one call.
Application base() {
    // The blob has 0x400 bytes, so blob offsets up to 0x400 are in range; each tile's only segment
    // fills 0x4c000..0x4c100.
    Application application;
    application.add_blob(fixtures::repeated(0x400, 1));
    for (std::uint32_t tile : {5u, 7u}) {
        application.tiles.push_back(TileImage{
            .physical_tile = tile,
            .segments = {Segment{.address = 0x4c000, .memory_size = 0x100, .blob = 0, .file_size = 0x100}}});
    }
    // The slice on tile 5 at 0x50000 lies outside that tile's segment and still passes: slices are
    // checked against the tile memory window, not against segments.
    application.inputs.push_back(Binding{.name = "x", .slices = {RegionSlice{5, 0x50000, 0, 16}}});
    // The command word at offset 0 fills the 4-byte page 1 exactly, and the call's input covers
    // all 0x100 bytes of page 0; listing page 0 twice in attach_order is accepted.
    application.host_exchange = HostExchange{
        .command_page = 1,
        .command_offset = 0,
        .pages = {HostPage{0, 0x100}, HostPage{1, 4}},
        .attach_order = {0, 0},
        .calls = {HostCall{.name = "graph", .inputs = {HostSlice{0, 0, 0, 0x100}}}},
    };
    return application;
}

// The defaults give an empty segment that reads no file bytes from blob 0 at offset 0.
Segment segment(std::uint32_t address, std::uint32_t memory_size, std::uint32_t file_size = 0,
                std::uint64_t blob_offset = 0, std::size_t blob = 0) {
    return Segment{.address = address, .memory_size = memory_size, .blob = blob, .blob_offset = blob_offset,
                   .file_size = file_size};
}

// A rule to break: a name for the trace, the change made to base(), and the expected text without
// the "invalid package: " prefix.
struct Case {
    std::string name;
    std::function<void(Application&)> change;
    std::string message;  // empty: still valid
};

TEST(PackageValidation, FirstFailingRuleIsReported) {
    // Worked bounds: 0xe7000 + 0x1000 ends exactly at the window's end; 0x300 + 0x101 = 0x401
    // passes the blob's 0x400 bytes; 0xffffff00 + 0x100 wraps 32 bits; with command offset 1 the
    // word no longer fits in the 4-byte page.
    const std::vector<Case> cases = {
        {"base", [](Application&) {}, ""},
        {"no tiles", [](Application& a) { a.tiles.clear(); }, "application has no tiles"},
        {"tiles without segments", [](Application& a) { a.tiles[0].segments.clear(); a.tiles[1].segments.clear(); }, ""},
        {"config write at offset 0", [](Application& a) { a.device_config_writes = {{0, 1}}; }, ""},
        {"unaligned config write", [](Application& a) { a.device_config_writes = {{2, 1}}; },
         "unaligned or duplicate device configuration write"},
        {"config write twice", [](Application& a) { a.device_config_writes = {{0x3044, 1}, {0x3044, 2}}; },
         "unaligned or duplicate device configuration write"},
        {"config writes before tiles",
         [](Application& a) {
             // Offset 1 is unaligned and tile 5 becomes a duplicate, but the config write error is
             // the one reported.
             a.device_config_writes = {{1, 0}};
             a.tiles[1].physical_tile = 5;
         },
         "unaligned or duplicate device configuration write"},
        {"duplicate tile", [](Application& a) { a.tiles[1].physical_tile = 5; }, "duplicate physical tile 5"},
        {"invalid segment before the duplicate",
         [](Application& a) {
             // The segment below the window and the duplicate tile both break rules, and the
             // segment error is the one reported.
             a.tiles[1].physical_tile = 5;
             a.tiles[0].segments[0].address = 0x40000;
         },
         "invalid segment on tile 5"},
        {"segment address overflow", [](Application& a) { a.tiles[0].segments = {segment(0xfffff000, 0x2000)}; },
         "segment address overflow"},
        {"segment ending at the window's end", [](Application& a) { a.tiles[0].segments = {segment(0xe7000, 0x1000)}; },
         ""},
        {"segment past the window", [](Application& a) { a.tiles[0].segments = {segment(0xe7000, 0x1001)}; },
         "invalid segment on tile 5"},
        {"segment below the window", [](Application& a) { a.tiles[1].segments = {segment(0x4bffc, 4)}; },
         "invalid segment on tile 7"},
        {"file size above memory size", [](Application& a) { a.tiles[0].segments = {segment(0x4c000, 8, 9)}; },
         "invalid segment on tile 5"},
        {"blob index equal to blob count", [](Application& a) { a.tiles[0].segments = {segment(0x4c000, 0, 0, 0, 1)}; },
         "invalid segment on tile 5"},
        {"file bytes past the blob", [](Application& a) { a.tiles[0].segments = {segment(0x4c000, 0x200, 0x101, 0x300)}; },
         "invalid segment on tile 5"},
        {"file bytes ending at the blob's end", [](Application& a) { a.tiles[0].segments = {segment(0x4c000, 0x200, 0x100, 0x300)}; },
         ""},
        {"empty segment at the blob's end", [](Application& a) { a.tiles[0].segments.push_back(segment(0x4c200, 0, 0, 0x400)); },
         ""},
        {"empty segment past the blob's end", [](Application& a) { a.tiles[0].segments.push_back(segment(0x4c200, 0, 0, 0x401)); },
         "invalid segment on tile 5"},
        {"empty segment at the window's end", [](Application& a) { a.tiles[0].segments.push_back(segment(0xe8000, 0)); },
         ""},
        {"blob offset wraps", [](Application& a) { a.tiles[0].segments = {segment(0x4c000, 1, 1, u64_max)}; },
         "invalid segment on tile 5"},
        {"touching segments", [](Application& a) { a.tiles[1].segments = {segment(0x4c000, 0x100), segment(0x4c100, 0x100)}; },
         ""},
        {"overlap reported in address order",
         [](Application& a) { a.tiles[1].segments = {segment(0x4c100, 0x100), segment(0x4c000, 0x180)}; },
         "overlapping segments on tile 7: 0x4c000..0x4c180 and 0x4c100..0x4c200"},
        {"identical ranges",
         [](Application& a) { a.tiles[1].segments = {segment(0x4c000, 0x10), segment(0x4c000, 0x10)}; },
         "overlapping segments on tile 7: 0x4c000..0x4c010 and 0x4c000..0x4c010"},
        {"empty segment inside another", [](Application& a) { a.tiles[0].segments.push_back(segment(0x4c080, 0)); },
         ""},
        {"duplicate binding across lists",
         [](Application& a) { a.weights.push_back(Binding{.name = "x"}); },
         "empty or duplicate binding x"},
        {"empty binding name", [](Application& a) { a.outputs.push_back(Binding{}); }, "empty or duplicate binding "},
        {"slice of 2^32 bytes", [](Application& a) { a.inputs[0].slices[0].size = std::uint64_t{1} << 32; },
         "binding x slice is too large"},
        {"slice address overflow",
         [](Application& a) { a.inputs[0].slices[0] = RegionSlice{5, 0xffffff00, 0, 0x100}; },
         "binding address overflow"},
        {"slice on a tile without an image", [](Application& a) { a.inputs[0].slices[0].tile = 6; },
         "binding x references invalid tile memory"},
        {"slice below tile memory", [](Application& a) { a.inputs[0].slices[0].tile_address = 0x4bfff; },
         "binding x references invalid tile memory"},
        {"slice past tile memory",
         [](Application& a) { a.inputs[0].slices[0] = RegionSlice{7, 0xe7ff0, 0, 0x11}; },
         "binding x references invalid tile memory"},
        {"slice ending at tile memory's end",
         [](Application& a) { a.inputs[0].slices[0] = RegionSlice{7, 0xe7ff0, 0, 0x10}; }, ""},
        {"binding before host pages",
         [](Application& a) {
             // Tile 6 has no image and page 0 now appears twice, but the binding error is the one
             // reported.
             a.inputs[0].slices[0].tile = 6;
             a.host_exchange.pages[1].index = 0;
         },
         "binding x references invalid tile memory"},
        {"pages 0 and 0", [](Application& a) { a.host_exchange.pages[1].index = 0; }, "invalid host page table"},
        {"attach order naming no page", [](Application& a) { a.host_exchange.attach_order = {2}; },
         "invalid host page table"},
        {"no calls and no command page",
         [](Application& a) {
             // Without calls the command page is not checked, so a page 9 that does not exist
             // passes.
             a.host_exchange.calls.clear();
             a.host_exchange.command_page = 9;
         },
         ""},
        {"calls and no command page", [](Application& a) { a.host_exchange.command_page = 9; },
         "invalid host startup protocol"},
        {"command word past its page", [](Application& a) { a.host_exchange.command_offset = 1; },
         "invalid host startup protocol"},
        {"command offset wraps", [](Application& a) { a.host_exchange.command_offset = u64_max - 1; },
         "invalid host startup protocol"},
        {"call without invocations",
         [](Application& a) {
             // The base call leaves invocations at its default and passes, so it is the explicit 0
             // here that is rejected.
             a.host_exchange.calls.push_back(HostCall{.name = "idle", .invocations = 0});
         },
         "host call idle has no invocations"},
        {"input slice on a missing page", [](Application& a) { a.host_exchange.calls[0].inputs[0].page = 3; },
         "host call graph references missing page"},
        {"output slice on a missing page",
         [](Application& a) { a.host_exchange.calls[0].outputs.push_back(HostSlice{4, 0, 0, 0}); },
         "host call graph references missing page"},
        {"slice one byte past its page", [](Application& a) { a.host_exchange.calls[0].inputs[0].size = 0x101; },
         "host call graph exceeds page bounds"},
        {"slice wraps", [](Application& a) { a.host_exchange.calls[0].inputs[0] = HostSlice{0, u64_max, 0, 1}; },
         "host call graph exceeds page bounds"},
        // Names come from the file: their control characters are shown.
        {"binding name with controls",
         [](Application& a) {
             a.inputs[0].name = std::string("x\x1b[2J\r\0", 7);
             // Moving the slice to tile 6 makes the binding fail, so its name reaches a message.
             a.inputs[0].slices[0].tile = 6;
         },
         "binding x\\u{1b}[2J\\r\\0 references invalid tile memory"},
        {"call name with controls",
         [](Application& a) {
             a.host_exchange.calls[0].name = "g\x1b]0;t\x07";
             a.host_exchange.calls[0].inputs[0].page = 3;
         },
         "host call g\\u{1b}]0;t\\u{7} references missing page"},
        {"entry points are not examined",
         [](Application& a) { a.entry_points = {EntryPoint{"", 0, 0}, EntryPoint{"", 0, 0}}; }, ""},
    };
    // Each case changes its own copy of base(), so no change carries over into the next case.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Application application = base();
        test.change(application);
        const auto result = application.validate();
        if (test.message.empty()) {
            // The streamed text is built only when the expectation fails, so error() is called
            // only on a failed result.
            EXPECT_TRUE(result.ok()) << result.error().display();
        } else {
            ASSERT_FALSE(result.ok());
            // The display adds the "invalid package: " prefix to the case's message.
            EXPECT_EQ(result.error().kind(), PackageError::Kind::Invalid);
            EXPECT_EQ(result.error().display(), "invalid package: " + test.message);
        }
    }
}

}  // namespace
}  // namespace ipu::package
