#pragma once
// The report texts of the encoder commands.

#include <span>
#include <string>
#include <vector>

#include "ipu/compiler/encoder.hpp"

namespace varnel {

// The deterministic encoder input: element i is ((13 i) mod 257 - 128) / 128.
std::vector<float> encoder_input(const ipu::compiler::EncoderConfig& config);

// "elements={} checksum={} min={} max={}": a float sum from -0.0 and the
// extremes passing over NaN, each with nine decimals ("NaN", "inf", "-inf"
// where they fall).
std::string encoder_reference_line(std::span<const float> output);

}  // namespace varnel
