/*
 * Builds a graph for one encoder block: layer norm, attention with query, key and value
 * projections, an output projection and a residual add, then a second norm, a GELU feed-forward
 * and another residual. A matching set of weight matrices is filled by a fixed formula with no
 * randomness.
 */
#include "ipu/compiler/encoder.hpp"

#include <cmath>

namespace ipu::compiler {

namespace {

// Element i takes (i·17 + salt·31) mod 101, shifts it to the range -50..50 and divides by
// √(50·rows). For example, element 0 with salt 1 gives -19/√(50·rows).
std::vector<float> deterministic_matrix(std::uint64_t rows, std::uint64_t columns, std::uint64_t salt) {
    // A product that wraps would give a matrix of some unrelated size; an
    // empty one is refused by every user of the weights instead.
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(rows, columns, &count)) return {};
    std::vector<float> matrix(count);
    const float denominator = std::sqrt(50.0f * static_cast<float>(rows));
    for (std::uint64_t i = 0; i < matrix.size(); ++i) {
        const std::uint64_t m = (i * 17 + salt * 31) % 101;
        const float numerator = static_cast<float>(m) + -50.0f;
        matrix[i] = numerator / denominator;
    }
    return matrix;
}

}  // namespace

EncoderWeights EncoderWeights::deterministic(const EncoderConfig& config) {
    const std::uint64_t h = config.hidden;
    const std::uint64_t f = config.feed_forward;
    // Salts 1 to 6 follow wq, wk, wv, wo, w1, w2, with the same shapes as the weights declared in
    // `encoder_graph`.
    return EncoderWeights{deterministic_matrix(h, h, 1), deterministic_matrix(h, h, 2), deterministic_matrix(h, h, 3),
                          deterministic_matrix(h, h, 4), deterministic_matrix(h, f, 5), deterministic_matrix(f, h, 6)};
}

CompileResult<Graph> encoder_graph(const EncoderConfig& config) {
    // `feed_forward` is not checked here; a zero gives w1 and w2 a zero dimension, which
    // `Graph::validate` refuses at compile. `heads` is used only in this divisibility check.
    if (config.hidden == 0 || config.sequence == 0 || config.heads == 0 || config.hidden % config.heads != 0) {
        return fail(CompileError::graph("invalid encoder dimensions"));
    }
    const std::uint64_t s = config.sequence;
    const std::uint64_t h = config.hidden;
    const std::uint64_t f = config.feed_forward;

    Graph graph;
    // The order of creation fixes the ids: input is 0, the weights are 1 to 6, and op outputs
    // follow in op order.
    const TensorId input = graph.input("input", {s, h});
    const TensorId wq = graph.weight("wq", {h, h});
    const TensorId wk = graph.weight("wk", {h, h});
    const TensorId wv = graph.weight("wv", {h, h});
    const TensorId wo = graph.weight("wo", {h, h});
    const TensorId w1 = graph.weight("w1", {h, f});
    const TensorId w2 = graph.weight("w2", {f, h});

    const TensorId norm1 = IPU_TRY(graph.layer_norm("norm1", input, ENCODER_EPSILON));
    const TensorId q = IPU_TRY(graph.matmul("q", norm1, wq));
    const TensorId k = IPU_TRY(graph.matmul("k", norm1, wk));
    const TensorId v = IPU_TRY(graph.matmul("v", norm1, wv));
    // Transposing k makes q [s, h] × kᵀ [h, s] give scores of [s, s], which softmax normalises
    // along axis 1, within each row.
    const TensorId k_transpose = IPU_TRY(graph.transpose("k_transpose", k, {1, 0}));
    const TensorId scores = IPU_TRY(graph.matmul("attention_scores", q, k_transpose));
    const TensorId softmax = IPU_TRY(graph.softmax("attention_softmax", scores, 1));
    const TensorId context = IPU_TRY(graph.matmul("attention_context", softmax, v));
    const TensorId projection = IPU_TRY(graph.matmul("attention_projection", context, wo));
    const TensorId residual = IPU_TRY(graph.add("attention_residual", input, projection));
    const TensorId norm2 = IPU_TRY(graph.layer_norm("norm2", residual, ENCODER_EPSILON));
    const TensorId up = IPU_TRY(graph.matmul("ffn_up", norm2, w1));
    const TensorId activated = IPU_TRY(graph.gelu("ffn_gelu", up));
    const TensorId down = IPU_TRY(graph.matmul("ffn_down", activated, w2));
    const TensorId output = IPU_TRY(graph.add("ffn_residual", residual, down));
    IPU_TRY(graph.mark_output(output));
    return graph;
}

}  // namespace ipu::compiler
