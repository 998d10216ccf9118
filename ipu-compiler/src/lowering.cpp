/*
 * Lowers the Exchange phases of a schedule into per-tile exchange programs. For each Exchange
 * phase the transfers are checked, merged into groups that share a source tile, tensor and size,
 * and colored so that no two groups of one color meet on a tile. The color classes are then
 * ordered into slots in which every source is already held. PhaseComposer resolves source and
 * destination addresses through an AllocationIndex, plans each group as a point-to-point or offset
 * multicast, appends the rows to per-tile builders and starts each slot one cycle after the
 * earlier slots end. StagingCarryOver tracks which earlier staging buffers still hold data and
 * must be entered for every phase in ascending order.
 */
#include "ipu/compiler/lowering.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <queue>
#include <string>
#include <tuple>

#include "ipu/base/log.hpp"
#include "ipu/compiler/memory.hpp"
#include "ipu/exchange/editing.hpp"
#include "ipu/exchange/instruction.hpp"
#include "ipu/exchange/program_builder.hpp"

namespace ipu::compiler {

namespace ex = ipu::exchange;

// Builds one singly linked chain per (tensor, tile). by_location_ holds each chain's head index
// and next_[i] the index after i. Walking the allocations backwards and pushing each onto the
// front leaves every chain in ascending index order, so lookups visit allocations in the order
// they were made. For example, indices 2 and 7 at one location give head 2 and next_[2] = 7.
AllocationIndex::AllocationIndex(std::span<const Allocation> allocations)
    : allocations_(allocations), next_(allocations.size(), NO_ALLOCATION) {
    for (std::size_t i = allocations.size(); i-- > 0;) {
        auto [entry, inserted] = by_location_.try_emplace(Location{allocations[i].tensor, allocations[i].tile}, i);
        if (!inserted) {
            next_[i] = entry->second;
            entry->second = i;
        }
    }
}

// An unknown location yields candidates starting at NO_ALLOCATION, the value that ends every chain
// in next_.
AllocationCandidates AllocationIndex::at(TensorId tensor, std::uint16_t tile) const {
    const auto found = by_location_.find(Location{tensor, tile});
    return AllocationCandidates(allocations_, next_, found == by_location_.end() ? NO_ALLOCATION : found->second);
}

// A source counts as held when the given set names its location, or when any allocation there has
// a kind that has_home_address accepts.
bool location_available(const LocationSet& available, const AllocationIndex& index, TensorId tensor,
                        std::uint16_t tile) {
    if (available.contains(Location{tensor, tile})) return true;
    const AllocationCandidates candidates = index.at(tensor, tile);
    return std::any_of(candidates.begin(), candidates.end(),
                       [](const Allocation& allocation) { return has_home_address(allocation.kind); });
}

// Turns each staging allocation into an add event and a remove event over phases 0..phase_count.
// Data staged in phase p is first readable in p + 1 (saturating at UINT64_MAX), never before
// live_from, and is removed at live_until. For example, staging phase 2, live_from 2, live_until 5
// and 10 phases add the location at 3 and remove it at 5, so it is available in phases 3 and 4.
// Allocations that are never available, or only from phase_count on, are skipped, and removals
// past phase_count are dropped.
StagingCarryOver::StagingCarryOver(std::span<const Allocation> allocations, std::size_t phase_count)
    : additions_(phase_count + 1), removals_(phase_count + 1) {
    for (const Allocation& allocation : allocations) {
        const auto* staging = std::get_if<ExchangeStagingKind>(&allocation.kind);
        if (staging == nullptr) continue;
        std::uint64_t after_phase = 0;
        if (__builtin_add_overflow(staging->phase, 1, &after_phase)) after_phase = UINT64_MAX;
        const std::uint64_t available_from = std::max(allocation.live_from, after_phase);
        if (available_from >= allocation.live_until || available_from >= phase_count) continue;
        const Location location{allocation.tensor, allocation.tile};
        additions_[available_from].push_back(location);
        if (allocation.live_until <= phase_count) removals_[allocation.live_until].push_back(location);
    }
}

// Removals run before additions, so a location whose last buffer ends here while another begins
// stays available. counts_ tracks how many buffers hold each location, and the set entry goes only
// when the count reaches zero. The lookup in the removal loop relies on every earlier phase having
// been entered in order, because each removal's addition came at an earlier phase.
void StagingCarryOver::enter_phase(std::size_t phase) {
    // Phases past phase_count have no events.
    if (phase >= additions_.size()) return;
    for (const Location& location : removals_[phase]) {
        const auto count = counts_.find(location);
        if (--count->second == 0) {
            counts_.erase(count);
            available_.erase(location);
        }
    }
    for (const Location& location : additions_[phase]) {
        ++counts_[location];
        available_.insert(location);
    }
}

// Merges transfers with the same source tile, tensor and byte count into one group with a
// destination list, keeping groups in first-appearance order. Destinations are stable-sorted by
// tile. For example, tensor 5 sent from tile 0 to tiles 9 and then 3 gives one group with
// destinations 3 then 9.
std::vector<PendingGroup> group_transfers(const std::vector<Transfer>& transfers) {
    std::vector<PendingGroup> groups;
    std::unordered_map<std::tuple<std::uint16_t, TensorId, std::uint32_t>, std::size_t, TupleHash> group_indices;
    for (const Transfer& transfer : transfers) {
        const auto [entry, inserted] =
            group_indices.try_emplace({transfer.source_tile, transfer.tensor, transfer.bytes}, groups.size());
        if (inserted) groups.push_back(PendingGroup{transfer.source_tile, transfer.tensor, transfer.bytes, {}});
        groups[entry->second].destinations.emplace_back(transfer.destination_tile, transfer.staging_address);
    }
    for (PendingGroup& group : groups) {
        std::stable_sort(group.destinations.begin(), group.destinations.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return groups;
}

namespace {

// A DSATUR queue entry. Greater saturation, then greater degree, then the
// lower source tile, the lower tensor id and last the greater group index
// come first.
struct ColorKey {
    std::size_t saturation = 0;
    std::size_t degree = 0;
    std::uint16_t source = 0;
    TensorId tensor;
    std::size_t group = 0;

    // Equality lets color_groups tell a current entry from a stale one by rebuilding the group's
    // key and comparing.
    bool operator==(const ColorKey&) const = default;
    bool operator<(const ColorKey& other) const {
        if (saturation != other.saturation) return saturation < other.saturation;
        if (degree != other.degree) return degree < other.degree;
        if (source != other.source) return source > other.source;
        if (tensor != other.tensor) return tensor > other.tensor;
        return group < other.group;
    }
};

}  // namespace

// Colors groups with DSATUR so that groups sharing any tile, as source or destination, never share
// a color; every tile must be below tile_count. Take groups A (tile 0 to 1), B (1 to 2) and C (3
// to 4). A and B conflict, and A wins the tie on source tile and takes color 0. B then has
// saturation {0} and takes 1, and C takes 0, giving [0, 1, 0].
std::vector<std::size_t> color_groups(const std::vector<PendingGroup>& groups, std::size_t tile_count) {
    std::vector<std::vector<std::size_t>> groups_by_tile(tile_count);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        groups_by_tile[groups[g].source].push_back(g);
        for (const auto& destination : groups[g].destinations) groups_by_tile[destination.first].push_back(g);
    }
    // Two groups are adjacent when they meet on some tile; a group's degree is the size of this
    // set and stays fixed while coloring.
    std::vector<std::unordered_set<std::size_t>> adjacency(groups.size());
    for (const auto& tile_groups : groups_by_tile) {
        for (std::size_t a = 0; a < tile_groups.size(); ++a) {
            for (std::size_t b = a + 1; b < tile_groups.size(); ++b) {
                adjacency[tile_groups[a]].insert(tile_groups[b]);
                adjacency[tile_groups[b]].insert(tile_groups[a]);
            }
        }
    }

    std::vector<std::optional<std::size_t>> colors(groups.size());
    // saturation[g] holds the distinct colors of g's neighbours that are already colored.
    std::vector<std::unordered_set<std::size_t>> saturation(groups.size());
    auto key = [&](std::size_t g) {
        return ColorKey{saturation[g].size(), adjacency[g].size(), groups[g].source, groups[g].tensor, g};
    };
    std::priority_queue<ColorKey> queue;
    for (std::size_t g = 0; g < groups.size(); ++g) queue.push(key(g));

    for (std::size_t step = 0; step < groups.size(); ++step) {
        // Entries made before a group's saturation grew are stale; they are
        // dropped when they surface instead of being searched for.
        ColorKey entry = queue.top();
        queue.pop();
        // Each uncolored group always has one entry matching its current key, pushed at the start
        // or when its saturation last grew, so this loop finds one before the queue empties.
        while (colors[entry.group] || !(entry == key(entry.group))) {
            entry = queue.top();
            queue.pop();
        }
        const std::size_t g = entry.group;
        // The chosen color is the smallest one that no colored neighbour uses.
        std::size_t color = 0;
        while (saturation[g].contains(color)) ++color;
        colors[g] = color;
        for (std::size_t neighbour : adjacency[g]) {
            // A neighbour whose saturation did not change keeps a valid entry, so no new one is
            // pushed.
            if (colors[neighbour] || !saturation[neighbour].insert(color).second) continue;
            queue.push(key(neighbour));
        }
    }

    std::vector<std::size_t> result;
    result.reserve(groups.size());
    // Each of the groups.size() steps colored one new group, so every optional holds a value.
    for (const auto& color : colors) result.push_back(*color);
    return result;
}

// Orders the color classes into slots. Each round takes the lowest-numbered remaining class whose
// sources are all held, then marks its destinations as held in the local copy of available, so a
// later slot may forward what an earlier slot delivered. Classes share no tile, so no group
// depends on another in its own slot. If T moves from tile 0 to 1 in class 1 and from 1 to 2 in
// class 0, and T was not on tile 1 before, class 1 becomes slot 0 and class 0 becomes slot 1.
CompileResult<std::vector<std::vector<PendingGroup>>> order_slots(std::uint64_t phase,
                                                                  const std::vector<PendingGroup>& groups,
                                                                  const std::vector<std::size_t>& colors,
                                                                  LocationSet available, const AllocationIndex& index) {
    // color_count is one past the largest color; with no groups it is 0 and no slots are returned.
    std::size_t color_count = 0;
    for (std::size_t color : colors) color_count = std::max(color_count, color + 1);
    std::vector<std::vector<PendingGroup>> classes(color_count);
    for (std::size_t g = 0; g < groups.size(); ++g) classes[colors[g]].push_back(groups[g]);

    auto sources_ready = [&](const std::vector<PendingGroup>& groups_of_class) {
        return std::all_of(groups_of_class.begin(), groups_of_class.end(), [&](const PendingGroup& group) {
            return location_available(available, index, group.tensor, group.source);
        });
    };

    std::vector<std::vector<PendingGroup>> slots;
    std::vector<bool> taken(color_count, false);
    for (std::size_t remaining = color_count; remaining > 0; --remaining) {
        std::size_t chosen = color_count;
        for (std::size_t color = 0; color < color_count && chosen == color_count; ++color) {
            if (!taken[color] && sources_ready(classes[color])) chosen = color;
        }
        // No remaining class is ready, so the message lists every unheld source among the untaken
        // classes.
        if (chosen == color_count) {
            std::vector<std::string> missing;
            for (std::size_t color = 0; color < color_count; ++color) {
                if (taken[color]) continue;
                for (const PendingGroup& group : classes[color]) {
                    if (!location_available(available, index, group.tensor, group.source)) {
                        missing.push_back(fmt::format("tensor {} on tile {}", group.tensor.value, group.source));
                    }
                }
            }
            return fail(CompileError::graph(
                fmt::format("exchange phase {} staging dependencies contain a cycle or missing source: {}", phase,
                            fmt::join(missing, ", "))));
        }
        taken[chosen] = true;
        for (const PendingGroup& group : classes[chosen]) {
            for (const auto& destination : group.destinations) available.emplace(group.tensor, destination.first);
        }
        slots.push_back(std::move(classes[chosen]));
    }
    return slots;
}

namespace {

// The state of one Exchange phase while its slots are composed into
// per-tile programs.
class PhaseComposer {
public:
    // Records the fixed staging addresses given by this phase's transfers, keyed by tensor and
    // destination tile. The topology, index and set are held by reference and must outlive the
    // composer.
    PhaseComposer(const ex::Topology& topology, const AllocationIndex& index, std::uint64_t phase,
                  const std::vector<Transfer>& transfers, const LocationSet& available_before_phase)
        : topology_(topology), index_(index), phase_(phase), available_before_phase_(available_before_phase) {
        for (const Transfer& transfer : transfers) {
            if (transfer.staging_address) {
                direct_staging_.emplace(Location{transfer.tensor, transfer.destination_tile},
                                        *transfer.staging_address);
            }
        }
    }

    // Lowers the slots in order, then finishes each tile's builder at the final horizon. For
    // example, if the first slot's rows end at cycle 40, the second slot is offset to start at 41.
    // A phase with no slots reports no launch and no epoch; otherwise all its groups form one
    // epoch that shares the phase cost.
    CompileResult<LoweredExchangePhase> compose(const std::vector<std::vector<PendingGroup>>& slots) {
        cost_.launches = slots.empty() ? 0 : 1;
        for (const auto& slot : slots) {
            // A later slot starts one cycle after every row of the earlier
            // slots has finished.
            schedule_offset_ = horizon_ == 0 ? 0 : (horizon_ == UINT32_MAX ? UINT32_MAX : horizon_ + 1);
            slot_horizon_ = horizon_;
            for (const PendingGroup& group : slot) IPU_TRY(lower_group(group));
            horizon_ = slot_horizon_;
        }
        cost_.estimated_cycles = horizon_;

        std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
        // builders_ is ordered by tile, so tile_rows is too.
        for (auto& [tile, builder] : builders_) tile_rows.emplace(tile, IPU_TRY(std::move(builder).finish(horizon_)));
        IPU_DEBUG("composed exchange programs", log::number("horizon", horizon_),
                  log::formatted("tile_rows", fmt::format("{}", tile_rows)));

        LoweredExchangePhase lowered{phase_, {}, cost_};
        if (!groups_.empty()) lowered.epochs.push_back(LoweredExchangeEpoch{std::move(groups_), std::move(tile_rows), cost_});
        return lowered;
    }

private:
    // Looks at (tensor, source tile) in allocation order for three candidates: the first
    // earlier-phase staging buffer live now, the first non-staging allocation and the first
    // staging buffer of this phase. A fixed address given to that tile by a transfer of this phase
    // is a fourth candidate. If the tile held the tensor before the phase, older storage wins.
    // Otherwise the tensor arrives during this phase, so the fixed address or this phase's buffer
    // comes first. Finding no candidate is a memory error.
    CompileResult<std::uint32_t> source_address(const PendingGroup& group) const {
        const Allocation* earlier_staging = nullptr;
        const Allocation* home = nullptr;
        const Allocation* this_staging = nullptr;
        for (const Allocation& allocation : index_.at(group.tensor, group.source)) {
            if (const auto* staging = std::get_if<ExchangeStagingKind>(&allocation.kind)) {
                const bool live = allocation.live_from <= phase_ && phase_ < allocation.live_until;
                if (staging->phase < phase_ && live && earlier_staging == nullptr) earlier_staging = &allocation;
                if (staging->phase == phase_ && this_staging == nullptr) this_staging = &allocation;
            } else if (home == nullptr) {
                home = &allocation;
            }
        }
        std::optional<std::uint32_t> direct;
        if (const auto found = direct_staging_.find(Location{group.tensor, group.source}); found != direct_staging_.end()) {
            direct = found->second;
        }
        // Held before means the carry-over set has the location or a non-staging allocation exists
        // there.
        const bool held_before = available_before_phase_.contains(Location{group.tensor, group.source}) || home != nullptr;
        if (held_before) {
            for (const Allocation* allocation : {earlier_staging, home, this_staging}) {
                if (allocation != nullptr) return allocation->address;
            }
            if (direct) return *direct;
        } else {
            // The tile receives the tensor earlier in this same phase.
            if (direct) return *direct;
            for (const Allocation* allocation : {this_staging, earlier_staging, home}) {
                if (allocation != nullptr) return allocation->address;
            }
        }
        return fail(CompileError::memory(
            fmt::format("missing source allocation for tensor {} on tile {}", group.tensor.value, group.source)));
    }

    // A transfer's fixed staging address wins; otherwise the first staging allocation of this
    // phase at the destination is used.
    CompileResult<std::uint32_t> destination_address(TensorId tensor, std::uint16_t tile,
                                                     std::optional<std::uint32_t> fixed) const {
        if (fixed) return *fixed;
        for (const Allocation& allocation : index_.at(tensor, tile)) {
            const auto* staging = std::get_if<ExchangeStagingKind>(&allocation.kind);
            if (staging != nullptr && staging->phase == phase_) return allocation.address;
        }
        return fail(CompileError::memory(
            fmt::format("missing staging address for tensor {} on tile {}", tensor.value, tile)));
    }

    // Plans one group's rows, patches in its addresses, appends the rows to the tiles' builders
    // and updates the slot horizon and cost. Sizes must be whole words, so 24 bytes gives 6 words,
    // while 0 or 6 bytes is refused.
    CompileResult<void> lower_group(const PendingGroup& group) {
        std::vector<std::uint16_t> destinations;
        destinations.reserve(group.destinations.size());
        for (const auto& destination : group.destinations) destinations.push_back(destination.first);

        if (group.bytes == 0 || group.bytes % 4 != 0) {
            return fail(
                CompileError::graph(fmt::format("tensor {} exchange size is not whole words", group.tensor.value)));
        }
        const std::uint32_t words = group.bytes / 4;
        const std::uint32_t source = IPU_TRY(source_address(group));
        std::vector<std::uint32_t> addresses;
        addresses.reserve(destinations.size());
        // addresses follows group.destinations, which is sorted by tile, so addresses[k] belongs
        // to destinations[k].
        for (const auto& [tile, fixed] : group.destinations) {
            addresses.push_back(IPU_TRY(destination_address(group.tensor, tile, fixed)));
        }

        ExchangeRow sender{};
        std::vector<ExchangeRow> receivers;
        // The point-to-point plan is used only for a single destination in an unoffset slot. Every
        // other case uses a multicast plan, with the sender and each receiver row shifted by
        // schedule_offset_.
        if (destinations.size() == 1 && schedule_offset_ == 0) {
            const ex::Plan plan = IPU_TRY(topology_.point_to_point(group.source, destinations.front(), words));
            const std::uint16_t physical = IPU_TRY(topology_.physical(group.source));
            sender = plan.sender;
            // The point receiver is finalized with the source's physical tile id.
            receivers.push_back(IPU_TRY(ex::finalize_point_receiver(plan.receiver, physical)));
        } else {
            ex::MulticastPlan plan = IPU_TRY(topology_.multicast(group.source, destinations, words, 0));
            IPU_TRY(ex::offset_plan(plan.sender, schedule_offset_));
            for (ExchangeRow& row : plan.receivers) IPU_TRY(ex::offset_plan(row, schedule_offset_));
            sender = plan.sender;
            receivers = std::move(plan.receivers);
        }
        IPU_TRY(ex::patch_sender_address(sender, source));
        // receivers[k] takes addresses[k] and later goes to destinations[k]'s builder, so the
        // pairing is purely by position.
        for (std::size_t k = 0; k < receivers.size(); ++k) IPU_TRY(ex::patch_receiver_address(receivers[k], addresses[k]));

        IPU_DEBUG("lowered multicast rows", log::number("source", group.source),
                  log::formatted("destinations", fmt::format("{}", destinations)),
                  log::formatted("destination_addresses", fmt::format("{}", addresses)),
                  log::formatted("sender", fmt::format("{}", sender)),
                  log::formatted("receivers", fmt::format("{}", receivers)));

        // builders_ creates a tile's builder on first use.
        IPU_TRY(builders_[group.source].append_scheduled_row(sender));
        for (std::size_t k = 0; k < receivers.size(); ++k) {
            IPU_TRY(builders_[destinations[k]].append_scheduled_row(receivers[k]));
        }

        // The group's cycle count is the latest event over its offset rows; the slot horizon keeps
        // the maximum across the slot's groups.
        std::uint32_t cycles = IPU_TRY(ex::plan_event_cycles(sender));
        for (const ExchangeRow& row : receivers) cycles = std::max(cycles, IPU_TRY(ex::plan_event_cycles(row)));
        slot_horizon_ = std::max(slot_horizon_, cycles);
        cost_.payload_words += words;

        groups_.push_back(LoweredExchangeGroup{group.source, std::move(destinations), group.tensor, group.bytes,
                                               ExchangeAddressing::Absolute, sender, std::move(receivers)});
        return {};
    }

    const ex::Topology& topology_;
    const AllocationIndex& index_;
    std::uint64_t phase_;
    const LocationSet& available_before_phase_;
    // Fixed staging addresses from this phase's transfers, by tensor and destination tile.
    std::unordered_map<Location, std::uint32_t, TupleHash> direct_staging_;
    std::vector<LoweredExchangeGroup> groups_;
    std::map<std::uint16_t, ex::PlanProgramBuilder> builders_;
    ExchangeCost cost_;
    // End cycle of all slots composed so far, reported as the phase's estimated cycles.
    std::uint32_t horizon_ = 0;
    // Start cycle of the slot being lowered.
    std::uint32_t schedule_offset_ = 0;
    // Running end cycle of the current slot, copied to horizon_ once the slot is done.
    std::uint32_t slot_horizon_ = 0;
};

// Tiles beyond the topology would index past its per-tile tables; they are
// refused with the exchange encoding's own error for such a tile.
CompileResult<void> check_tiles(const std::vector<Transfer>& transfers, std::size_t tile_count) {
    for (const Transfer& transfer : transfers) {
        for (std::uint16_t tile : {transfer.source_tile, transfer.destination_tile}) {
            if (tile >= tile_count) return fail(CompileError(ex::ExchangeError::tile(tile)));
        }
    }
    return {};
}

}  // namespace

// Builds the index from this schedule's allocations for this call only.
CompileResult<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges(const ex::Topology& topology) const {
    const AllocationIndex index(allocations);
    return lower_exchanges_with_index(topology, index);
}

CompileResult<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges_with_index(
    const ex::Topology& topology, const AllocationIndex& index) const {
    // The topology needs at least the schedule's tiles; check_tiles later refuses any transfer
    // tile that lies past the topology.
    if (topology.tile_count() < tile_count) return fail(CompileError::graph("exchange topology has too few tiles"));

    StagingCarryOver carry_over(allocations, phases.size());
    std::vector<LoweredExchangePhase> lowered;
    std::uint32_t launches = 0;
    for (std::uint64_t i = 0; i < phases.size(); ++i) {
        // Every phase is entered, compute phases included, in ascending order, as StagingCarryOver
        // requires.
        carry_over.enter_phase(i);
        const auto* exchange = std::get_if<ExchangePhase>(&phases[i]);
        // Compute phases add no entry, so a result's position differs from its phase number, which
        // each LoweredExchangePhase carries.
        if (exchange == nullptr) continue;

        IPU_TRY(validate_transfers(exchange->transfers));
        IPU_TRY(check_tiles(exchange->transfers, topology.tile_count()));
        const std::vector<PendingGroup> groups = group_transfers(exchange->transfers);
        const std::vector<std::size_t> colors = color_groups(groups, topology.tile_count());
        const LocationSet& available_before_phase = carry_over.available();
        // order_slots gets its own copy of the carry-over set, while the composer sees the
        // original, which holds only what was there before the phase.
        const auto slots = IPU_TRY(order_slots(i, groups, colors, available_before_phase, index));

        PhaseComposer composer(topology, index, i, exchange->transfers, available_before_phase);
        lowered.push_back(IPU_TRY(composer.compose(slots)));
        launches += lowered.back().cost.launches;
    }
    IPU_INFO("lowered exchange schedule", log::number("phases", lowered.size()), log::number("launches", launches));
    return lowered;
}

}  // namespace ipu::compiler
