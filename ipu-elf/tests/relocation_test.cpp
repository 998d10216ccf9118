// Colossus relocations, with the worked values of their definition.

#include <gtest/gtest.h>

#include "ipu/elf/relocation.hpp"
#include "varnel/testing/elf_builder.hpp"

namespace {

using varnel::testing::elf::Bytes;
using varnel::testing::elf::bytes;
using varnel::testing::elf::words;

// One relocation applied to a copy of image; the base-relative types subtract image_base from
// value first.
struct Case {
    std::uint32_t type;
    std::uint64_t value;
    std::uint32_t image_base;
    Bytes image;         // before
    std::size_t offset;
    Bytes expected;      // after; ignored when `error` is set
    std::string error;   // the link error's detail
};

// Type 6 stores (value - base) / 4 in 16 bits: (0x4c010 - 0x4c000) / 4 = 4. An unaligned 0x12
// fails, as do a value below the base and 0x40000 / 4 = 0x10000. Types 7, 8, 14, 15 and 16 scale
// the value itself by 4, 4, 8, 16 and 32; for example, type 14 stores 0x7FFF8 / 8 = 0xFFFF.
TEST(Relocations, WorkedValues) {
    // Eight zero bytes serve as the image for the bound checks at the end. Type 2 writes two bytes
    // at offset 6 and just fits. Wider writes at 5 or 6, type 5's eight bytes at 1, and SIZE_MAX,
    // whose end would wrap, all fail.
    const Bytes zeros(8);
    // Types 3, 7, 8 and 17 keep the word's upper bits: 0x12345678 with 0xFFFFC / 4 = 0x3FFFF in
    // the low 18 bits gives 0x1237FFFF. Type 9 splits its 16 bits: 0x1234 puts 0x234 in bits 0 to
    // 11 and 0x1 in bits 16 to 19, giving 0x00010234.
    const Case cases[] = {
        {0, 0xdeadbeef, 0, zeros, 100, zeros, ""},
        {1, 0xab, 0, bytes({1, 2}), 1, bytes({1, 0xab}), ""},
        {1, 0x100, 0, bytes({1, 2}), 0, {}, "unrepresentable relocation type 1 value 0x100"},
        {1, 5, 0, bytes({1, 2}), 2, {}, "unrepresentable relocation type 1 value 0x5"},
        {2, 0xFFFF, 0, bytes({0, 0, 7}), 0, bytes({0xff, 0xff, 7}), ""},
        {2, 0x10000, 0, bytes({0, 0}), 0, {}, "unrepresentable relocation type 2 value 0x10000"},
        {2, 0x1234, 0, bytes({9, 9, 0, 0}), 2, bytes({9, 9, 0x34, 0x12}), ""},
        {3, 0xFFFFF, 0, words({0x12345678}), 0, words({0x123fffff}), ""},
        {3, 0x100000, 0, words({0x12345678}), 0, {}, "unrepresentable relocation type 3 value 0x100000"},
        {4, 0xFFFFFFFF, 0, zeros, 4, bytes({0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}), ""},
        {4, 0x100000000, 0, zeros, 0, {}, "unrepresentable relocation type 4 value 0x100000000"},
        {5, 0x0102030405060708, 0, zeros, 0, bytes({8, 7, 6, 5, 4, 3, 2, 1}), ""},
        {6, 0x4c010, 0x4c000, bytes({0, 0}), 0, bytes({4, 0}), ""},
        {6, 0x4c012, 0x4c000, bytes({0, 0}), 0, {}, "unrepresentable relocation type 6 value 0x12"},
        {6, 0x4bffc, 0x4c000, bytes({0, 0}), 0, {}, "unrepresentable relocation type 6 value 0x4bffc"},
        {6, 0x4c000 + 0x40000, 0x4c000, bytes({0, 0}), 0, {}, "unrepresentable relocation type 6 value 0x10000"},
        {7, 0xFFFFC, 0, words({0x12345678}), 0, words({0x1237ffff}), ""},
        {7, 0x100000, 0, words({0x12345678}), 0, {}, "unrepresentable relocation type 7 value 0x40000"},
        {7, 6, 0, words({0x12345678}), 0, {}, "unrepresentable relocation type 7 value 0x6"},
        {8, 0x1FFFFC, 0, words({0xffffffff}), 0, words({0xffffffff}), ""},
        {8, 0x4, 0, words({0xffffffff}), 0, words({0xfff80001}), ""},
        {8, 0x200000, 0, words({0}), 0, {}, "unrepresentable relocation type 8 value 0x80000"},
        {9, 0x5bffc, 0x4c000, words({0xffffffff}), 0, words({0xfff3ffff}), ""},
        {9, 0x4c000 + 4 * 0x1234, 0x4c000, words({0}), 0, words({0x00010234}), ""},
        {9, 0x8c000, 0x4c000, words({0}), 0, {}, "unrepresentable relocation type 9 value 0x10000"},
        {9, 0x4c002, 0x4c000, words({0}), 0, {}, "unrepresentable relocation type 9 value 0x4c002"},
        {9, 0x4bffc, 0x4c000, words({0}), 0, {}, "unrepresentable relocation type 9 value 0x4bffc"},
        {14, 0x7FFF8, 0, bytes({0, 0}), 0, bytes({0xff, 0xff}), ""},
        {14, 0x80008, 0, bytes({0, 0}), 0, {}, "unrepresentable relocation type 14 value 0x10001"},
        {14, 0x80004, 0, bytes({0, 0}), 0, {}, "unrepresentable relocation type 14 value 0x80004"},
        {15, 0x100, 0, bytes({0, 0}), 0, bytes({0x10, 0}), ""},
        {15, 0x108, 0, bytes({0, 0}), 0, {}, "unrepresentable relocation type 15 value 0x108"},
        {16, 0x1FFFE0, 0, bytes({0, 0}), 0, bytes({0xff, 0xff}), ""},
        {16, 0x200000, 0, bytes({0, 0}), 0, {}, "unrepresentable relocation type 16 value 0x10000"},
        {17, 0x1FFFFF, 0, words({0xffe00000}), 0, words({0xffffffff}), ""},
        {17, 0x200000, 0, words({0}), 0, {}, "unrepresentable relocation type 17 value 0x200000"},
        // The bound is the whole image.
        {2, 1, 0, zeros, 6, bytes({0, 0, 0, 0, 0, 0, 1, 0}), ""},
        {4, 1, 0, zeros, 6, {}, "relocation outside section"},
        {3, 1, 0, zeros, 5, {}, "relocation outside section"},
        {5, 1, 0, zeros, 1, {}, "relocation outside section"},
        {2, 1, 0, zeros, SIZE_MAX, {}, "relocation outside section"},
        {10, 0, 0, zeros, 0, {}, "unknown Colossus relocation 10"},
        {11, 0, 0, zeros, 0, {}, "unknown Colossus relocation 11"},
        {12, 0, 0, zeros, 0, {}, "unknown Colossus relocation 12"},
        {13, 0, 0, zeros, 0, {}, "unknown Colossus relocation 13"},
        {18, 0, 0, zeros, 0, {}, "unknown Colossus relocation 18"},
        {255, 0, 0, zeros, 0, {}, "unknown Colossus relocation 255"},
    };
    for (const auto& c : cases) {
        Bytes image = c.image;
        auto result = ipu::elf::apply_relocation(image, c.offset, c.type, c.value, c.image_base);
        const std::string label = "type " + std::to_string(c.type) + " value " + std::to_string(c.value);
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok()) << label << ": " << result.error().display();
            EXPECT_EQ(image, c.expected) << label;
        } else {
            ASSERT_FALSE(result.ok()) << label;
            EXPECT_EQ(result.error().display(), "link error: " + c.error) << label;
            // A failed relocation must leave the image exactly as it was, so nothing is written
            // before the range check.
            EXPECT_EQ(image, c.image) << label << " changed the image";
        }
    }
}

// read_u32 at 1 would need bytes 1 to 4 of a 4-byte image, and a 2-byte write at 3 would reach
// byte 4, so both fail and the image stays unchanged.
TEST(Relocations, WordAccessIsBounded) {
    Bytes image = words({0x11223344});
    EXPECT_EQ(ipu::elf::read_u32(image, 0).value(), 0x11223344u);
    EXPECT_FALSE(ipu::elf::read_u32(image, 1).ok());
    EXPECT_FALSE(ipu::elf::write(image, 3, bytes({1, 2})).ok());
    EXPECT_EQ(image, words({0x11223344}));
}

}  // namespace
