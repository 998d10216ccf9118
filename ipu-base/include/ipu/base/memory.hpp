#pragma once
// Hints to the system about how the process's own memory is about to be
// used. They change what a page fault costs, never what the memory holds.

#include <cstddef>
#include <span>

namespace ipu::memory {

// A transparent huge page on x86-64.
inline constexpr std::size_t huge_page_size = std::size_t{2} << 20;

// The whole huge pages that lie inside `bytes`: empty when none fits.
std::span<std::byte> huge_page_interior(std::span<std::byte> bytes) noexcept;

// Asks the system to back the whole huge pages inside `bytes` with huge
// pages. A large buffer never touched so far and about to be written from
// end to end then takes one page fault per 2 MiB instead of one per 4 KiB,
// which is most of what a fresh buffer costs. Only a hint: where the system
// offers no huge pages nothing changes, and nothing fails.
void prefer_huge_pages(std::span<std::byte> bytes) noexcept;

}  // namespace ipu::memory
