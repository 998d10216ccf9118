// The kernel object summary: header checks, symbol lists and its JSON form.

#include <gtest/gtest.h>

#include "ipu/elf/summary.hpp"
#include "varnel/testing/elf_builder.hpp"

namespace {

using namespace varnel::testing::elf;
using ipu::elf::ElfError;
using ipu::elf::inspect_object;

// inspect_object checks identification and machine before parsing any table: those failures are
// Link errors with no causes, while a table failure behind a correct header is an Object error.
TEST(ObjectSummary, HeaderChecksComeBeforeParsing) {
    const Bytes good = ElfBuilder().build();
    // Copies the valid empty object with one byte changed, so each case breaks one header field.
    auto with = [&](std::size_t offset, std::uint8_t value) {
        Bytes copy = good;
        copy[offset] = std::byte{value};
        return copy;
    };
    // Byte 18 is the low byte of e_machine; pairing the wrong machine with an e_shoff far past the
    // end shows that the machine check runs before table parsing.
    Bytes broken_tables = with(18, 62);
    put_u32(broken_tables, 32, 0xFFFFFF00);  // e_shoff far past the end
    Bytes colossus_broken = good;
    put_u32(colossus_broken, 32, 0xFFFFFF00);

    const std::string not_elf32 = "link error: kernel object is not little-endian ELF32";
    struct Case {
        const char* what;
        Bytes input;
        std::string message;
    };
    // A 19-byte prefix keeps the identification but stops before byte 19, the second byte of
    // e_machine, so it is reported like any other non-ELF32 input.
    const Case cases[] = {
        {"19 bytes of a valid identification", Bytes(good.begin(), good.begin() + 19), not_elf32},
        {"empty", Bytes{}, not_elf32},
        {"no magic", bytes("definitely not an ELF object"), not_elf32},
        {"64-bit", with(EI_CLASS, ELFCLASS64), not_elf32},
        {"big-endian", with(EI_DATA, ELFDATA2MSB), not_elf32},
        {"x86-64", with(18, 62), "link error: ELF machine 0x3e is not Colossus"},
        {"machine 3", with(18, 3), "link error: ELF machine 0x3 is not Colossus"},
        {"wrong machine and broken tables", broken_tables, "link error: ELF machine 0x3e is not Colossus"},
    };
    for (const auto& c : cases) {
        auto result = inspect_object(c.input);
        ASSERT_FALSE(result.ok()) << c.what;
        EXPECT_EQ(result.error().display(), c.message) << c.what;
        EXPECT_EQ(result.error().kind(), ElfError::Kind::Link) << c.what;
        EXPECT_TRUE(result.error().causes().empty()) << c.what;
    }

    // The same out-of-range e_shoff with the right machine gets past the header checks, so the
    // parser's message becomes both the detail and the single cause.
    auto broken = inspect_object(colossus_broken);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind(), ElfError::Kind::Object);
    EXPECT_EQ(broken.error().display(), "object error: " + broken.error().detail());
    EXPECT_EQ(broken.error().causes(), std::vector<std::string>{broken.error().detail()});
}

// Section names come in header order. Defined symbols are sorted byte-wise ("Main" before
// "helper") with duplicates kept, and undefined symbols are sorted too. Relocation types are
// sorted without repeats. File, section, "$x", common, absolute and TLS symbols are left out of
// the defined list, while a local label stays.
TEST(ObjectSummary, ListsSymbolsSectionsAndRelocationTypes) {
    ElfBuilder builder;
    const auto text = builder.text(".text", Bytes(16));
    builder.section({.name = "", .type = SHT_PROGBITS, .data = Bytes(4)});
    builder.section({.name = "unreadable", .type = SHT_PROGBITS, .data = Bytes(4)});
    builder.symbol({.name = "kernel.cpp", .type = STT_FILE, .bind = STB_LOCAL, .shndx = SHN_ABS});
    builder.section_symbol(text);
    builder.function("zeta", text);
    builder.function("helper", text, 4, STB_LOCAL);
    builder.function("helper", text, 8, STB_LOCAL);
    builder.function("Main", text, 12);
    builder.symbol({.name = "$x", .bind = STB_LOCAL, .shndx = text});
    builder.symbol({.name = "label", .bind = STB_LOCAL, .shndx = text});
    builder.object("common", SHN_COMMON);
    builder.absolute("LIMIT", 7);
    builder.symbol({.name = "tls", .type = STT_TLS, .shndx = text});
    const auto memcpy_symbol = builder.undefined("memcpy");
    builder.undefined("Abort");
    builder.relocations(text, {{.offset = 0, .symbol = memcpy_symbol, .type = 3},
                               {.offset = 4, .symbol = memcpy_symbol, .type = 1},
                               {.offset = 8, .symbol = memcpy_symbol, .type = 3}});
    // section_header(object, 3) is the "unreadable" section, and its first 32-bit word is sh_name,
    // so 0xFFFF moves its name past the name table.
    Bytes object = builder.build();
    // Point the third section's name outside the name table.
    put_u32(object, section_header(object, 3), 0xFFFF);

    auto summary = inspect_object(object);
    ASSERT_TRUE(summary.ok()) << summary.error().display();
    EXPECT_EQ(summary->architecture, "Colossus");
    // Seven sections give six names: the empty-named section and the one whose name cannot be read
    // yield a single "" between them.
    EXPECT_EQ(summary->sections,
              (std::vector<std::string>{".text", "", ".rela.text", ".symtab", ".strtab", ".shstrtab"}));
    EXPECT_EQ(summary->defined_symbols, (std::vector<std::string>{"Main", "helper", "helper", "label", "zeta"}));
    EXPECT_EQ(summary->undefined_symbols, (std::vector<std::string>{"Abort", "memcpy"}));
    // memcpy is relocated with types 3, 1 and 3, and the summary gives 1, 3.
    EXPECT_EQ(summary->relocation_types, (std::vector<std::uint32_t>{1, 3}));
}

// With only file and section symbols and no relocation table, all three lists come out empty
// rather than failing.
TEST(ObjectSummary, ObjectWithoutSymbolsOrRelocations) {
    ElfBuilder builder;
    const auto text = builder.text(".text", Bytes(4));
    builder.symbol({.name = "a.c", .type = STT_FILE, .bind = STB_LOCAL, .shndx = SHN_ABS});
    builder.section_symbol(text);
    auto summary = inspect_object(builder.build());
    ASSERT_TRUE(summary.ok());
    EXPECT_TRUE(summary->defined_symbols.empty());
    EXPECT_TRUE(summary->undefined_symbols.empty());
    EXPECT_TRUE(summary->relocation_types.empty());
}

// to_json writes fields in declaration order with two-space indentation and one array element per
// line. An empty vector becomes [], and a quote inside a name is escaped.
TEST(ObjectSummary, JsonFormKeepsFieldOrder) {
    const ipu::elf::ObjectSummary summary{.architecture = "Colossus",
                                          .sections = {".text", "quote\"d"},
                                          .defined_symbols = {"main"},
                                          .undefined_symbols = {},
                                          .relocation_types = {6, 9}};
    EXPECT_EQ(ipu::elf::to_json(summary),
              "{\n"
              "  \"architecture\": \"Colossus\",\n"
              "  \"sections\": [\n"
              "    \".text\",\n"
              "    \"quote\\\"d\"\n"
              "  ],\n"
              "  \"defined_symbols\": [\n"
              "    \"main\"\n"
              "  ],\n"
              "  \"undefined_symbols\": [],\n"
              "  \"relocation_types\": [\n"
              "    6,\n"
              "    9\n"
              "  ]\n"
              "}");
}

// Each ElfError kind has its own display prefix. Io and Object list their message as the single
// cause, while Tool and Link list none. The debug form wraps the kind name around the detail:
// quoted and escaped for the string kinds, and as code and message for I/O.
TEST(ElfErrorForms, DisplayCausesAndDebug) {
    struct Case {
        ElfError error;
        std::string display;
        std::vector<std::string> causes;
        std::string debug;
    };
    const Case cases[] = {
        {ipu::io::IoError{2}, "I/O error: No such file or directory (os error 2)",
         {"No such file or directory (os error 2)"}, "Io(Os { code: 2, message: \"No such file or directory\" })"},
        {ipu::elf::ObjectError{"invalid ELF header"}, "object error: invalid ELF header", {"invalid ELF header"},
         "Object(\"invalid ELF header\")"},
        {ElfError::tool("popc exited with exit status: 1"), "tool failed: popc exited with exit status: 1", {},
         "Tool(\"popc exited with exit status: 1\")"},
        {ElfError::link("duplicate symbol \"f\""), "link error: duplicate symbol \"f\"", {},
         "Link(\"duplicate symbol \\\"f\\\"\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.causes(), c.causes);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

}  // namespace
