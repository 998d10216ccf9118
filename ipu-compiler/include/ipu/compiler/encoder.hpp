#pragma once
// The built-in model: a one-layer transformer encoder, its tensor graph, its
// deterministic weights, and the host reference forward pass.
//
// The graph's attention is single-head over the whole hidden width and
// unscaled; the reference splits the width into heads and scales the scores
// by 1 / sqrt(head width). Only the reference is ever evaluated.

#include <cstdint>
#include <span>
#include <vector>

#include "ipu/compiler/error.hpp"
#include "ipu/compiler/graph.hpp"

namespace ipu::compiler {

struct EncoderConfig {
    std::uint64_t sequence = 32;
    std::uint64_t hidden = 64;
    std::uint64_t heads = 4;
    std::uint64_t feed_forward = 256;

    static EncoderConfig defaults() { return {}; }
    bool operator==(const EncoderConfig&) const = default;
};

// The layer norm epsilon of both graph and reference: the float nearest
// 1e-5 (0x3727C5AC).
inline constexpr float ENCODER_EPSILON = 1e-5f;

// Row-major matrices.
struct EncoderWeights {
    std::vector<float> wq;  // hidden x hidden
    std::vector<float> wk;  // hidden x hidden
    std::vector<float> wv;  // hidden x hidden
    std::vector<float> wo;  // hidden x hidden
    std::vector<float> w1;  // hidden x feed_forward
    std::vector<float> w2;  // feed_forward x hidden

    // The same configuration always gives bit-identical weights.
    static EncoderWeights deterministic(const EncoderConfig& config);
    bool operator==(const EncoderWeights&) const = default;
};

// The encoder graph: tensors input, wq, wk, wv, wo, w1, w2, then fifteen
// operations; "ffn_residual" is the only output. Refuses a zero sequence,
// hidden width or head count and a width that the heads do not divide
// ("invalid encoder dimensions").
CompileResult<Graph> encoder_graph(const EncoderConfig& config);

// The forward pass in single precision, every step a separately rounded
// float operation in a fixed order, so that runs agree bit for bit. Refuses
// an input that is not sequence x hidden values ("encoder input size
// mismatch"), a configuration without heads or whose sequence x sequence or
// sequence x feed-forward buffers cannot be sized ("invalid encoder
// dimensions"), and weights whose lengths do not match the configuration
// ("encoder weights size mismatch").
CompileResult<std::vector<float>> encoder_reference(const EncoderConfig& config, std::span<const float> input,
                                                    const EncoderWeights& weights);

// The steps of the reference. Each reads only the elements its sizes name:
// `left` holds rows x inner values, `right` inner x columns, and so on.

// Row by column sums from +0.0, each term added as product + sum. Refuses
// sizes whose products do not fit or that name more elements than the
// operands hold ("invalid matrix dimensions").
CompileResult<std::vector<float>> matmul(std::span<const float> left, std::span<const float> right,
                                         std::uint64_t rows, std::uint64_t inner, std::uint64_t columns);
// Each row normalised to zero mean and unit variance, without scale or shift.
std::vector<float> layer_norm(std::span<const float> input, std::uint64_t rows, std::uint64_t columns,
                              float epsilon);
// Each row replaced by its softmax; NaN values are passed over for the
// maximum.
void softmax_rows(std::span<float> values, std::uint64_t rows, std::uint64_t columns);
// GELU in the tanh form.
float gelu(float value);

}  // namespace ipu::compiler
