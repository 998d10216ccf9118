/*
 * Checks the default encoder layer built by encoder_graph: its tensor names, shapes and kinds, the
 * wiring and parameters of its ops, which dimension sets it accepts, and the deterministic weight
 * generator. Tensors 0–6 are the input and weights. Each later tensor i is produced by op i − 7,
 * which shares its name, and tensor 21 is the only output.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "ipu/compiler/compile.hpp"
#include "ipu/compiler/encoder.hpp"

namespace ipu::compiler {
namespace {

TEST(EncoderGraph, TheDefaultLayer) {
    const Graph graph = encoder_graph(EncoderConfig::defaults()).value();
    ASSERT_EQ(graph.tensors.size(), 22u);
    ASSERT_EQ(graph.ops.size(), 15u);
    EXPECT_EQ(graph.outputs, std::vector<TensorId>{TensorId{21}});

    const std::vector<std::pair<std::string, Shape>> tensors{
        {"input", {32, 64}}, {"wq", {64, 64}}, {"wk", {64, 64}}, {"wv", {64, 64}}, {"wo", {64, 64}},
        {"w1", {64, 256}}, {"w2", {256, 64}}, {"norm1", {32, 64}}, {"q", {32, 64}}, {"k", {32, 64}},
        {"v", {32, 64}}, {"k_transpose", {64, 32}}, {"attention_scores", {32, 32}},
        {"attention_softmax", {32, 32}}, {"attention_context", {32, 64}}, {"attention_projection", {32, 64}},
        {"attention_residual", {32, 64}}, {"norm2", {32, 64}}, {"ffn_up", {32, 256}}, {"ffn_gelu", {32, 256}},
        {"ffn_down", {32, 64}}, {"ffn_residual", {32, 64}}};
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        SCOPED_TRACE(tensors[i].first);
        const Tensor& tensor = graph.tensors[i];
        EXPECT_EQ(tensor.name, tensors[i].first);
        EXPECT_EQ(tensor.shape, tensors[i].second);
        // Only index 0 is an Input, indices 1–6 are Weights, only the last is an Output, and
        // everything else is Intermediate.
        const TensorKind kind = i == 0 ? TensorKind::Input
                                : i < 7 ? TensorKind::Weight
                                : i == 21 ? TensorKind::Output
                                          : TensorKind::Intermediate;
        EXPECT_EQ(tensor.kind, kind);
        if (i >= 7) {
            EXPECT_EQ(tensor.producer, std::optional<OpId>(OpId{i - 7}));
            EXPECT_EQ(graph.ops[i - 7].name, tensor.name);
        }
    }
    const auto& norm1 = std::get<ops::LayerNorm>(graph.ops[0].kind);
    // The epsilon is compared bit for bit, so no float-comparison tolerance is involved.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(norm1.epsilon), 0x3727C5ACu);
    EXPECT_EQ(std::get<ops::Softmax>(graph.ops[6].kind).axis, 1u);
    // The residual ops add their block's input to the projection (ops 9 and 14), and norm2 reads
    // attention_residual.
    EXPECT_EQ(graph.ops[9].inputs, (std::vector<TensorId>{TensorId{0}, TensorId{15}}));
    EXPECT_EQ(graph.ops[10].inputs, std::vector<TensorId>{TensorId{16}});
    EXPECT_EQ(graph.ops[14].inputs, (std::vector<TensorId>{TensorId{16}, TensorId{20}}));
    EXPECT_TRUE(graph.validate().ok());
}

TEST(EncoderGraph, Dimensions) {
    struct Case {
        EncoderConfig config;
        bool valid;
    };
    // Rejected: a third value of 3 or 0, or a first or second value of 0. Accepted: a third value
    // of 64, all ones, and a fourth value of 0.
    const std::vector<Case> cases{
        {{32, 64, 3, 256}, false}, {{32, 64, 0, 256}, false}, {{0, 64, 4, 256}, false},
        {{32, 0, 4, 256}, false},  {{32, 64, 64, 256}, true}, {{1, 1, 1, 1}, true},
        {{32, 64, 4, 0}, true},
    };
    for (const auto& c : cases) {
        auto result = encoder_graph(c.config);
        EXPECT_EQ(result.ok(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(result.error().display(), "invalid graph: invalid encoder dimensions");
        }
    }
    // A feed-forward width of 0 builds, then fails validation on w1.
    const Graph hollow = encoder_graph({32, 64, 4, 0}).value();
    // Tensor 5 is w1, and its second dimension comes straight from the fourth config value.
    EXPECT_EQ(hollow.tensors[5].shape, (Shape{64, 0}));
    auto compiled = compile(hollow, {});
    ASSERT_FALSE(compiled.ok());
    EXPECT_EQ(compiled.error().display(), "invalid graph: invalid tensor w1");
}

TEST(EncoderWeightsTest, KnownBitsAndSizes) {
    const EncoderWeights weights = EncoderWeights::deterministic(EncoderConfig::defaults());
    auto bits = [](float value) { return std::bit_cast<std::uint32_t>(value); };
    EXPECT_EQ(bits(weights.wq[0]), 0xBEABF7E7u);
    EXPECT_EQ(bits(weights.wq[1]), 0xBD10D0C3u);
    EXPECT_EQ(bits(weights.wq[2]), 0x3E87C3B6u);
    EXPECT_EQ(bits(weights.wk[0]), 0x3E593924u);
    EXPECT_EQ(bits(weights.w1[0]), 0x3D90D0C3u);
    EXPECT_EQ(bits(weights.w2[0]), 0x3E9E6455u);
    EXPECT_EQ(weights.wq.size(), 4096u);
    EXPECT_EQ(weights.wo.size(), 4096u);
    EXPECT_EQ(weights.w1.size(), 16384u);
    EXPECT_EQ(weights.w2.size(), 16384u);
    // The pattern repeats every 101 elements: t = 17 i + 31 s.
    EXPECT_EQ(weights.wv[101], weights.wv[0]);
    // With s = 3 and i = 0, t = 93 % 101. The value is then (93 − 50) / sqrt(3200), about 0.76.
    EXPECT_EQ(weights.wv[0], (static_cast<float>((3 * 31) % 101) - 50.0f) / std::sqrt(3200.0f));
    // Two calls with the same config produce equal weights.
    EXPECT_EQ(weights, EncoderWeights::deterministic(EncoderConfig::defaults()));
}

}  // namespace
}  // namespace ipu::compiler
