// The tile linker: reachability, placement, symbols and relocations.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "ipu/elf/link.hpp"
#include "ipu/elf/relocation.hpp"
#include "varnel/testing/elf_builder.hpp"
#include "varnel/testing/support.hpp"

namespace {

using namespace varnel::testing::elf;
using ipu::elf::ElfError;
using ipu::elf::LinkedImage;
using ipu::elf::LinkedSegment;
using ipu::elf::LinkOptions;

using Symbols = std::map<std::string, std::uint32_t>;

// The spans point into the caller's buffers, so the objects must outlive the link call.
ipu::Result<LinkedImage, ElfError> link_objects(const std::vector<Bytes>& objects, LinkOptions options) {
    std::vector<std::span<const std::byte>> spans(objects.begin(), objects.end());
    return ipu::elf::link(spans, options);
}

// Most expected addresses in these tests are built on the default base of 0x1000.
LinkOptions entry(std::string name, std::uint32_t base = 0x1000) {
    return LinkOptions{.image_base = base, .entry_symbol = std::move(name)};
}

// Success comes back as the string "linked", so one string comparison covers both outcomes. Every
// failure is also expected to be a Link-kind error, checked without stopping the test.
std::string link_error(const std::vector<Bytes>& objects, LinkOptions options) {
    auto result = link_objects(objects, std::move(options));
    if (result.ok()) return "linked";
    EXPECT_EQ(result.error().kind(), ElfError::Kind::Link) << result.error().display();
    return result.error().detail();
}

// An object whose .text holds `main` at 0 and calls `callee` through a
// type 4 relocation at offset 4.
Bytes caller(std::uint32_t align = 4) {
    ElfBuilder builder;
    // Three words make 12 bytes; the zero middle word at offset 4 receives the relocation.
    const auto text = builder.text(".text", words({0xAAAAAAAA, 0, 0xBBBBBBBB}), align);
    builder.function("main", text);
    const auto callee = builder.undefined("callee");
    builder.relocations(text, {{.offset = 4, .symbol = callee, .type = 4, .addend = 8}});
    return builder.build();
}

Bytes callee(std::uint32_t align = 4) {
    ElfBuilder builder;
    // .text.unused holds the "unused" function, which nothing refers to, so the section is never
    // placed and "unused" never reaches the symbol map.
    builder.text(".text.unused", words({0xDEAD}));
    const auto text = builder.text(".text", words({0xCCCCCCCC, 0xDDDDDDDD}), align);
    builder.function("callee", text, 4);
    builder.function("unused", 1);
    return builder.build();
}

TEST(Linker, LinksReachableSectionsInInputOrder) {
    // caller's .text takes 0x1000 to 0x100c and callee's .text follows it directly, while
    // .text.unused is dropped.
    auto image = link_objects({caller(), callee()}, entry("main"));
    ASSERT_TRUE(image.ok()) << image.error().display();
    EXPECT_EQ(image->base, 0x1000u);
    EXPECT_EQ(image->entry, 0x1000u);
    // callee lives at 0x100c + 4; the relocation stores it plus 8.
    EXPECT_EQ(image->bytes, words({0xAAAAAAAA, 0x1018, 0xBBBBBBBB, 0xCCCCCCCC, 0xDDDDDDDD}));
    // There is one contiguous segment: address 0x1000, image offset 0, length 20, which is 12
    // bytes plus 8.
    EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x1000, 0, 20}}));
    EXPECT_EQ(image->symbols, (Symbols{{"callee", 0x1010}, {"main", 0x1000}}));
}

TEST(Linker, RootsAndReachability) {
    // With no objects, main has no definition, and an external address does not count as one.
    EXPECT_EQ(link_error({}, entry("main")), "missing retained symbol main");
    LinkOptions external = entry("main");
    external.externals["main"] = 0x2000;
    EXPECT_EQ(link_error({}, external), "missing retained symbol main");

    ElfBuilder kinds;
    const auto text = kinds.text(".text", words({0}));
    kinds.absolute("absolute", 0x10);
    kinds.function("local", text, 0, STB_LOCAL);
    kinds.undefined("undefined");
    // Absolute, local and undefined symbols cannot serve as the root, and all three fail with the
    // same message.
    for (const char* name : {"absolute", "local", "undefined"}) {
        EXPECT_EQ(link_error({kinds.build()}, entry(name)), std::string("missing retained symbol ") + name);
    }

    // A retained symbol keeps its section; the bad relocation in a section
    // that nothing reaches is never applied.
    ElfBuilder builder;
    const auto main = builder.text(".text", words({1}));
    const auto keep = builder.data(".data.keep", words({2}));
    const auto drop = builder.data(".data.drop", words({3}));
    builder.function("main", main);
    builder.object("kept", keep);
    builder.object("dropped", drop);
    // This relocation (symbol 1, type 10) sits in .data.drop, which nothing reaches, so the linker
    // never checks it.
    builder.relocations(drop, {{.offset = 0, .symbol = 1, .type = 10}});
    LinkOptions options = entry("main");
    options.retained_symbols = {"kept"};
    auto image = link_objects({builder.build()}, options);
    ASSERT_TRUE(image.ok()) << image.error().display();
    // .data.keep is placed right after main's 4 bytes, at 0x1004; .data.drop adds nothing to the
    // image.
    EXPECT_EQ(image->bytes, words({1, 2}));
    EXPECT_EQ(image->symbols, (Symbols{{"kept", 0x1004}, {"main", 0x1000}}));
    options.retained_symbols = {"kept", "ghost"};
    // Every retained name must resolve; a single unknown name fails the whole link.
    EXPECT_EQ(link_error({builder.build()}, options), "missing retained symbol ghost");
}

TEST(Linker, DuplicateDefinitions) {
    ElfBuilder a;
    a.function("main", a.text(".text", words({1})));
    ElfBuilder weak;
    weak.function("main", weak.text(".text", words({2})), 0, STB_WEAK);
    // A weak definition still collides with a strong one, so binding does not relax the duplicate
    // check.
    EXPECT_EQ(link_error({a.build(), weak.build()}, entry("main")), "duplicate symbol main");

    // Locals pass the walk but collide in the one symbol name space.
    auto with_local = [](std::uint32_t word) {
        ElfBuilder builder;
        const auto text = builder.text(".text", words({word}));
        builder.function("helper", text, 0, STB_LOCAL);
        return builder;
    };
    ElfBuilder first = with_local(1);
    first.function("main", 1);
    const auto helper_ref = first.undefined("other");
    // This relocation in first's .text refers to "other", which pulls in second's .text; its local
    // "helper" then meets first's local "helper" in the one name space.
    first.relocations(1, {{.offset = 0, .symbol = helper_ref, .type = 0}});
    ElfBuilder second = with_local(2);
    second.function("other", 1);
    EXPECT_EQ(link_error({first.build(), second.build()}, entry("main")), "duplicate symbol helper");

    ElfBuilder labels;
    const auto text = labels.text(".text", words({1, 2}));
    labels.function("main", text);
    labels.symbol({.name = "loop", .bind = STB_LOCAL, .shndx = text});
    labels.symbol({.name = "loop", .value = 4, .bind = STB_LOCAL, .shndx = text});
    // Two local labels with the same name in one object collide just as globals do.
    EXPECT_EQ(link_error({labels.build()}, entry("main")), "duplicate symbol loop");
}

TEST(Linker, NamesShowTheirControlCharactersAsEscapes) {
    // A name that clears the screen and returns to the start of the line.
    const std::string name = "f\x1b[2J\r\x07";
    const std::string shown = "f\\u{1b}[2J\\r\\u{7}";

    ElfBuilder twice;
    const auto text = twice.text(".text", words({1, 2}));
    twice.function("main", text);
    // The same name is defined at offsets 0 and 4 of one section, which gives the duplicate.
    twice.function(name, text, 0);
    twice.function(name, text, 4);
    EXPECT_EQ(link_error({twice.build()}, entry("main")), "duplicate symbol " + shown);

    ElfBuilder user;
    const auto user_text = user.text(name, words({0, 0}));
    user.function("main", user_text);
    user.relocations(user_text, {{.offset = 0, .symbol = user.undefined(name), .type = 4}});
    EXPECT_EQ(link_error({user.build()}, entry("main")), "undefined symbol " + shown);
    LinkOptions small = entry("main");
    // The region 0x1000 to 0x1004 (end excluded) holds 4 bytes, but the section holds 8, and the
    // error names the section in escaped form.
    small.regions = {{0x1000, 0x1004}};
    EXPECT_EQ(link_error({user.build()}, small), "retained section " + shown + " cannot fit executable regions");
    // The object only refers to this name and never defines it, so it cannot act as the entry.
    EXPECT_EQ(link_error({user.build()}, entry(name)), "missing retained symbol " + shown);
}

TEST(Linker, EmptyReachableSectionIsNotPlaced) {
    ElfBuilder builder;
    const auto text = builder.text(".text", words({0}));
    const auto empty = builder.text(".text.empty", {});
    builder.function("main", text);
    const auto gone = builder.function("gone", empty);
    builder.relocations(text, {{.offset = 0, .symbol = gone, .type = 4}});
    // The empty section is reached but not placed, so a symbol inside it cannot be resolved.
    EXPECT_EQ(link_error({builder.build()}, entry("main")), "symbol refers to discarded section");

    ElfBuilder user;
    const auto user_text = user.text(".text", words({0}));
    user.function("main", user_text);
    user.relocations(user_text, {{.offset = 0, .symbol = user.undefined("gone"), .type = 4}});
    ElfBuilder owner;
    const auto owner_empty = owner.text(".text.empty", {});
    owner.function("gone", owner_empty);
    // Across objects, a symbol in an unplaced empty section never enters the map, so the reference
    // is reported as undefined.
    EXPECT_EQ(link_error({user.build(), owner.build()}, entry("main")), "undefined symbol gone");

    ElfBuilder only;
    only.function("main", only.text(".text", {}));
    // Here the entry is defined but its section is empty and unplaced, which gives the distinct
    // "missing entry symbol" message.
    EXPECT_EQ(link_error({only.build()}, entry("main")), "missing entry symbol main");
}

TEST(Linker, UndefinedReferencesResolveAgainstTheWholeSymbolMap) {
    // The local definition of another object satisfies the reference once
    // its section is placed (here kept by a retained symbol).
    ElfBuilder user;
    const auto text = user.text(".text", words({0}));
    user.function("main", text);
    user.relocations(text, {{.offset = 0, .symbol = user.undefined("local_helper"), .type = 4}});
    ElfBuilder owner;
    const auto owner_text = owner.text(".text", words({7, 7}));
    // local_helper sits at offset 4 of owner's .text, which follows user's 4-byte .text at 0x1004,
    // so it resolves to 0x1008.
    owner.function("local_helper", owner_text, 4, STB_LOCAL);
    owner.function("anchor", owner_text);
    LinkOptions options = entry("main");
    options.retained_symbols = {"anchor"};
    auto image = link_objects({user.build(), owner.build()}, options);
    ASSERT_TRUE(image.ok()) << image.error().display();
    EXPECT_EQ(ipu::elf::read_u32(image->bytes, 0).value(), 0x1008u);

    // Without the anchor the owner's section is not placed.
    EXPECT_EQ(link_error({user.build(), owner.build()}, entry("main")), "undefined symbol local_helper");
}

TEST(Linker, ExternalsReplaceDefinitionsButNotOwnRelocations) {
    ElfBuilder builder;
    const auto text = builder.text(".text", words({0, 0}));
    const auto main = builder.function("main", text);
    const auto io = builder.undefined("io_base");
    builder.relocations(text, {{.offset = 0, .symbol = main, .type = 4}, {.offset = 4, .symbol = io, .type = 4}});
    LinkOptions options = entry("main");
    options.externals = {{"main", 0x9000}, {"io_base", 0x5000}};
    auto image = link_objects({builder.build()}, options);
    ASSERT_TRUE(image.ok()) << image.error().display();
    EXPECT_EQ(image->entry, 0x9000u);
    // The relocation against main uses its placed address 0x1000, not the external 0x9000, while
    // io_base, which has no definition, takes 0x5000. The entry and the symbol map report the
    // external.
    EXPECT_EQ(image->bytes, words({0x1000, 0x5000}));
    EXPECT_EQ(image->symbols, (Symbols{{"io_base", 0x5000}, {"main", 0x9000}}));
}

TEST(Linker, AlignmentPaddingBelongsToTheImage) {
    ElfBuilder builder;
    builder.function("main", builder.text(".text", words({1}), 64));
    // The base 0x4c010 is 16 bytes past a 64-byte boundary, so .text aligns up to 0x4c040. The
    // 0x30 zero bytes in front are part of the image, making 0x34 bytes, but they lie outside the
    // segment.
    auto image = link_objects({builder.build()}, entry("main", 0x4c010));
    ASSERT_TRUE(image.ok()) << image.error().display();
    EXPECT_EQ(image->base, 0x4c010u);
    EXPECT_EQ(image->entry, 0x4c040u);
    ASSERT_EQ(image->bytes.size(), 0x34u);
    EXPECT_EQ(Bytes(image->bytes.begin(), image->bytes.begin() + 0x30), Bytes(0x30));
    EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x4c040, 0x30, 4}}));
}

// Two sections of 0xC0 and 0x80 bytes, reached from `main` in the first.
Bytes two_sections() {
    ElfBuilder builder;
    const auto first = builder.text(".text.a", Bytes(0xC0));
    const auto second = builder.text(".text.b", Bytes(0x80));
    builder.function("main", first);
    const auto next = builder.function("next", second);
    builder.relocations(first, {{.offset = 0, .symbol = next, .type = 4}});
    return builder.build();
}

TEST(Linker, SectionsMoveOnThroughRegions) {
    // Both orders of the region list give the same layout, and the base is the lowest region
    // start, 0x1000.
    for (auto regions : {std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x1000, 0x1100}, {0x2000, 0x3000}},
                         std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x2000, 0x3000}, {0x1000, 0x1100}}}) {
        LinkOptions options = entry("main", 0x7777);  // the base plays no part with regions
        options.regions = regions;
        auto image = link_objects({two_sections()}, options);
        ASSERT_TRUE(image.ok()) << image.error().display();
        EXPECT_EQ(image->base, 0x1000u);
        EXPECT_EQ(image->bytes.size(), 0x140u);
        // .text.a (0xC0 bytes) fits in 0x1000 to 0x1100. .text.b would end at 0x1140, so it moves
        // to 0x2000. Its bytes follow at image offset 0xC0, leaving no gap in the image.
        EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x1000, 0, 0xC0}, {0x2000, 0xC0, 0x80}}));
        EXPECT_EQ(image->symbols.at("next"), 0x2000u);
        EXPECT_EQ(ipu::elf::read_u32(image->bytes, 0).value(), 0x2000u);
    }

    // A first section too big for the lowest region starts a later one at
    // image offset 0, while the base still names the lowest region.
    LinkOptions options = entry("main");
    // 0x10 bytes cannot hold 0xC0, so both sections go to 0x3000 as one segment of 0xC0 + 0x80 =
    // 0x140 bytes.
    options.regions = {{0x1000, 0x1010}, {0x3000, 0x4000}};
    auto image = link_objects({two_sections()}, options);
    ASSERT_TRUE(image.ok()) << image.error().display();
    EXPECT_EQ(image->base, 0x1000u);
    EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x3000, 0, 0x140}}));

    // Overlapping regions are accepted, even when addresses repeat.
    options.regions = {{0x1000, 0x1100}, {0x1080, 0x2000}};
    // .text.b moves to the second region's start, 0x1080, so addresses 0x1080 to 0x10C0 are given
    // to both sections.
    image = link_objects({two_sections()}, options);
    ASSERT_TRUE(image.ok()) << image.error().display();
    EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x1000, 0, 0xC0}, {0x1080, 0xC0, 0x80}}));

    options.regions = {{0x1000, 0x1100}, {0x2000, 0x2010}};
    // The second region holds 0x10 bytes, too few for the 0x80 bytes of .text.b.
    EXPECT_EQ(link_error({two_sections()}, options), "retained section .text.b cannot fit executable regions");
    options.regions = {{0x1000, 0x1100}, {0x2000, 0x2000}};
    // A region whose start equals its end is rejected outright, not treated as empty space.
    EXPECT_EQ(link_error({two_sections()}, options), "invalid executable region");
}

TEST(Linker, RegionEndsAreExclusive) {
    LinkOptions exact = entry("main");
    // 0x1000 + 0x140 = 0x1140 exactly, so an exclusive end of 0x1140 fits and 0x113F falls one
    // byte short.
    exact.regions = {{0x1000, 0x1140}};
    EXPECT_EQ(link_error({two_sections()}, exact), "linked");
    exact.regions = {{0x1000, 0x113F}};
    EXPECT_EQ(link_error({two_sections()}, exact), "retained section .text.b cannot fit executable regions");

    ElfBuilder one;
    one.function("main", one.text(".text", bytes({0x42}), 1));
    // Without regions, the space runs from the base up to 0xFFFFFFFF with that end excluded. From
    // 0xFFFFFFFE one byte fits, two do not, and a base of 0xFFFFFFFF leaves an empty, invalid
    // region.
    auto image = link_objects({one.build()}, entry("main", 0xFFFFFFFE));
    ASSERT_TRUE(image.ok()) << image.error().display();
    EXPECT_EQ(image->entry, 0xFFFFFFFEu);
    ElfBuilder two;
    two.function("main", two.text(".text", bytes({1, 2}), 1));
    EXPECT_EQ(link_error({two.build()}, entry("main", 0xFFFFFFFE)),
              "retained section .text cannot fit executable regions");
    EXPECT_EQ(link_error({two.build()}, entry("main", 0xFFFFFFFF)), "invalid executable region");
}

TEST(Linker, UninitialisedSectionsAreZeroBytesOfTheImage) {
    ElfBuilder builder;
    const auto text = builder.text(".text", words({0x11111111}));
    // The 12-byte .bss follows the 4-byte .text at 0x1004, so buffer is at 0x1008. Its bytes are
    // zeros in the image, for 16 bytes in all.
    const auto bss = builder.bss(".bss", 12);
    builder.function("main", text);
    const auto buffer = builder.object("buffer", bss, 4);
    builder.relocations(text, {{.offset = 0, .symbol = buffer, .type = 4}}, /*rela=*/false);
    auto image = link_objects({builder.build()}, entry("main"));
    ASSERT_TRUE(image.ok()) << image.error().display();
    // REL: the stored 0x11111111 is not added to the value.
    EXPECT_EQ(image->bytes, words({0x1008, 0, 0, 0}));
    EXPECT_EQ(image->segments, (std::vector<LinkedSegment>{{0x1000, 0, 16}}));
}

TEST(Linker, ContentFailures) {
    auto single = [](auto&& build) {
        ElfBuilder builder;
        build(builder);
        return builder.build();
    };
    struct Case {
        const char* what;
        Bytes object;
        std::string error;
    };
    // Each case builds a single object and expects exactly this link error when linking from main.
    const Case cases[] = {
        {"odd alignment", single([](ElfBuilder& b) { b.function("main", b.text(".text", words({0}), 3)); }),
         "non-power-of-two section alignment"},
        {"symbol past 32 bits",
         single([](ElfBuilder& b) {
             const auto text = b.text(".text", words({0}));
             b.function("main", text);
             // far's offset added to the section address, 0x1000 + 0xFFFFF000, reaches
             // 0x100000000, one past 32 bits.
             b.function("far", text, 0xFFFFF000);
         }),
         "symbol address overflow"},
        {"undefined",
         single([](ElfBuilder& b) {
             const auto text = b.text(".text", words({0}));
             b.function("main", text);
             b.relocations(text, {{.offset = 0, .symbol = b.undefined("nowhere"), .type = 4}});
         }),
         "undefined symbol nowhere"},
        {"common",
         single([](ElfBuilder& b) {
             const auto text = b.text(".text", words({0}));
             b.function("main", text);
             b.relocations(text, {{.offset = 0, .symbol = b.object("shared", SHN_COMMON), .type = 4}});
         }),
         "relocation symbol has no section"},
        {"no symbol",
         single([](ElfBuilder& b) {
             const auto text = b.text(".text", words({0}));
             b.function("main", text);
             // Symbol index 0 is the null symbol, which the linker reports as an Absolute target.
             b.relocations(text, {{.offset = 0, .symbol = 0, .type = 4}});
         }),
         "unsupported relocation target Absolute"},
        {"negative",
         single([](ElfBuilder& b) {
             const auto text = b.text(".text", words({0}));
             const auto main = b.function("main", text);
             // main at 0x1000 plus an addend of -0x1001 gives -1.
             b.relocations(text, {{.offset = 0, .symbol = main, .type = 4, .addend = -0x1001}});
         }),
         "negative relocation value"},
        {"unrepresentable",
         single([](ElfBuilder& b) {
             const auto text = b.text(".text", words({0}));
             const auto main = b.function("main", text);
             // main's address, 0x1000, does not fit relocation type 1, and the message shows both
             // the type and the value.
             b.relocations(text, {{.offset = 0, .symbol = main, .type = 1}});
         }),
         "unrepresentable relocation type 1 value 0x1000"},
        {"outside",
         single([](ElfBuilder& b) {
             const auto text = b.text(".text", words({0}));
             const auto main = b.function("main", text);
             // A word written at offset 2 would run past the end of the 4-byte section.
             b.relocations(text, {{.offset = 2, .symbol = main, .type = 4}});
         }),
         "relocation outside section"},
    };
    for (const auto& c : cases) EXPECT_EQ(link_error({c.object}, entry("main")), c.error) << c.what;
}

TEST(Linker, AbsoluteSymbolsAndRelocations) {
    ElfBuilder builder;
    const auto text = builder.text(".text", words({0, 0}));
    builder.function("main", text);
    const auto limit = builder.absolute("LIMIT", 0x40);
    builder.absolute("hidden", 0x50, STB_LOCAL);
    // LIMIT is 0x40 and the addend is 2, so the word becomes 0x42. The local absolute "hidden"
    // stays out of the symbol map, while the global LIMIT keeps its absolute value there.
    builder.relocations(text, {{.offset = 4, .symbol = limit, .type = 4, .addend = 2}});
    auto image = link_objects({builder.build()}, entry("main"));
    ASSERT_TRUE(image.ok()) << image.error().display();
    EXPECT_EQ(image->bytes, words({0, 0x42}));
    EXPECT_EQ(image->symbols, (Symbols{{"LIMIT", 0x40}, {"main", 0x1000}}));
}

TEST(Linker, ReaderFailuresAreObjectErrors) {
    // Input that fails to parse makes the whole link fail with an Object-kind error rather than a
    // Link-kind error.
    auto result = link_objects({caller(), bytes("garbage")}, entry("main"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), ElfError::Kind::Object);

    // A reachable section that claims far more bytes than the file holds
    // fails while parsing, before any image is sized from it.
    ElfBuilder builder;
    builder.function("main", builder.text(".text", words({1})));
    Bytes huge = builder.build();
    // Byte 20 of an ELF32 section header is sh_size, so section 1 now claims 0xF0000000 bytes.
    put_u32(huge, section_header(huge, 1) + 20, 0xF0000000);
    result = link_objects({huge}, entry("main"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "object error: ELF section 1 data lies outside the file");
}

TEST(Linker, CompressedLoadedSections) {
    // The placed size is sh_size, so a compressed section links only when
    // its stated size equals its inflated length. Here sh_size is set to
    // that length; the stream ends earlier and the bytes after it belong
    // to the following sections.
    const Bytes contents = words({0x11111111, 0, 0, 0, 0, 0, 0, 0x22222222});
    // With no size given, the builder keeps its own sh_size, which for a compressed section is the
    // stream length.
    auto object = [&](std::optional<std::uint32_t> size) {
        ElfBuilder builder;
        const auto text = builder.section({.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR, .addralign = 4,
                                           .data = contents, .size = size, .compress = true});
        builder.function("main", text);
        builder.relocations(text, {{.offset = 4, .symbol = builder.undefined("x"), .type = 4}});
        return builder.build();
    };
    LinkOptions options = entry("main");
    options.externals["x"] = 0x1234;
    auto image = link_objects({object(static_cast<std::uint32_t>(contents.size()))}, options);
    ASSERT_TRUE(image.ok()) << image.error().display();
    // The relocation at offset 4 writes the external 0x1234 into the second word of the inflated
    // contents.
    EXPECT_EQ(image->bytes, words({0x11111111, 0x1234, 0, 0, 0, 0, 0, 0x22222222}));

    // As compressed, sh_size is the size of the stream, not of the contents.
    EXPECT_EQ(link_error({object(std::nullopt)}, options), "section data size mismatch");
}

TEST(Linker, AlignHelpers) {
    // align rounds up to a multiple: 5 becomes 8 and 8 stays 8. An alignment of zero counts as
    // non-power-of-two, and rounding SIZE_MAX overflows size_t.
    EXPECT_EQ(ipu::elf::align(5, 4).value(), 8u);
    EXPECT_EQ(ipu::elf::align(8, 4).value(), 8u);
    EXPECT_EQ(ipu::elf::align(5, 0).error().detail(), "non-power-of-two section alignment");
    EXPECT_EQ(ipu::elf::align(SIZE_MAX, 2).error().detail(), "alignment overflow");
    // align_address works in 32 bits, and 0xFFFFFFF1 rounded up to 16 would be 0x100000000.
    EXPECT_EQ(ipu::elf::align_address(0xFFFFFFF1, 16).error().detail(), "aligned address overflow");
}

TEST(Linker, LogsItsSteps) {
    std::string records;
    {
        // The capture records debug level and above as one JSON object per line, and the scope
        // ends it before the lines are parsed.
        varnel::testing::LogCapture capture("debug", /*json=*/true);
        ASSERT_TRUE(link_objects({caller(), callee()}, entry("main")).ok());
        records = capture.text();
    }

    std::vector<nlohmann::json> events;
    std::istringstream lines(records);
    for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line)["fields"]);
    // There are four records: start, retention, symbol resolution and finish. "sections" is 2
    // because it counts the two .text sections and not .text.unused.
    ASSERT_EQ(events.size(), 4u) << records;
    EXPECT_EQ(events[0], (nlohmann::json{{"message", "linking tile image"}, {"objects", 2}, {"base", "0x1000"},
                                         {"entry", "main"}}));
    EXPECT_EQ(events[1], (nlohmann::json{{"message", "retained reachable sections"}, {"sections", 2}}));
    // The symbol map is logged as one string with decimal values: 4112 is 0x1010 and 4096 is
    // 0x1000.
    EXPECT_EQ(events[2], (nlohmann::json{{"message", "resolved linked symbols"},
                                         {"symbols", "{\"callee\": 4112, \"main\": 4096}"}}));
    EXPECT_EQ(events[3], (nlohmann::json{{"message", "tile image linked"}, {"bytes", 20}, {"symbols", 2},
                                         {"entry", "0x1000"}}));

    // The symbol name is a formatted value: the text form shows it unquoted.
    varnel::testing::LogCapture text("info");
    ASSERT_TRUE(link_objects({caller(), callee()}, entry("main")).ok());
    // In text form the entry name appears as entry=main without quotes, at the end of its line.
    EXPECT_NE(text.text().find(" entry=main\n"), std::string::npos) << text.text();
}

}  // namespace
