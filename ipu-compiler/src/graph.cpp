/*
 * Builds and checks a tensor graph. Each builder checks that its inputs exist, works out the
 * output shape, and calls `op`, which appends the output tensor and the op so that each one's id
 * equals its position. A failed check returns before anything is appended, so the graph is left as
 * it was. `validate` checks these invariants again on the finished graph.
 */
#include "ipu/compiler/graph.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

namespace ipu::compiler {

namespace {

CompileError unknown_input(const std::string& name) {
    return CompileError::graph(fmt::format("{}: unknown input", name));
}

}  // namespace

// An empty shape gives 1 and any zero dimension gives 0; nullopt means the product overflowed 64
// bits.
std::optional<std::uint64_t> Tensor::checked_elements() const {
    std::uint64_t product = 1;
    for (std::uint64_t dimension : shape) {
        if (__builtin_mul_overflow(product, dimension, &product)) return std::nullopt;
    }
    return product;
}

std::optional<std::uint64_t> Tensor::checked_bytes() const {
    auto count = checked_elements();
    std::uint64_t bytes = 0;
    // Fails both when the element count overflowed and when multiplying by the element size does.
    if (!count || __builtin_mul_overflow(*count, dtype_size(dtype), &bytes)) return std::nullopt;
    return bytes;
}

std::uint64_t Tensor::elements() const {
    // Saturates instead of failing, so callers that compare against a threshold still get an
    // answer.
    return checked_elements().value_or(std::numeric_limits<std::uint64_t>::max());
}

TensorId Graph::tensor(std::string name, Shape shape, TensorKind kind, std::optional<OpId> producer) {
    // The id is the tensor count before the push, which keeps ids equal to positions; every tensor
    // is F32.
    TensorId id{tensors.size()};
    tensors.push_back(Tensor{id, std::move(name), DType::F32, std::move(shape), kind, producer});
    return id;
}

TensorId Graph::input(std::string name, Shape shape) {
    return tensor(std::move(name), std::move(shape), TensorKind::Input, std::nullopt);
}

TensorId Graph::weight(std::string name, Shape shape) {
    return tensor(std::move(name), std::move(shape), TensorKind::Weight, std::nullopt);
}

CompileResult<void> Graph::mark_output(TensorId id) {
    if (!known(id)) return fail(CompileError::graph(fmt::format("unknown output tensor {}", id.value)));
    // Any kind, even Input or Weight, becomes Output, and marking a tensor twice lists it twice in
    // `outputs`.
    tensors[id.value].kind = TensorKind::Output;
    outputs.push_back(id);
    return {};
}

CompileResult<TensorId> Graph::op(std::string name, OpKind kind, std::vector<TensorId> inputs, Shape shape) {
    for (TensorId input : inputs) {
        if (!known(input)) return fail(unknown_input(name));
    }
    // The op id is taken before the output tensor is created, so the tensor records its producer
    // correctly; the name is copied into the tensor and then moved into the op.
    OpId id{ops.size()};
    TensorId output = tensor(name, std::move(shape), TensorKind::Intermediate, id);
    ops.push_back(Op{id, std::move(name), std::move(kind), std::move(inputs), output});
    return output;
}

CompileResult<TensorId> Graph::binary(std::string name, OpKind kind, TensorId left, TensorId right) {
    if (!known(left) || !known(right)) return fail(unknown_input(name));
    // Shapes must be exactly equal; there is no broadcasting.
    if (at(left).shape != at(right).shape) {
        return fail(CompileError::graph(fmt::format("{}: binary shapes differ", name)));
    }
    Shape shape = at(left).shape;
    return op(std::move(name), std::move(kind), {left, right}, std::move(shape));
}

CompileResult<TensorId> Graph::add(std::string name, TensorId left, TensorId right) {
    return binary(std::move(name), ops::Add{}, left, right);
}

CompileResult<TensorId> Graph::matmul(std::string name, TensorId left, TensorId right) {
    if (!known(left) || !known(right)) return fail(unknown_input(name));
    const Shape& a = at(left).shape;
    const Shape& b = at(right).shape;
    // Both operands must be rank 2 with matching inner dimensions, so [s, h] × [h, f] gives [s,
    // f].
    if (a.size() != 2 || b.size() != 2 || a[1] != b[0]) {
        return fail(CompileError::graph(
            fmt::format("{}: incompatible matmul [{}] x [{}]", name, fmt::join(a, ", "), fmt::join(b, ", "))));
    }
    Shape shape{a[0], b[1]};
    return op(std::move(name), ops::MatMul{}, {left, right}, std::move(shape));
}

CompileResult<TensorId> Graph::transpose(std::string name, TensorId input, std::vector<std::uint64_t> permutation) {
    if (!known(input)) return fail(unknown_input(name));
    const Shape& in = at(input).shape;
    // The permutation must name each axis below the rank exactly once; for a shape [3, 5], {1, 0}
    // gives [5, 3], while {0, 0} fails on `seen`.
    bool valid = permutation.size() == in.size();
    std::vector<bool> seen(in.size(), false);
    for (std::size_t k = 0; valid && k < permutation.size(); ++k) {
        std::uint64_t axis = permutation[k];
        if (axis >= in.size() || seen[axis]) {
            valid = false;
        } else {
            seen[axis] = true;
        }
    }
    if (!valid) return fail(CompileError::graph(fmt::format("{}: invalid transpose permutation", name)));
    Shape shape;
    shape.reserve(permutation.size());
    for (std::uint64_t axis : permutation) shape.push_back(in[axis]);
    return op(std::move(name), ops::Transpose{permutation}, {input}, std::move(shape));
}

CompileResult<TensorId> Graph::softmax(std::string name, TensorId input, std::uint64_t axis) {
    if (!known(input)) return fail(unknown_input(name));
    // The axis must be below the rank, so a rank-2 input accepts 0 or 1.
    if (axis >= at(input).shape.size()) {
        return fail(CompileError::graph(fmt::format("{}: softmax axis out of range", name)));
    }
    Shape shape = at(input).shape;
    return op(std::move(name), ops::Softmax{axis}, {input}, std::move(shape));
}

CompileResult<TensorId> Graph::layer_norm(std::string name, TensorId input, float epsilon) {
    if (!known(input)) return fail(unknown_input(name));
    Shape shape = at(input).shape;
    return op(std::move(name), ops::LayerNorm{epsilon}, {input}, std::move(shape));
}

CompileResult<TensorId> Graph::gelu(std::string name, TensorId input) {
    if (!known(input)) return fail(unknown_input(name));
    Shape shape = at(input).shape;
    return op(std::move(name), ops::Gelu{}, {input}, std::move(shape));
}

CompileResult<void> Graph::validate() const {
    // Each tensor's id must equal its position and its shape must be non-empty with no zero
    // dimension.
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        const Tensor& tensor = tensors[i];
        bool has_zero = false;
        for (std::uint64_t dimension : tensor.shape) has_zero = has_zero || dimension == 0;
        if (tensor.id.value != i || tensor.shape.empty() || has_zero) {
            return fail(CompileError::graph(fmt::format("invalid tensor {}", tensor.name)));
        }
    }
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        bool valid = op.id.value == i;
        for (TensorId input : op.inputs) valid = valid && known(input);
        valid = valid && known(op.output);
        // The output must name this op as its producer, so an op and its output cannot drift
        // apart.
        valid = valid && at(op.output).producer == std::optional<OpId>(OpId{i});
        if (!valid) return fail(CompileError::graph(fmt::format("invalid op {}", op.name)));
    }
    // A graph with no marked outputs is refused even if it is otherwise well formed.
    if (outputs.empty()) return fail(CompileError::graph("graph has no outputs"));
    return {};
}

}  // namespace ipu::compiler
