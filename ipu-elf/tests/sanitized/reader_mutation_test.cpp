// Mutated objects through the reader, the summary and the linker, built with
// AddressSanitizer and UndefinedBehaviorSanitizer: every outcome is a value
// or an error, never a crash or a stray memory access.

#include <gtest/gtest.h>

#include <random>

#include "ipu/elf/link.hpp"
#include "ipu/elf/object.hpp"
#include "ipu/elf/summary.hpp"
#include "varnel/testing/elf_builder.hpp"

namespace {

using namespace varnel::testing::elf;

Bytes rich_object() {
    ElfBuilder builder;
    builder.entry(0x4c010);
    const auto text = builder.text(".text", words({1, 2, 3, 4, 5, 6}), 8);
    const auto data = builder.data(".data", words({7, 8}));
    const auto bss = builder.bss(".bss", 32);
    Bytes debug;
    for (int i = 0; i < 200; ++i) debug.push_back(static_cast<std::byte>(i & 15));
    builder.section({.name = ".debug_info", .data = debug, .compress = true});
    // A loaded compressed section whose stated size is its inflated size.
    const auto table = builder.section({.name = ".rodata.z", .flags = SHF_ALLOC, .data = debug,
                                        .size = static_cast<std::uint32_t>(debug.size()), .compress = true});
    builder.symbol({.name = "k.c", .type = STT_FILE, .bind = STB_LOCAL, .shndx = SHN_ABS});
    builder.section_symbol(text);
    const auto main = builder.function("main", text);
    const auto value = builder.object("value", data);
    builder.object("buffer", bss);
    builder.symbol({.name = "far", .type = STT_FUNC, .extended_index = text});
    const auto ext = builder.undefined("external");
    builder.absolute("LIMIT", 0x40);
    builder.relocations(text, {{.offset = 0, .symbol = value, .type = 4},
                               {.offset = 4, .symbol = main, .type = 6},
                               {.offset = 8, .symbol = ext, .type = 7, .addend = 4},
                               {.offset = 12, .symbol = 0, .type = 0}});
    builder.relocations(data, {{.offset = 0, .symbol = main, .type = 4},
                               {.offset = 4, .symbol = builder.object("table", table), .type = 4}},
                        /*rela=*/false);
    builder.segment({.vaddr = 0x4c010, .memsz = 24, .data = words({1, 2, 3})});
    builder.segment({.vaddr = 0x4c000, .memsz = 0, .data = {}});
    return builder.build();
}

void mutate(Bytes& bytes, std::mt19937& random) {
    const std::uint32_t interesting[] = {0, 1, 0x7F, 0x80, 0xFF, 0xFFFF, 0xFF00, 0xFFF1, 0xFFFF,
                                         0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF0,
                                         static_cast<std::uint32_t>(bytes.size())};
    const int count = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < count && !bytes.empty(); ++i) {
        const std::size_t at = random() % bytes.size();
        switch (random() % 5) {
            case 0: bytes[at] = static_cast<std::byte>(random()); break;
            case 1: bytes[at] ^= static_cast<std::byte>(1u << (random() % 8)); break;
            case 2:
                if (at + 4 <= bytes.size()) {
                    put_u32(bytes, at & ~std::size_t{3}, interesting[random() % std::size(interesting)]);
                }
                break;
            case 3:
                if (at + 2 <= bytes.size()) {
                    put_u16(bytes, at, static_cast<std::uint16_t>(interesting[random() % std::size(interesting)]));
                }
                break;
            case 4: bytes.resize(at); break;
        }
    }
}

// Everything the reader offers, the way its users call it.
void exercise(const Bytes& bytes) {
    (void)ipu::elf::inspect_object(bytes);
    auto parsed = ipu::elf::ObjectFile::parse(bytes);
    if (!parsed.ok()) return;
    const auto& object = parsed.value();
    std::uint64_t uninitialised = 0;
    bool small = true;
    for (const auto& section : object.sections()) {
        (void)object.section_data(section.index);
        for (const auto& relocation : object.relocations(section.index)) {
            if (relocation.symbol) (void)object.symbol(*relocation.symbol);
        }
        if (section.type == SHT_NOBITS) uninitialised += section.size;
        small = small && section.alignment <= 4096;
    }
    for (const auto& symbol : object.symbols()) (void)object.section(symbol.section);
    for (const auto& segment : object.segments()) (void)object.segment_data(segment);
    // Parsing bounds every section with file contents by the file, so the
    // image can only grow large through uninitialised sections and alignment
    // gaps, which the linker must honour; keep those bounded.
    if (small && uninitialised < (1u << 20)) {
        std::vector<std::span<const std::byte>> inputs{bytes};
        ipu::elf::LinkOptions options{.image_base = 0x4c000, .entry_symbol = "main",
                                      .externals = {{"external", 0x50000}}};
        (void)ipu::elf::link(inputs, options);
    }
}

TEST(ReaderMutation, SeededMutationsNeverCrash) {
    const Bytes base = rich_object();
    exercise(base);
    ASSERT_TRUE(ipu::elf::inspect_object(base).ok());
    std::vector<std::span<const std::byte>> inputs{base};
    auto linked = ipu::elf::link(inputs, {.image_base = 0x4c000, .entry_symbol = "main",
                                          .externals = {{"external", 0x50000}}});
    // The unmutated object links as far as its deliberate relocation
    // without symbol, its compressed sections placed and copied.
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().display(), "link error: unsupported relocation target Absolute");
    std::mt19937 random(20240611);
    for (int round = 0; round < 4000; ++round) {
        Bytes bytes = base;
        mutate(bytes, random);
        exercise(bytes);
    }
}

}  // namespace
