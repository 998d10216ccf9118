#pragma once
// The exchange lowering's working parts: the allocation index, the staging
// carry-over between phases, and the grouping, colouring and slot ordering
// of one Exchange phase's transfers. Schedule::lower_exchanges ties them
// together with the addressing and program composition.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ipu/compiler/error.hpp"
#include "ipu/compiler/location.hpp"
#include "ipu/compiler/schedule.hpp"

namespace ipu::compiler {

inline constexpr std::size_t NO_ALLOCATION = std::numeric_limits<std::size_t>::max();

// The allocations of one location in ascending list order. Copies are
// independent searches.
class AllocationCandidates {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Allocation;
        using difference_type = std::ptrdiff_t;
        using pointer = const Allocation*;
        using reference = const Allocation&;

        iterator() = default;
        iterator(const AllocationCandidates* owner, std::size_t current) : owner_(owner), current_(current) {}
        reference operator*() const { return owner_->allocations_[current_]; }
        pointer operator->() const { return &owner_->allocations_[current_]; }
        iterator& operator++() {
            current_ = owner_->next_[current_];
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator& other) const { return current_ == other.current_; }

    private:
        const AllocationCandidates* owner_ = nullptr;
        std::size_t current_ = NO_ALLOCATION;
    };

    AllocationCandidates(std::span<const Allocation> allocations, std::span<const std::size_t> next,
                         std::size_t current)
        : allocations_(allocations), next_(next), current_(current) {}

    iterator begin() const { return iterator(this, current_); }
    iterator end() const { return iterator(this, NO_ALLOCATION); }
    bool empty() const { return current_ == NO_ALLOCATION; }

private:
    std::span<const Allocation> allocations_;
    std::span<const std::size_t> next_;
    std::size_t current_;
};

// Finds a schedule's allocations by location with one lookup and a walk of
// that location's chain. Borrows the allocation list.
class AllocationIndex {
public:
    explicit AllocationIndex(std::span<const Allocation> allocations);

    AllocationCandidates at(TensorId tensor, std::uint16_t tile) const;

private:
    std::span<const Allocation> allocations_;
    // For allocation i, the next one of the same location, or NO_ALLOCATION.
    std::vector<std::size_t> next_;
    // Each location's first allocation.
    std::unordered_map<Location, std::size_t, TupleHash> by_location_;
};

using LocationSet = std::unordered_set<Location, TupleHash>;

// Whether the tensor can be read on the tile: a location of `available`, or
// a home (Home or HomeAlias) allocation of whatever live range.
bool location_available(const LocationSet& available, const AllocationIndex& index, TensorId tensor,
                        std::uint16_t tile);

// Which staged copies of earlier Exchange phases are still live, phase by
// phase.
class StagingCarryOver {
public:
    StagingCarryOver(std::span<const Allocation> allocations, std::size_t phase_count);

    // Applied at the start of every phase, in index order.
    void enter_phase(std::size_t phase);

    const LocationSet& available() const { return available_; }

private:
    std::vector<std::vector<Location>> additions_;
    std::vector<std::vector<Location>> removals_;
    LocationSet available_;
    std::unordered_map<Location, std::size_t, TupleHash> counts_;
};

// The transfers of one phase that move one tensor, with one byte count, out
// of one tile.
struct PendingGroup {
    std::uint16_t source = 0;
    TensorId tensor;
    std::uint32_t bytes = 0;
    // Destination tile and fixed staging address, ascending by tile.
    std::vector<std::pair<std::uint16_t, std::optional<std::uint32_t>>> destinations;
    bool operator==(const PendingGroup&) const = default;
};

// Groups the (validated) transfers by source, tensor and bytes, in order of
// first appearance.
std::vector<PendingGroup> group_transfers(const std::vector<Transfer>& transfers);

// DSATUR colouring of the groups' conflict graph (groups sharing any tile
// conflict). Every tile must lie below `tile_count`.
std::vector<std::size_t> color_groups(const std::vector<PendingGroup>& groups, std::size_t tile_count);

// Orders the colour classes into slots so that every group's source holds its
// tensor when its slot runs; `available` starts as the carried set.
CompileResult<std::vector<std::vector<PendingGroup>>> order_slots(std::uint64_t phase,
                                                                  const std::vector<PendingGroup>& groups,
                                                                  const std::vector<std::size_t>& colors,
                                                                  LocationSet available, const AllocationIndex& index);

}  // namespace ipu::compiler
