// The ELF object reader: the facts the summary and the linker rely on.

#include <gtest/gtest.h>

#include "ipu/elf/object.hpp"
#include "varnel/testing/elf_builder.hpp"

namespace {

using namespace varnel::testing::elf;
using ipu::elf::Binding;
using ipu::elf::ObjectFile;
using ipu::elf::SectionKind;
using ipu::elf::SymbolPlace;

// Reports a parse failure with the reader's message through ADD_FAILURE rather than an ASSERT,
// because gtest's fatal assertions only work in functions returning void; the test then carries on
// with whatever take() yields.
ObjectFile parse(const Bytes& bytes) {
    auto parsed = ObjectFile::parse(bytes);
    if (!parsed.ok()) ADD_FAILURE() << parsed.error().message;
    return parsed.take();
}

// The kind depends on type and flags together. EXECINSTR without ALLOC is Other rather than Text.
// TLS wins over WRITE, and WRITE wins over STRINGS. STRINGS with MERGE and no WRITE is
// ReadOnlyString, NOBITS splits on TLS, and INIT_ARRAY is Unknown even when allocated and
// writable.
TEST(ObjectReader, SectionKindsFollowTypeAndFlags) {
    struct Case {
        std::uint32_t type;
        std::uint32_t flags;
        SectionKind kind;
    };
    const Case cases[] = {
        {SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR | SHF_WRITE, SectionKind::Text},
        {SHT_PROGBITS, SHF_ALLOC | SHF_TLS | SHF_WRITE, SectionKind::Tls},
        {SHT_PROGBITS, SHF_ALLOC | SHF_WRITE | SHF_STRINGS, SectionKind::Data},
        {SHT_PROGBITS, SHF_ALLOC | SHF_STRINGS | SHF_MERGE, SectionKind::ReadOnlyString},
        {SHT_PROGBITS, SHF_ALLOC, SectionKind::ReadOnlyData},
        {SHT_PROGBITS, SHF_EXECINSTR, SectionKind::Other},
        {SHT_NOBITS, SHF_ALLOC | SHF_WRITE, SectionKind::UninitializedData},
        {SHT_NOBITS, SHF_ALLOC | SHF_TLS, SectionKind::UninitializedTls},
        {SHT_NOTE, SHF_ALLOC, SectionKind::Note},
        {SHT_GROUP, 0, SectionKind::Metadata},
        {SHT_INIT_ARRAY, SHF_ALLOC | SHF_WRITE, SectionKind::Unknown},
    };
    ElfBuilder builder;
    // Every case gets the same name and size, so only type and flags differ; sections are added in
    // the order of the cases table.
    for (const auto& c : cases) builder.section({.name = "s", .type = c.type, .flags = c.flags, .size = 4});
    const auto object = parse(builder.build());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(object.sections()[i].kind, cases[i].kind) << "case " << i;
        // Header 0 is ELF's reserved null section and sections() starts after it, so case i sits
        // at section index i + 1.
        EXPECT_EQ(object.sections()[i].index, i + 1);
    }
}

// File, section, common, absolute and TLS symbols and the local "$d" are not definitions. A plain
// local label, a global even with a leading "$", a weak function and a symbol whose name cannot be
// read all are.
TEST(ObjectReader, SymbolPlacesBindingsAndDefinitions) {
    ElfBuilder builder;
    const auto text = builder.text(".text", words({0, 0}));
    builder.symbol({.name = "file.c", .type = STT_FILE, .bind = STB_LOCAL, .shndx = SHN_ABS});
    builder.section_symbol(text);
    builder.symbol({.name = "$d", .bind = STB_LOCAL, .shndx = text});
    builder.symbol({.name = "label", .bind = STB_LOCAL, .shndx = text});
    builder.symbol({.name = "$global", .bind = STB_GLOBAL, .shndx = text});
    builder.function("weakling", text, 4, STB_WEAK);
    // With an extended index, the builder stores SHN_XINDEX in the symbol itself and the real
    // section in the extended index table; the checks after the table look at both values.
    builder.symbol({.name = "far", .type = STT_FUNC, .extended_index = text});
    builder.symbol({.name = "common", .type = STT_OBJECT, .shndx = SHN_COMMON});
    builder.absolute("limit", 0x1234);
    builder.symbol({.name = "tls", .type = STT_TLS, .shndx = text});
    builder.undefined("outside");
    // A name offset past the string table must not fail the parse: the symbol is kept with no name
    // and is checked apart from the table.
    builder.symbol({.name = "bad", .type = STT_FUNC, .shndx = text, .name_offset = 0xFFFF});

    const auto object = parse(builder.build());
    struct Expected {
        const char* name;
        SymbolPlace place;
        Binding binding;
        bool definition;
    };
    const Expected expected[] = {
        {"file.c", SymbolPlace::None, Binding::Local, false},
        {"", SymbolPlace::Section, Binding::Local, false},
        {"$d", SymbolPlace::Section, Binding::Local, false},
        {"label", SymbolPlace::Section, Binding::Local, true},
        {"$global", SymbolPlace::Section, Binding::Global, true},
        {"weakling", SymbolPlace::Section, Binding::Weak, true},
        {"far", SymbolPlace::Section, Binding::Global, true},
        {"common", SymbolPlace::Common, Binding::Global, false},
        {"limit", SymbolPlace::Absolute, Binding::Global, false},
        {"tls", SymbolPlace::Section, Binding::Global, false},
        {"outside", SymbolPlace::Undefined, Binding::Global, false},
    };
    // One more than the table, for "bad", whose missing name cannot be compared as a string;
    // symbols() leaves out the null symbol 0, so entry i has ELF index i + 1.
    ASSERT_EQ(object.symbols().size(), std::size(expected) + 1);
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& symbol = object.symbols()[i];
        EXPECT_EQ(symbol.index, i + 1);
        // value_or("?") turns a missing name into a visible mismatch, while the section symbol's
        // expected "" shows it has a name that is simply empty.
        EXPECT_EQ(symbol.name.value_or("?"), expected[i].name) << i;
        EXPECT_EQ(symbol.place, expected[i].place) << expected[i].name;
        EXPECT_EQ(symbol.binding, expected[i].binding) << expected[i].name;
        EXPECT_EQ(symbol.is_definition(), expected[i].definition) << expected[i].name;
    }
    // Entry 6 is "far": its section is resolved through the extended index table while shndx keeps
    // the raw SHN_XINDEX escape.
    EXPECT_EQ(object.symbols()[6].section, text);  // through the extended index table
    EXPECT_EQ(object.symbols()[6].shndx, SHN_XINDEX);
    const auto& unreadable = object.symbols().back();
    EXPECT_FALSE(unreadable.name.has_value());
    EXPECT_TRUE(unreadable.is_definition());
    // symbol() looks up by ELF index, so 0 (the null symbol) and size() + 1 (one past the last
    // valid index) both fail.
    EXPECT_FALSE(object.symbol(0).ok());
    EXPECT_FALSE(object.symbol(object.symbols().size() + 1).ok());
}

// A section's relocations are gathered from every REL and RELA table whose info names it, but a
// table linked elsewhere than the symbol table, or with info 0, is skipped.
TEST(ObjectReader, RelocationsComeFromEveryTableOfTheirSection) {
    ElfBuilder builder;
    const auto text = builder.text(".text", Bytes(16));
    const auto data = builder.data(".data", Bytes(8));
    const auto callee = builder.undefined("callee");
    builder.relocations(text, {{.offset = 4, .symbol = callee, .type = 7, .addend = -8}});
    builder.relocations(data, {{.offset = 0, .symbol = callee, .type = 4, .addend = 5}});
    // A REL table for the same section, with symbol 0, so the reader reports no symbol for this
    // entry.
    builder.relocations(text, {{.offset = 8, .symbol = 0, .type = 3, .addend = 99}}, /*rela=*/false);
    // Tables against another symbol table, or without a target, do not count.
    builder.section({.name = ".rela.other", .type = SHT_RELA, .data = Bytes(12), .link = 0, .info = text});
    // Bytes(12) is one Elf32_Rela entry, so each stray table holds a real entry that would show up
    // in the counts below if it were attached.
    builder.section({.name = ".rela.none", .type = SHT_RELA, .data = Bytes(12), .info = 0});

    const auto object = parse(builder.build());
    const auto& relocations = object.relocations(text);
    // Two entries means both .text tables were merged, the RELA one first as it was added first,
    // while the stray tables added nothing.
    ASSERT_EQ(relocations.size(), 2u);
    EXPECT_EQ(relocations[0].offset, 4u);
    EXPECT_EQ(relocations[0].symbol, std::optional<std::size_t>(callee));
    EXPECT_EQ(relocations[0].addend, -8);
    EXPECT_EQ(relocations[0].type, 7u);
    EXPECT_EQ(relocations[1].symbol, std::nullopt);
    EXPECT_EQ(relocations[1].addend, 0);  // REL entries carry no addend
    EXPECT_EQ(relocations[1].type, 3u);
    EXPECT_EQ(object.relocations(data).size(), 1u);
    // The highest section index has no tables aimed at it, so the lookup gives an empty list
    // rather than an error.
    EXPECT_TRUE(object.relocations(object.sections().size()).empty());
}

// Repeating 300 bytes of i % 7 compress well, so the header's size differs from the contents and
// section_data must inflate them.
TEST(ObjectReader, CompressedSectionsAreInflated) {
    ElfBuilder builder;
    Bytes contents;
    for (int i = 0; i < 300; ++i) contents.push_back(static_cast<std::byte>(i % 7));
    const auto index = builder.section({.name = ".debug_info", .data = contents, .compress = true});
    const auto object = parse(builder.build());
    const auto& section = object.sections()[index - 1];
    EXPECT_TRUE(section.compressed());
    EXPECT_NE(section.size, contents.size());
    // Reading twice checks that a second call gives the same inflated bytes as the first.
    for (int round = 0; round < 2; ++round) {
        auto data = object.section_data(index);
        ASSERT_TRUE(data.ok()) << data.error().message;
        EXPECT_EQ(data.value(), contents);
    }
}

// Starts from a valid compressed, allocated .text and patches one 32-bit field per case; parsing
// still succeeds, and the matching error comes from section_data.
TEST(ObjectReader, LoadedAndBrokenCompressedSections) {
    Bytes contents;
    for (int i = 0; i < 300; ++i) contents.push_back(static_cast<std::byte>(i % 7));
    ElfBuilder builder;
    const auto index = builder.section(
        {.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR, .addralign = 4, .data = contents, .compress = true});
    const Bytes good = builder.build();
    auto inflated = parse(good).section_data(index);
    ASSERT_TRUE(inflated.ok()) << inflated.error().message;
    EXPECT_EQ(inflated.value(), contents);

    // In an Elf32_Shdr, sh_offset sits at byte 16 and sh_size at byte 20; the Elf32_Chdr starts at
    // sh_offset with ch_type at 0 and ch_size at 4.
    const std::size_t header = section_header(good, index);
    const std::size_t offset = get_u32(good, header + 16);
    const std::size_t size = get_u32(good, header + 20);
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        std::string message;
    };
    // Setting ch_size to 301, 299 or 0xFFFFFFFF gives a size mismatch, and ch_type 7 is rejected.
    // Cutting sh_size by 6 truncates the stream, while sh_size 8 is shorter than the 12-byte
    // header. Overwriting the first stream word corrupts the stream.
    const Case cases[] = {
        {"stated size too large", offset + 4, 301, "compressed ELF section 1 does not inflate to its stated size"},
        {"stated size too small", offset + 4, 299, "compressed ELF section 1 does not inflate to its stated size"},
        {"stated size huge", offset + 4, 0xFFFFFFFF, "compressed ELF section 1 does not inflate to its stated size"},
        {"unknown algorithm", offset, 7, "unsupported compression type 7 in ELF section 1"},
        {"stream cut short", header + 20, static_cast<std::uint32_t>(size - 6), "corrupt compressed ELF section 1"},
        {"header cut short", header + 20, 8, "truncated compression header in ELF section 1"},
        {"stream damaged", offset + sizeof(Elf32_Chdr), 0xFFFFFFFF, "corrupt compressed ELF section 1"},
    };
    for (const auto& c : cases) {
        Bytes broken = good;
        put_u32(broken, c.at, c.value);
        auto data = parse(broken).section_data(index);
        ASSERT_FALSE(data.ok()) << c.what;
        EXPECT_EQ(data.error().message, c.message) << c.what;
    }
}

// Section contents must fit in the file, checked by parse itself. The 8-byte .text overruns at an
// offset 4 bytes before the end, as it does with a huge size or with an offset plus size that
// wraps.
TEST(ObjectReader, SectionContentsMustLieInTheFile) {
    ElfBuilder builder;
    const auto text = builder.text(".text", words({1, 2}));
    const auto bss = builder.bss(".bss", 0xF0000000);
    const Bytes good = builder.build();
    // Uninitialised sections claim no file bytes.
    EXPECT_EQ(parse(good).sections()[bss - 1].size, 0xF0000000u);

    const std::size_t header = section_header(good, text);
    Bytes huge = good;
    put_u32(huge, header + 20, 0xF0000000);
    Bytes past_end = good;
    put_u32(past_end, header + 16, static_cast<std::uint32_t>(good.size() - 4));
    // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits.
    Bytes wrapping = good;
    put_u32(wrapping, header + 16, 0xFFFFFFF0);
    put_u32(wrapping, header + 20, 0x20);
    for (const Bytes* object : {&huge, &past_end, &wrapping}) {
        auto parsed = ObjectFile::parse(*object);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message, "ELF section 1 data lies outside the file");
    }
}

// Entry and machine come from the ELF header, and a NOBITS section reads as empty. Segment bounds
// are checked only when segment_data is called.
TEST(ObjectReader, SectionAndSegmentContents) {
    ElfBuilder builder;
    builder.entry(0x4c010);
    const auto text = builder.text(".text", bytes("abcd"));
    const auto bss = builder.bss(".bss", 64);
    builder.segment({.vaddr = 0x4c010, .memsz = 8, .data = bytes("payload!")});
    builder.segment({.type = PT_NOTE, .vaddr = 0, .memsz = 0, .data = {}});
    // Offset 0xFFFFFFF0 plus filesz 0x20 wraps in 32 bits; the object still parses, and the
    // failure appears only when this segment's data is read.
    builder.segment({.vaddr = 0x50000, .memsz = 4, .offset = 0xFFFFFFF0, .filesz = 0x20});
    const auto object = parse(builder.build());

    EXPECT_EQ(object.entry(), 0x4c010u);
    EXPECT_EQ(object.machine(), kColossus);
    EXPECT_EQ(object.section_data(text).value(), bytes("abcd"));
    // The 64-byte .bss has no file contents, so its data is empty rather than 64 zeros.
    EXPECT_TRUE(object.section_data(bss).value().empty());
    EXPECT_FALSE(object.section_data(0).ok());

    ASSERT_EQ(object.segments().size(), 3u);
    // A segment built with no type given comes out as PT_LOAD.
    EXPECT_EQ(object.segments()[0].type, static_cast<std::uint32_t>(PT_LOAD));
    EXPECT_EQ(object.segments()[0].virtual_address, 0x4c010u);
    auto payload = object.segment_data(object.segments()[0]);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(Bytes(payload.value().begin(), payload.value().end()), bytes("payload!"));
    EXPECT_EQ(object.segments()[1].type, static_cast<std::uint32_t>(PT_NOTE));
    EXPECT_FALSE(object.segment_data(object.segments()[2]).ok());
}

TEST(ObjectReader, RejectsMalformedTables) {
    // Each call builds a fresh valid object, so every case below damages only one thing.
    auto base = [] {
        ElfBuilder builder;
        const auto text = builder.text(".text", Bytes(8));
        builder.relocations(text, {{.offset = 0, .symbol = builder.undefined("x"), .type = 4}});
        return builder;
    };
    const Bytes good = base().build();
    ASSERT_TRUE(ObjectFile::parse(good).ok());

    EXPECT_FALSE(ObjectFile::parse(bytes("not an object")).ok());
    // 30 bytes is shorter than the 52-byte ELF32 header.
    EXPECT_FALSE(ObjectFile::parse(Bytes(good.begin(), good.begin() + 30)).ok());

    // Offset 32 is e_shoff in an Elf32_Ehdr; a start 8 bytes before the end leaves no room for
    // even one 40-byte section header.
    Bytes bad_table = good;
    put_u32(bad_table, 32, static_cast<std::uint32_t>(good.size() - 8));  // e_shoff past the end
    EXPECT_FALSE(ObjectFile::parse(bad_table).ok());

    // A relocation table that names a section past the header table.
    ElfBuilder builder = base();
    // Unlike the stray tables with info 0, which are skipped, an info of 99 beyond the header
    // table fails the whole parse.
    builder.section({.name = ".rela.far", .type = SHT_RELA, .data = Bytes(12), .info = 99});
    EXPECT_FALSE(ObjectFile::parse(builder.build()).ok());

    // A symbol table whose data lies outside the file.
    ElfBuilder symbols = base();
    const Bytes object = symbols.build();
    Bytes bad_symbols = object;
    const std::size_t symtab_header = section_header(object, symbols.symtab_index());
    // The symbol table is moved to start exactly at the end of the file, so none of its entries
    // can be read.
    put_u32(bad_symbols, symtab_header + 16, static_cast<std::uint32_t>(object.size()));  // sh_offset
    EXPECT_FALSE(ObjectFile::parse(bad_symbols).ok());
}

}  // namespace
