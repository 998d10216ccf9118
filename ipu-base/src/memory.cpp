#include "ipu/base/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace ipu::memory {

std::span<std::byte> huge_page_interior(std::span<std::byte> bytes) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::uintptr_t end = begin + bytes.size();
    const std::uintptr_t first = (begin + (huge_page_size - 1)) & ~(huge_page_size - 1);
    const std::uintptr_t last = end & ~(huge_page_size - 1);
    // `first` can wrap only for a buffer at the very top of the address
    // space, which holds no whole huge page.
    if (first < begin || last <= first) return {};
    return bytes.subspan(first - begin, last - first);
}

void prefer_huge_pages(std::span<std::byte> bytes) noexcept {
    const std::span<std::byte> interior = huge_page_interior(bytes);
    // A refusal (no huge pages in this kernel) leaves the memory as it was.
    if (!interior.empty()) ::madvise(interior.data(), interior.size(), MADV_HUGEPAGE);
}

}  // namespace ipu::memory
