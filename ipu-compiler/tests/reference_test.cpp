/*
 * Tests the float reference steps of an encoder layer (GELU, layer norm, row softmax and matrix
 * multiply) against exact bit patterns, including zeros, infinities and NaN. It then checks the
 * whole float encoder_reference against an independent double-precision computation, and checks
 * that encoder_reference refuses inputs, weights and dimensions it cannot compute. expect_same is
 * the shared comparison. RowCase tables drive the row-wise steps, while encoder_input and
 * double_reference feed the end-to-end test.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "ipu/compiler/encoder.hpp"

namespace ipu::compiler {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
// Only ever used as an expected value: because NaN never compares equal, expect_same checks it
// with isnan instead.
const float NaN = std::numeric_limits<float>::quiet_NaN();

// Compares bit for bit, so that -0.0 differs from +0.0 and NaN equals NaN.
void expect_same(const std::vector<float>& actual, const std::vector<float>& expected) {
    // ASSERT stops the comparison on a size mismatch, before the loop could index past the shorter
    // vector.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // Any NaN is accepted, whatever its sign or payload bits.
        if (std::isnan(expected[i])) {
            EXPECT_TRUE(std::isnan(actual[i])) << i << ": " << actual[i];
        } else {
            // Comparing the representations is what separates -0.0 from +0.0.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(actual[i]), std::bit_cast<std::uint32_t>(expected[i]))
                << i << ": " << actual[i] << " vs " << expected[i];
        }
    }
}

TEST(ReferenceSteps, Gelu) {
    // By the tanh form, -20 gives 0.5·(-20)·(1 + tanh(≈-16)), which rounds to -20·0 = -0.0. For
    // -INF, tanh gives -1, so the result is -inf·0, which is NaN.
    const std::vector<std::pair<float, float>> cases{
        {0.0f, 0.0f}, {20.0f, 20.0f}, {-20.0f, -0.0f}, {INF, INF}, {-INF, NaN}, {NaN, NaN}, {-0.0f, -0.0f},
    };
    for (const auto& [input, output] : cases) {
        // Failures inside the loop are labelled with the input that produced them.
        SCOPED_TRACE(input);
        expect_same({gelu(input)}, {output});
    }
    // The tanh form, in float: gelu(1) = 0.5 (1 + tanh(0.7978846 (1 + 0.044715))).
    EXPECT_NEAR(gelu(1.0f), 0.8411920f, 1e-6f);
    // Since gelu(-x) = gelu(x) - x, this is 0.8411920 - 1.
    EXPECT_NEAR(gelu(-1.0f), -0.1588080f, 1e-6f);
}

// A row-wise step on `input` (rows x columns) and its exact result.
struct RowCase {
    std::string label;
    // Row-major, holding rows·columns values.
    std::vector<float> input;
    std::uint64_t rows;
    std::uint64_t columns;
    // Compared bit for bit through expect_same.
    std::vector<float> output;
};

TEST(ReferenceSteps, LayerNorm) {
    // For {1,2,3,4}, the mean is 2.5 and the variance is 1.25. The epsilon in sqrt(1.25 + ε) pulls
    // -1.5/1.1180340 = -1.3416408 to -1.3416355. A constant row has zero variance, so it
    // normalises to 0 rather than dividing by zero. One infinity makes x - mean equal to inf -
    // inf, which turns the whole row into NaN.
    const std::vector<RowCase> cases{
        {"four values", {1, 2, 3, 4}, 1, 4, {-1.3416355f, -0.44721183f, 0.44721183f, 1.3416355f}},
        {"equal row", std::vector<float>(64, 2.0f), 1, 64, std::vector<float>(64, 0.0f)},
        {"zero row", {0, 0, 0}, 1, 3, {0, 0, 0}},
        {"two rows", {1, 2, 3, 4, 5, 5, 5, 5}, 2, 4, {-1.3416355f, -0.44721183f, 0.44721183f, 1.3416355f, 0, 0, 0, 0}},
        {"infinity", {1, INF, 3}, 1, 3, {NaN, NaN, NaN}},
        {"nan", {1, NaN}, 1, 2, {NaN, NaN}},
        {"no columns", {}, 3, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The epsilon is passed in explicitly rather than assumed by layer_norm.
        expect_same(layer_norm(c.input, c.rows, c.columns, ENCODER_EPSILON), c.output);
    }
}

TEST(ReferenceSteps, SoftmaxRows) {
    // "large values" expects 0.5 even though exp(1000) alone overflows float. An all -INF row
    // gives NaN, like -inf - (-inf). In "rows apart", each row is normalised on its own.
    const std::vector<RowCase> cases{
        {"equal", {3, 3, 3, 3}, 1, 4, {0.25f, 0.25f, 0.25f, 0.25f}},
        {"zeros", {0, 0}, 1, 2, {0.5f, 0.5f}},
        {"negative infinity", {0, -INF}, 1, 2, {1.0f, 0.0f}},
        {"positive infinity", {1, INF, 2}, 1, 3, {NaN, NaN, NaN}},
        {"all negative infinity", {-INF, -INF}, 1, 2, {NaN, NaN}},
        {"nan passes the maximum", {NaN, 1}, 1, 2, {NaN, NaN}},
        {"rows apart", {0, 0, 5, 5}, 2, 2, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"large values", {1000, 1000}, 1, 2, {0.5f, 0.5f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // softmax_rows works in place, so each case gets its own copy.
        std::vector<float> values = c.input;
        softmax_rows(values, c.rows, c.columns);
        expect_same(values, c.output);
    }
    // exp(log 3) = 3, so the expected values are 1/(1+3) = 0.25 and 3/4 = 0.75. A tolerance is
    // used because log(3) is rounded in float.
    std::vector<float> pair{0.0f, std::log(3.0f)};
    softmax_rows(pair, 1, 2);
    EXPECT_NEAR(pair[0], 0.25f, 1e-7f);
    EXPECT_NEAR(pair[1], 0.75f, 1e-7f);
}

TEST(ReferenceSteps, MatMul) {
    // With inner = 0, every sum is empty, so the 2×3 result is all +0.0 even though both operands
    // are empty.
    expect_same(matmul({}, {}, 2, 0, 3).value(), std::vector<float>(6, 0.0f));
    // [1 2; 3 4] x [5; 6] = [17; 39]
    expect_same(matmul(std::vector<float>{1, 2, 3, 4}, std::vector<float>{5, 6}, 2, 2, 1).value(), {17, 39});
    // Sums start from +0.0: products of -0.0 give +0.0.
    expect_same(matmul(std::vector<float>{-0.0f}, std::vector<float>{1.0f}, 1, 1, 1).value(), {0.0f});
}

TEST(ReferenceSteps, MatMulRefusesSizesItCannotHold) {
    const std::vector<float> four{1, 2, 3, 4};
    struct Case {
        std::string label;
        std::uint64_t left;
        std::uint64_t right;
        std::uint64_t rows;
        std::uint64_t inner;
        std::uint64_t columns;
    };
    // 2^32·2^32 = 2^64 wraps to 0 in uint64. For the short cases, 3 elements are given where 2·2 =
    // 4 are needed.
    const std::vector<Case> cases{
        // rows x columns wraps to 0: the output would be empty but written.
        {"output wraps", 0, 0, 1ull << 32, 0, 1ull << 32},
        {"output beyond a vector", 0, 0, 1ull << 62, 0, 1},
        {"left wraps", 0, 0, 1ull << 32, 1ull << 32, 0},
        {"right wraps", 0, 0, 0, 1ull << 32, 1ull << 32},
        {"short left", 3, 4, 2, 2, 2},
        {"short right", 4, 3, 2, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Takes the first left and right elements of four, so every operand is a prefix of
        // {1,2,3,4}.
        auto result = matmul(std::span(four).first(c.left), std::span(four).first(c.right), c.rows, c.inner, c.columns);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().display(), "invalid graph: invalid matrix dimensions");
    }
    // Longer operands are fine: only the named elements are read.
    expect_same(matmul(four, four, 1, 1, 1).value(), {1});
}

std::vector<float> encoder_input(const EncoderConfig& config) {
    std::vector<float> input(config.sequence * config.hidden);
    for (std::size_t i = 0; i < input.size(); ++i) {
        // 13 and 257 are coprime, so the residues cycle through 0..256, and the values span [-1,
        // 1]. For example, i = 0 gives -1 and i = 10 gives (130 - 128)/128 = 0.015625.
        input[i] = (static_cast<float>((13 * i) % 257) - 128.0f) / 128.0f;
    }
    return input;
}

// The same layer in double precision, written independently of the float
// steps.
std::vector<double> double_reference(const EncoderConfig& c, const std::vector<float>& x, const EncoderWeights& w) {
    // d is each head's width, taken as hidden / heads.
    const std::size_t s = c.sequence, h = c.hidden, f = c.feed_forward, n = c.heads, d = h / n;
    // Multiplies a row-major rows×inner matrix by an inner×cols matrix, accumulating in double
    // with float weights.
    auto mm = [](const std::vector<double>& a, const std::vector<float>& b, std::size_t rows, std::size_t inner,
                 std::size_t cols) {
        std::vector<double> out(rows * cols, 0.0);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t k = 0; k < inner; ++k)
                for (std::size_t col = 0; col < cols; ++col) out[r * cols + col] += a[r * inner + k] * b[k * cols + col];
        return out;
    };
    // Population variance with epsilon 1e-5 and no scale or shift, over s rows of h values,
    // captured from the config.
    auto norm = [&](const std::vector<double>& in) {
        std::vector<double> out(in.size());
        for (std::size_t r = 0; r < s; ++r) {
            double mean = 0, var = 0;
            for (std::size_t col = 0; col < h; ++col) mean += in[r * h + col];
            mean /= h;
            for (std::size_t col = 0; col < h; ++col) var += (in[r * h + col] - mean) * (in[r * h + col] - mean);
            var /= h;
            for (std::size_t col = 0; col < h; ++col) out[r * h + col] = (in[r * h + col] - mean) / std::sqrt(var + 1e-5);
        }
        return out;
    };
    const std::vector<double> input(x.begin(), x.end());
    const auto n1 = norm(input);
    const auto q = mm(n1, w.wq, s, h, h), k = mm(n1, w.wk, s, h, h), v = mm(n1, w.wv, s, h, h);
    std::vector<double> context(s * h, 0.0);
    for (std::size_t head = 0; head < n; ++head) {
        for (std::size_t r = 0; r < s; ++r) {
            std::vector<double> scores(s);
            // The row maximum is subtracted before exp, so large scores cannot overflow.
            double top = -INFINITY;
            for (std::size_t col = 0; col < s; ++col) {
                double dot = 0;
                for (std::size_t i = 0; i < d; ++i) dot += q[r * h + head * d + i] * k[col * h + head * d + i];
                scores[col] = dot / std::sqrt(double(d));
                top = std::max(top, scores[col]);
            }
            double total = 0;
            // Exponentiates each score in place and totals them in the same pass.
            for (double& score : scores) total += (score = std::exp(score - top));
            for (std::size_t i = 0; i < d; ++i) {
                double sum = 0;
                for (std::size_t col = 0; col < s; ++col) sum += scores[col] / total * v[col * h + head * d + i];
                context[r * h + head * d + i] = sum;
            }
        }
    }
    std::vector<float> wo_f(w.wo);
    const auto projected = mm(context, wo_f, s, h, h);
    std::vector<double> residual(s * h);
    // The first residual adds the attention output to the unnormalised input.
    for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = input[i] + projected[i];
    auto up = mm(norm(residual), w.w1, s, h, f);
    // GELU in its tanh form, matching the form used in the Gelu test.
    for (double& u : up) u = 0.5 * u * (1 + std::tanh(std::sqrt(2 / M_PI) * (u + 0.044715 * u * u * u)));
    const auto down = mm(up, w.w2, s, f, h);
    std::vector<double> out(s * h);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = residual[i] + down[i];
    return out;
}

TEST(EncoderReference, AgreesWithDoublePrecisionAndRepeatsBitForBit) {
    // Covers heads of width 64 (one head) and width 1 (64 heads), plus a small uneven shape: 12/3
    // = 4.
    for (const EncoderConfig& config : {EncoderConfig::defaults(), EncoderConfig{32, 64, 1, 256},
                                        EncoderConfig{32, 64, 64, 256}, EncoderConfig{5, 12, 3, 7}}) {
        SCOPED_TRACE(config.heads);
        const EncoderWeights weights = EncoderWeights::deterministic(config);
        const std::vector<float> input = encoder_input(config);
        const std::vector<float> output = encoder_reference(config, input, weights).value();
        const std::vector<double> expected = double_reference(config, input, weights);
        ASSERT_EQ(output.size(), config.sequence * config.hidden);
        double worst = 0;
        // Float outputs are promoted to double before the difference is taken.
        for (std::size_t i = 0; i < output.size(); ++i) worst = std::max(worst, std::abs(output[i] - expected[i]));
        // Outputs reach about 25 in magnitude; float rounding over sums of up
        // to 256 terms stays well inside this.
        EXPECT_LT(worst, 2e-4);
        // A second run must match the first bit for bit.
        expect_same(encoder_reference(config, input, weights).value(), output);
    }
}

TEST(EncoderReference, RefusesInputsItCannotCompute) {
    const EncoderConfig config = EncoderConfig::defaults();
    const EncoderWeights weights = EncoderWeights::deterministic(config);
    // The defaults accept exactly 2048 values, one fewer or one more is refused, and 2048 is
    // sequence·hidden.
    for (std::size_t length : {0, 2047, 2049}) {
        auto result = encoder_reference(config, std::vector<float>(length, 0.5f), weights);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().display(), "invalid graph: encoder input size mismatch");
    }
    const std::vector<float> input(2048, 0.5f);
    EXPECT_EQ(encoder_reference(config, input, weights).value().size(), 2048u);

    EncoderConfig headless = config;
    headless.heads = 0;
    auto result = encoder_reference(headless, input, weights);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "invalid graph: invalid encoder dimensions");

    EncoderWeights short_w2 = weights;
    short_w2.w2.pop_back();
    result = encoder_reference(config, input, short_w2);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "invalid graph: encoder weights size mismatch");
    // Weights built for another shape are refused, whatever their contents.
    EncoderWeights other_size = EncoderWeights::deterministic({32, 64, 4, 128});
    EXPECT_FALSE(encoder_reference(config, input, other_size).ok());

    // Sizes whose products wrap around are refused before anything is
    // allocated, even where the input and the weights are empty.
    for (const EncoderConfig& wrapping : {EncoderConfig{1ull << 32, 0, 1, 0}, EncoderConfig{2, 0, 1, 1ull << 63},
                                          EncoderConfig{1ull << 31, 0, 1, 0}}) {
        SCOPED_TRACE(wrapping.sequence);
        result = encoder_reference(wrapping, {}, EncoderWeights::deterministic(wrapping));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().display(), "invalid graph: invalid encoder dimensions");
    }
    // Weights whose shape does not fit come out empty, not of a wrapped size.
    const EncoderWeights wide = EncoderWeights::deterministic({1, 1ull << 32, 1, 0});
    EXPECT_TRUE(wide.wq.empty());
    EXPECT_TRUE(wide.w1.empty());

    // A zero feed-forward width is computable: the block adds nothing.
    const EncoderConfig narrow{32, 64, 4, 0};
    EXPECT_TRUE(encoder_reference(narrow, input, EncoderWeights::deterministic(narrow)).ok());
}

}  // namespace
}  // namespace ipu::compiler
