/*
 * Pins the JSON form of schedule records and of the encoder plan document. Variants with no fields
 * serialise as their tag alone, and variants with fields as a one-key object named by the tag.
 * Optionals become null, tile-keyed maps become objects with text keys, and the plan document is
 * two-space pretty text without a final line feed. The last test compiles the default encoder
 * graph, lowers its exchanges on the d600 topology, and checks the document both as text and as
 * parsed JSON.
 */
#include <gtest/gtest.h>

#include "ipu/compiler/compile.hpp"
#include "ipu/compiler/encoder.hpp"
#include "ipu/compiler/json.hpp"

namespace ipu::compiler {
namespace {

using nlohmann::json;

// Each expectation compares the compact dump, so keys must come out in alphabetical order, which
// is how nlohmann::json's default object map orders them.
TEST(ScheduleJson, RecordsVariantsAndNulls) {
    EXPECT_EQ(to_json(AllocationKind{HomeKind{}}).dump(), "\"Home\"");
    EXPECT_EQ(to_json(AllocationKind{ExchangeStagingKind{4}}).dump(), R"({"ExchangeStaging":{"phase":4}})");
    EXPECT_EQ(to_json(AllocationKind{HomeAliasKind{TensorId{3}}}).dump(), R"({"HomeAlias":{"source":3}})");
    EXPECT_EQ(to_json(Transfer{1, 2, TensorId{3}, 16, std::nullopt}).dump(),
              R"({"bytes":16,"destination_tile":2,"source_tile":1,"staging_address":null,"tensor":3})");
    EXPECT_EQ(to_json(Transfer{1, 2, TensorId{3}, 16, 0x50000}).dump(),
              R"({"bytes":16,"destination_tile":2,"source_tile":1,"staging_address":327680,"tensor":3})");
    EXPECT_EQ(to_json(Layout{TensorId{5}, {0, 1}, Sharding::Columns, 16}).dump(),
              R"({"alignment":16,"sharding":"Columns","tensor":5,"tiles":[0,1]})");
    EXPECT_EQ(to_json(Allocation{TensorId{2}, 3, 0x58000, 1024, 1, 6, HomeKind{}}).dump(),
              R"({"address":360448,"kind":"Home","live_from":1,"live_until":6,"size":1024,"tensor":2,"tile":3})");

    const KernelCommand command{1, TensorId{7}, {TensorId{0}}, {}, {"layer_norm", {32, 64}, 6, "body", 16}, {}};
    EXPECT_EQ(to_json(Phase{ComputePhase{OpId{0}, {command}}}).dump(),
              R"({"Compute":{"commands":[{"arguments":[],"inputs":[0],"metadata":{},"output":7,)"
              R"("specialization":{"alignment":16,"operation":"layer_norm","role":"body","shape":[32,64],)"
              R"("worker_count":6},"tile":1}],"op":0}})");
    EXPECT_EQ(to_json(Phase{ExchangePhase{}}).dump(), R"({"Exchange":{"transfers":[]}})");

    // The receivers are given as {0} and {9} but come out nine words long and padded with zeros,
    // so every row is a fixed-length array like the sender.
    LoweredExchangeGroup group{3, {4, 5}, TensorId{1}, 64, ExchangeAddressing::Absolute, {1, 2, 3, 4, 5, 6, 7, 8, 9},
                               {{0}, {9}}};
    EXPECT_EQ(to_json(group).dump(),
              R"({"addressing":"Absolute","bytes":64,"destination_tiles":[4,5],)"
              R"("receivers":[[0,0,0,0,0,0,0,0,0],[9,0,0,0,0,0,0,0,0]],"sender":[1,2,3,4,5,6,7,8,9],)"
              R"("source_tile":3,"tensor":1})");
    // 0xFFFFFFFFF is 2^36 − 1 = 68719476735, wider than 32 bits, so the cycle estimate must keep
    // its 64-bit value in the JSON.
    EXPECT_EQ(to_json(ExchangeCost{1, 0xFFFFFFFFFull, 2}).dump(),
              R"({"estimated_cycles":68719476735,"launches":1,"payload_words":2})");
}

// Tile maps become objects keyed by the tile number as text, so they sort as strings: "10" lands
// between "1" and "2", and "9" comes last.
TEST(ScheduleJson, TileMapsAreOrderedAsText) {
    Schedule schedule;
    for (std::uint16_t tile = 0; tile <= 10; ++tile) schedule.peak_sram[tile] = tile;
    LoweredExchangeEpoch epoch;
    // The rows are inserted out of numeric order to show that the output order comes from the text
    // keys alone.
    epoch.tile_rows = {{2, {1}}, {10, {2}}, {9, {3}}};
    const std::string peak = to_json(schedule).at("peak_sram").dump();
    EXPECT_EQ(peak, R"({"0":0,"1":1,"10":10,"2":2,"3":3,"4":4,"5":5,"6":6,"7":7,"8":8,"9":9})");
    EXPECT_EQ(to_json(epoch).at("tile_rows").dump(), R"({"10":[2],"2":[1],"9":[3]})");
}

// Keys are sorted at every level: "exchange" comes before "schedule" and "tile_count" comes last.
// Empty collections still appear as [] and {}.
TEST(EncoderPlanDocument, PrettySortedAndWithoutFinalLineFeed) {
    Schedule schedule;
    schedule.tile_count = 3;
    schedule.phases = {ComputePhase{OpId{0}, {}}};
    EXPECT_EQ(encoder_plan_document(schedule, {}),
              "{\n"
              "  \"exchange\": [],\n"
              "  \"schedule\": {\n"
              "    \"allocations\": [],\n"
              "    \"layouts\": [],\n"
              "    \"peak_sram\": {},\n"
              "    \"phases\": [\n"
              "      {\n"
              "        \"Compute\": {\n"
              "          \"commands\": [],\n"
              "          \"op\": 0\n"
              "        }\n"
              "      }\n"
              "    ],\n"
              "    \"tile_count\": 3\n"
              "  }\n"
              "}");
}

TEST(EncoderPlanDocument, TheEncoderPlan) {
    const Schedule schedule = compile(encoder_graph(EncoderConfig::defaults()).value(), {}).value();
    const auto lowered = schedule.lower_exchanges(exchange::Topology::d600()).value();
    const std::string text = encoder_plan_document(schedule, lowered);
    EXPECT_EQ(text, encoder_plan_document(schedule, lowered));
    // rfind with a start position of 0 can only match at the very beginning, so this asserts that
    // the document opens with the exchange key.
    EXPECT_EQ(text.rfind("{\n  \"exchange\": [", 0), 0u);
    EXPECT_EQ(text.back(), '}');
    const json document = json::parse(text);
    ASSERT_EQ(document.at("exchange").size(), 2u);
    EXPECT_EQ(document["exchange"][0]["phase"], 7);
    EXPECT_EQ(document["exchange"][1]["phase"], 12);
    EXPECT_EQ(document["exchange"][1]["epochs"][0]["groups"][0]["addressing"], "Absolute");
    const json& peak = document["schedule"]["peak_sram"];
    // All 64 tiles get a peak entry, and the key order shows string sorting: "0", "1", "10", ...,
    // with "9" last.
    ASSERT_EQ(peak.size(), 64u);
    std::vector<std::string> keys;
    for (const auto& [key, value] : peak.items()) keys.push_back(key);
    EXPECT_EQ(keys[1], "1");
    EXPECT_EQ(keys[2], "10");
    EXPECT_EQ(keys.back(), "9");
    EXPECT_EQ(peak["0"], 0xa400);
}

}  // namespace
}  // namespace ipu::compiler
