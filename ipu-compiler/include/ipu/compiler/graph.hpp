#pragma once
// The tensor graph: tensors and operations in program order, each operation
// reading earlier tensors and producing one new tensor, and the graph's
// outputs. Builders check operand shapes as operations are added; a failed
// builder leaves the graph as it was.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipu/compiler/error.hpp"

namespace ipu::compiler {

// Position of a tensor in the graph's tensor list.
struct TensorId {
    std::uint64_t value = 0;
    auto operator<=>(const TensorId&) const = default;
};

// Position of an operation in the graph's operation list.
struct OpId {
    std::uint64_t value = 0;
    auto operator<=>(const OpId&) const = default;
};

enum class DType : std::uint8_t { F32 };

// Bytes per element.
constexpr std::uint64_t dtype_size(DType) { return 4; }

enum class TensorKind : std::uint8_t { Input, Weight, Intermediate, Output };

// Operation kinds with their parameters; the alternatives are in the order
// that fixes `operation_name`.
namespace ops {
struct MatMul {
    bool operator==(const MatMul&) const = default;
};
struct Add {
    bool operator==(const Add&) const = default;
};
struct Mul {
    bool operator==(const Mul&) const = default;
};
struct Reshape {
    std::vector<std::uint64_t> shape;
    bool operator==(const Reshape&) const = default;
};
struct Transpose {
    std::vector<std::uint64_t> permutation;
    bool operator==(const Transpose&) const = default;
};
struct LayerNorm {
    float epsilon = 0.0f;
    bool operator==(const LayerNorm&) const = default;
};
struct Softmax {
    std::uint64_t axis = 0;
    bool operator==(const Softmax&) const = default;
};
struct Gelu {
    bool operator==(const Gelu&) const = default;
};
}  // namespace ops

using OpKind = std::variant<ops::MatMul, ops::Add, ops::Mul, ops::Reshape, ops::Transpose, ops::LayerNorm,
                            ops::Softmax, ops::Gelu>;

using Shape = std::vector<std::uint64_t>;

struct Tensor {
    TensorId id;
    std::string name;
    DType dtype = DType::F32;
    Shape shape;
    TensorKind kind = TensorKind::Input;
    std::optional<OpId> producer;

    // The product of the dimensions, or nothing when it leaves 64 bits.
    std::optional<std::uint64_t> checked_elements() const;
    // The element count times the element size, or nothing when it leaves
    // 64 bits.
    std::optional<std::uint64_t> checked_bytes() const;
    // The element count, saturated at the largest size. Compilation refuses
    // tensors whose byte count does not fit, so within a compiled graph this
    // is exact.
    std::uint64_t elements() const;

    bool operator==(const Tensor&) const = default;
};

struct Op {
    OpId id;
    std::string name;
    OpKind kind;
    std::vector<TensorId> inputs;
    TensorId output;

    bool operator==(const Op&) const = default;
};

class Graph {
public:
    std::vector<Tensor> tensors;
    std::vector<Op> ops;
    // In marking order; a tensor marked twice is listed twice.
    std::vector<TensorId> outputs;

    // Appends a tensor without any check.
    TensorId tensor(std::string name, Shape shape, TensorKind kind, std::optional<OpId> producer);
    TensorId input(std::string name, Shape shape);
    TensorId weight(std::string name, Shape shape);

    // Turns the tensor into a graph output. An id that names no tensor is
    // refused ("unknown output tensor {}") and changes nothing.
    CompileResult<void> mark_output(TensorId tensor);

    // The general builder: checks only that the inputs exist.
    CompileResult<TensorId> op(std::string name, OpKind kind, std::vector<TensorId> inputs, Shape shape);

    // The shaped builders.
    CompileResult<TensorId> binary(std::string name, OpKind kind, TensorId left, TensorId right);
    CompileResult<TensorId> add(std::string name, TensorId left, TensorId right);
    CompileResult<TensorId> matmul(std::string name, TensorId left, TensorId right);
    CompileResult<TensorId> transpose(std::string name, TensorId input, std::vector<std::uint64_t> permutation);
    CompileResult<TensorId> softmax(std::string name, TensorId input, std::uint64_t axis);
    CompileResult<TensorId> layer_norm(std::string name, TensorId input, float epsilon);
    CompileResult<TensorId> gelu(std::string name, TensorId input);

    // The whole-graph check that compilation runs first.
    CompileResult<void> validate() const;

    const Tensor& at(TensorId id) const { return tensors[id.value]; }
    const Op& at(OpId id) const { return ops[id.value]; }

    bool operator==(const Graph&) const = default;

private:
    bool known(TensorId id) const { return id.value < tensors.size(); }
};

}  // namespace ipu::compiler

template <>
struct std::hash<ipu::compiler::TensorId> {
    std::size_t operator()(const ipu::compiler::TensorId& id) const noexcept {
        return std::hash<std::uint64_t>{}(id.value);
    }
};
