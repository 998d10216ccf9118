/*
 * Writes relocated values into a section image in little-endian order. apply_relocation picks a
 * field layout by relocation type number, checks that the value fits, and stores it through write
 * or patch_word, both of which bounds-check the offset against the image. A value that cannot be
 * encoded yields an unrepresentable link error naming the type and the offending value.
 */
#include "ipu/elf/relocation.hpp"

#include <cstring>

#include <fmt/format.h>

#include "ipu/base/bytes.hpp"

namespace ipu::elf {

namespace {

Unexpected<ElfError> unrepresentable(std::uint32_t relocation, std::uint64_t value) {
    return fail(ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{:x}", relocation, value)));
}

// Replaces the bits of `mask` in the word at `offset` with `field`.
Result<void, ElfError> patch_word(std::span<std::byte> image, std::size_t offset, std::uint32_t mask,
                                  std::uint32_t field) {
    // Bits outside mask keep their old value, and bits of field outside mask are dropped.
    const std::uint32_t word = IPU_TRY(read_u32(image, offset));
    return write(image, offset, bytes::little_endian((word & ~mask) | (field & mask)));
}

// Types 2, 6, 14, 15 and 16: a scaled 16-bit value in two bytes.
Result<void, ElfError> store_scaled16(std::span<std::byte> image, std::size_t offset, std::uint32_t relocation,
                                      std::uint64_t value, std::uint64_t scale) {
    // For example scale 8 and value 0x40 store 8, while value 0x44 is rejected as not a multiple
    // of 8.
    if (value % scale != 0) return unrepresentable(relocation, value);
    const std::uint64_t quotient = value / scale;
    // When the quotient is too large, the error reports the quotient rather than the original
    // value.
    if (quotient > 0xFFFF) return unrepresentable(relocation, quotient);
    return write(image, offset, bytes::little_endian(static_cast<std::uint16_t>(quotient)));
}

}  // namespace

Result<std::uint32_t, ElfError> read_u32(std::span<const std::byte> image, std::size_t offset) {
    // The check subtracts rather than adding, so offset + 4 cannot overflow.
    if (offset > image.size() || image.size() - offset < 4) {
        return fail(ElfError::link("relocation outside section"));
    }
    return bytes::load_u32(image, offset);
}

Result<void, ElfError> write(std::span<std::byte> image, std::size_t offset, std::span<const std::byte> bytes) {
    if (offset > image.size() || image.size() - offset < bytes.size()) {
        return fail(ElfError::link("relocation outside section"));
    }
    std::memcpy(image.data() + offset, bytes.data(), bytes.size());
    return {};
}

Result<void, ElfError> apply_relocation(std::span<std::byte> image, std::size_t offset, std::uint32_t relocation,
                                        std::uint64_t value, std::uint32_t image_base) {
    switch (relocation) {
        case 0:
            // Type 0 leaves the image untouched.
            return {};
        case 1:
            // A place outside the image reads as an unrepresentable value.
            if (value > 0xFF || offset >= image.size()) return unrepresentable(relocation, value);
            image[offset] = static_cast<std::byte>(value);
            return {};
        case 2:
            return store_scaled16(image, offset, relocation, value, 1);
        case 3:
            // A 20-bit field in the low bits of the word; the upper 12 bits are kept.
            if (value >= (1u << 20)) return unrepresentable(relocation, value);
            return patch_word(image, offset, 0xFFFFF, static_cast<std::uint32_t>(value));
        case 4:
            if (value > 0xFFFFFFFF) return unrepresentable(relocation, value);
            return write(image, offset, bytes::little_endian(static_cast<std::uint32_t>(value)));
        case 5:
            // The full 64-bit value is written and never rejected.
            return write(image, offset, bytes::little_endian(value));
        case 6: {
            // For example image_base 0x1000 and value 0x1010 give difference 0x10, stored as 4.
            if (value < image_base) return unrepresentable(relocation, value);
            const std::uint64_t difference = value - image_base;
            if (difference % 4 != 0) return unrepresentable(relocation, difference);
            return store_scaled16(image, offset, relocation, difference, 4);
        }
        case 7:
        case 8: {
            // For example value 8 writes 2 into the low bits; value 0x100000 gives quotient
            // 0x40000, which needs 19 bits, so type 7 rejects it and type 8 accepts it.
            const std::uint32_t bits = relocation == 7 ? 18 : 19;
            if (value % 4 != 0) return unrepresentable(relocation, value);
            const std::uint64_t quotient = value / 4;
            if (quotient >= (std::uint64_t{1} << bits)) return unrepresentable(relocation, quotient);
            return patch_word(image, offset, (1u << bits) - 1, static_cast<std::uint32_t>(quotient));
        }
        case 9: {
            // Alignment is checked on the value itself, before image_base is subtracted.
            if (value % 4 != 0 || value < image_base) return unrepresentable(relocation, value);
            const std::uint64_t quotient = (value - image_base) / 4;
            if (quotient > 0xFFFF) return unrepresentable(relocation, quotient);
            // Value bits 0-11 go to word bits 0-11, bits 12-15 to word bits 16-19.
            const auto field = static_cast<std::uint32_t>((quotient & 0xFFF) | ((quotient & 0xF000) << 4));
            return patch_word(image, offset, 0x000F0FFF, field);
        }
        case 14:
            return store_scaled16(image, offset, relocation, value, 8);
        case 15:
            return store_scaled16(image, offset, relocation, value, 16);
        case 16:
            return store_scaled16(image, offset, relocation, value, 32);
        case 17:
            // A 21-bit unscaled field in the low bits of the word; the upper 11 bits are kept.
            if (value >= (1u << 21)) return unrepresentable(relocation, value);
            return patch_word(image, offset, (1u << 21) - 1, static_cast<std::uint32_t>(value));
        default:
            return fail(ElfError::link(fmt::format("unknown Colossus relocation {}", relocation)));
    }
}

}  // namespace ipu::elf
