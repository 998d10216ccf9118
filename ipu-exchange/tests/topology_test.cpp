/*
 * Checks the D600 logical-to-physical tile table and the timing functions route_displacement,
 * direction and time_to_mux. Fixed examples pin single values, and sorting shows that the table is
 * a permutation of 0..1471. An exhaustive pass over every ordered pair of distinct tiles pins the
 * value ranges.
 */
#include "ipu/exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace ipu::exchange {
namespace {

// Each logical tile is looked up both through the free function and through a Topology built from
// the table, so the two must agree.
TEST(D600Topology, NumberingExamples) {
    const struct {
        std::uint16_t logical, physical;
    } cases[] = {{0, 0},       {1, 2},       {2, 64},      {3, 66},     {44, 1408}, {45, 1410},
                 {46, 1409},   {47, 1411},   {48, 1345},   {90, 1},     {92, 4},    {100, 260},
                 {780, 1440},  {1471, 63}};
    const Topology topology = Topology::d600();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logical);
        EXPECT_EQ(d600_logical_to_physical(c.logical), c.physical);
        EXPECT_EQ(topology.physical(c.logical).value(), c.physical);
    }
}

TEST(D600Topology, TileCountAndRange) {
    const Topology topology = Topology::d600();
    EXPECT_EQ(topology.tile_count(), 1472u);
    // Any logical index at or past tile_count() is refused with the index itself in the error, up
    // to 0xFFFF.
    const auto outside = topology.physical(1472);
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.error(), ExchangeError::tile(1472));
    EXPECT_EQ(outside.error().display(), "logical tile 1472 is out of range");
    EXPECT_EQ(topology.physical(0xFFFF).error(), ExchangeError::tile(0xFFFF));

    // A smaller table is a topology of its own size.
    const Topology small({5, 7});
    EXPECT_EQ(small.tile_count(), 2u);
    EXPECT_EQ(small.physical(1).value(), 7);
    EXPECT_EQ(small.physical(2).error(), ExchangeError::tile(2));
}

TEST(D600Topology, TableIsABijectionOntoThePhysicalTiles) {
    std::vector<std::uint16_t> table = Topology::d600().logical_to_physical();
    ASSERT_EQ(table.size(), 1472u);
    // After sorting, finding i at position i for all 1472 entries shows that each physical tile
    // appears exactly once.
    std::sort(table.begin(), table.end());
    for (std::uint16_t i = 0; i < 1472; ++i) ASSERT_EQ(table[i], i);
}

TEST(TimingModel, Examples) {
    // Values the examples do not give are left out.
    const struct {
        std::uint32_t source, destination;
        std::optional<std::int32_t> displacement;
        std::optional<std::uint32_t> direction;
        std::optional<std::int32_t> mux;
    } cases[] = {
        {0, 2, 2, 1, -28},
        {260, 66, -4, 2, -15},
        {0, 1471, 2, std::nullopt, std::nullopt},
        {0, 63, std::nullopt, std::nullopt, -28},
        {0, 64, std::nullopt, std::nullopt, -31},
        {130, 613, std::nullopt, std::nullopt, -25},
        {1471, 0, std::nullopt, std::nullopt, 31},
        {1440, 0, std::nullopt, std::nullopt, 112},
        {1, 1412, std::nullopt, std::nullopt, -78},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source << " -> " << c.destination);
        if (c.displacement) {
            EXPECT_EQ(route_displacement(c.source, c.destination), *c.displacement);
        }
        if (c.direction) {
            EXPECT_EQ(direction(c.source, c.destination), *c.direction);
        }
        if (c.mux) {
            EXPECT_EQ(time_to_mux(c.source, c.destination), *c.mux);
        }
    }
}

// Every ordered pair of distinct tiles: the displacement stays within -47 to
// 47 and the mux time within -78 to 112, both bounds reached; the direction
// follows the displacement's sign.
TEST(TimingModel, RangesOverAllOrderedPairs) {
    // The extremes start at 0, so the expected bounds also require both signs to occur. The loops
    // visit 1472 × 1471 = 2,165,312 ordered pairs.
    std::int32_t min_displacement = 0, max_displacement = 0, min_mux = 0, max_mux = 0;
    for (std::uint32_t source = 0; source < 1472; ++source) {
        for (std::uint32_t destination = 0; destination < 1472; ++destination) {
            if (source == destination) continue;
            const std::int32_t displacement = route_displacement(source, destination);
            const std::int32_t mux = time_to_mux(source, destination);
            min_displacement = std::min(min_displacement, displacement);
            max_displacement = std::max(max_displacement, displacement);
            min_mux = std::min(min_mux, mux);
            max_mux = std::max(max_mux, mux);
            ASSERT_EQ(direction(source, destination), displacement >= 1 ? 1u : 2u);
        }
    }
    EXPECT_EQ(min_displacement, -47);
    EXPECT_EQ(max_displacement, 47);
    EXPECT_EQ(min_mux, -78);
    EXPECT_EQ(max_mux, 112);
}

}  // namespace
}  // namespace ipu::exchange
