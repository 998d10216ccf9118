// The host reference forward pass. Every value is a float and every step a
// separate float operation (the build forbids contraction into fused
// multiply-adds), in a fixed order, so that results are bit-identical run to
// run and comparable with the device.

#include <cmath>
#include <limits>
#include <optional>

#include "ipu/compiler/encoder.hpp"

namespace ipu::compiler {

namespace {

// The row's values summed left to right from -0.0.
float row_sum(std::span<const float> values) {
    // Starting from -0.0 leaves any sum unchanged, since -0.0 + x is x, and keeps a row made only
    // of -0.0 at -0.0.
    float sum = -0.0f;
    for (float value : values) sum = sum + value;
    return sum;
}

// The element count of a rows x columns matrix, when a float vector can hold
// it; a wrapped product would size a buffer smaller than the loops index.
std::optional<std::uint64_t> product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t result = 0;
    // The count must also fit std::vector<float>::max_size, so a buffer of that many elements can
    // be requested.
    if (__builtin_mul_overflow(a, b, &result) || result > std::vector<float>().max_size()) return std::nullopt;
    return result;
}

// True only for an exact element count; dimensions whose product overflows never match.
bool has_elements(const std::vector<float>& matrix, std::uint64_t rows, std::uint64_t columns) {
    const auto expected = product(rows, columns);
    return expected && matrix.size() == *expected;
}

}  // namespace

// Row-major product of a rows x inner and an inner x columns matrix. Spans longer than needed are
// accepted and their tails are ignored. Each output sums k upward, multiplying and then adding as
// two steps. With rows 2, inner 3 and columns 4, output[5] is row 1, column 1, summing left[3 + k]
// * right[4k + 1].
CompileResult<std::vector<float>> matmul(std::span<const float> left, std::span<const float> right,
                                         std::uint64_t rows, std::uint64_t inner, std::uint64_t columns) {
    const auto left_count = product(rows, inner);
    const auto right_count = product(inner, columns);
    const auto output_count = product(rows, columns);
    if (!left_count || !right_count || !output_count || left.size() < *left_count || right.size() < *right_count) {
        return fail(CompileError::graph("invalid matrix dimensions"));
    }
    std::vector<float> output(*output_count, 0.0f);
    for (std::uint64_t row = 0; row < rows; ++row) {
        for (std::uint64_t column = 0; column < columns; ++column) {
            float sum = 0.0f;
            for (std::uint64_t k = 0; k < inner; ++k) {
                sum = left[row * inner + k] * right[k * columns + column] + sum;
            }
            output[row * columns + column] = sum;
        }
    }
    return output;
}

// Normalizes each row of columns values to zero mean and unit variance, with no gain or bias. The
// variance divides by the column count, not by count minus one. input must hold rows x columns
// values, or subspan would run past it.
std::vector<float> layer_norm(std::span<const float> input, std::uint64_t rows, std::uint64_t columns,
                              float epsilon) {
    std::vector<float> output(input.size(), 0.0f);
    const auto count = static_cast<float>(columns);
    for (std::uint64_t row = 0; row < rows; ++row) {
        const std::span<const float> values = input.subspan(row * columns, columns);
        const float mean = row_sum(values) / count;
        float squares = -0.0f;
        for (float value : values) squares = squares + (value - mean) * (value - mean);
        const float variance = squares / count;
        const float scale = 1.0f / std::sqrt(variance + epsilon);
        for (std::uint64_t column = 0; column < columns; ++column) {
            output[row * columns + column] = (values[column] - mean) * scale;
        }
    }
    return output;
}

// Works in place, row by row. Subtracting the row maximum keeps every expf result at most 1 for
// finite inputs. std::fmax ignores a NaN operand, so a NaN never becomes the maximum. The total
// adds the exponentials in column order.
void softmax_rows(std::span<float> values, std::uint64_t rows, std::uint64_t columns) {
    for (std::uint64_t row = 0; row < rows; ++row) {
        const std::span<float> entries = values.subspan(row * columns, columns);
        float maximum = -std::numeric_limits<float>::infinity();
        for (float value : entries) maximum = std::fmax(maximum, value);
        float total = 0.0f;
        for (float& value : entries) {
            value = ::expf(value - maximum);
            total = value + total;
        }
        for (float& value : entries) value = value / total;
    }
}

// Each intermediate is its own float so the evaluation order is fixed; x cubed is taken as x * (x
// * x).
float gelu(float value) {
    const float x = value;
    const float h = 0.5f * x;
    const float c = x * (x * x);
    const float u = x + 0.044715f * c;
    const float t = ::tanhf(0.7978846f * u);
    return h * (1.0f + t);
}

// One encoder layer over an s x h input: layer norm, per-head attention, output projection and
// residual, then a second layer norm, a GELU feed-forward of width f and a second residual.
// Weights are row-major: wq, wk, wv and wo are h x h, w1 is h x f and w2 is f x h.
CompileResult<std::vector<float>> encoder_reference(const EncoderConfig& config, std::span<const float> input,
                                                    const EncoderWeights& weights) {
    const std::uint64_t s = config.sequence;
    const std::uint64_t h = config.hidden;
    const std::uint64_t f = config.feed_forward;
    const std::uint64_t n = config.heads;
    const auto expected_input = product(s, h);
    if (!expected_input || input.size() != *expected_input) {
        return fail(CompileError::graph("encoder input size mismatch"));
    }
    // Every buffer below is sized from these products; the weights' sizes
    // are checked next.
    if (n == 0 || !product(s, s) || !product(s, f)) return fail(CompileError::graph("invalid encoder dimensions"));
    if (!has_elements(weights.wq, h, h) || !has_elements(weights.wk, h, h) || !has_elements(weights.wv, h, h) ||
        !has_elements(weights.wo, h, h) || !has_elements(weights.w1, h, f) || !has_elements(weights.w2, f, h)) {
        return fail(CompileError::graph("encoder weights size mismatch"));
    }
    // Heads split the hidden width by truncating division; with h 8 and n 2, head 1 reads columns
    // 4 to 7 of q, k and v.
    const std::uint64_t head_size = h / n;
    const float divisor = std::sqrt(static_cast<float>(head_size));

    const std::vector<float> norm1 = layer_norm(input, s, h, ENCODER_EPSILON);
    const std::vector<float> q = IPU_TRY(matmul(norm1, weights.wq, s, h, h));
    const std::vector<float> k = IPU_TRY(matmul(norm1, weights.wk, s, h, h));
    const std::vector<float> v = IPU_TRY(matmul(norm1, weights.wv, s, h, h));

    std::vector<float> context(s * h, 0.0f);
    for (std::uint64_t head = 0; head < n; ++head) {
        const std::uint64_t first = head * head_size;
        // scores is one head's s x s matrix, rebuilt for each head.
        std::vector<float> scores(s * s, 0.0f);
        for (std::uint64_t row = 0; row < s; ++row) {
            for (std::uint64_t column = 0; column < s; ++column) {
                float sum = 0.0f;
                for (std::uint64_t inner = 0; inner < head_size; ++inner) {
                    sum = q[row * h + first + inner] * k[column * h + first + inner] + sum;
                }
                scores[row * s + column] = sum / divisor;
            }
        }
        // Each row of scores becomes weights over the s value rows, which the next loop sums into
        // this head's columns of context.
        softmax_rows(scores, s, s);
        for (std::uint64_t row = 0; row < s; ++row) {
            for (std::uint64_t inner = 0; inner < head_size; ++inner) {
                float sum = 0.0f;
                for (std::uint64_t column = 0; column < s; ++column) {
                    sum = scores[row * s + column] * v[column * h + first + inner] + sum;
                }
                context[row * h + first + inner] = sum;
            }
        }
    }

    const std::vector<float> projected = IPU_TRY(matmul(context, weights.wo, s, h, h));
    std::vector<float> residual(s * h);
    // The first residual adds the raw input, not norm1.
    for (std::uint64_t i = 0; i < residual.size(); ++i) residual[i] = input[i] + projected[i];
    const std::vector<float> norm2 = layer_norm(residual, s, h, ENCODER_EPSILON);
    std::vector<float> activations = IPU_TRY(matmul(norm2, weights.w1, s, h, f));
    for (float& value : activations) value = gelu(value);
    const std::vector<float> down = IPU_TRY(matmul(activations, weights.w2, s, f, h));
    std::vector<float> output(s * h);
    // The output adds the feed-forward result to the first residual.
    for (std::uint64_t i = 0; i < output.size(); ++i) output[i] = residual[i] + down[i];
    return output;
}

}  // namespace ipu::compiler
