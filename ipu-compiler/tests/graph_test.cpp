/*
 * Tests the Graph builders, mark_output, validate and the forms a CompileError takes. Typed
 * builders reject unknown inputs and bad shapes with a graph error prefixed by the op name, and
 * leave the graph exactly as it was. On success they append one op and its Intermediate output
 * tensor, with ids taken in order. validate reports a single fault, and tensor faults take
 * priority over both op faults and missing outputs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ipu/compiler/graph.hpp"

namespace ipu::compiler {
namespace {

// Each case receives a graph already holding a as tensor 0 and b as tensor 1.
struct BuilderCase {
    std::string label;
    std::function<CompileResult<TensorId>(Graph&, TensorId a, TensorId b)> build;
    Shape a;
    Shape b;
    std::optional<Shape> shape;  // the output shape, or nothing for a failure
    std::string message;         // the failure's display
};

TEST(GraphBuilders, CheckShapesAndLeaveTheGraphUnchangedOnFailure) {
    // The shape rules covered: matmul needs two rank-2 operands with equal inner sizes, binary ops
    // need identical shapes, a transpose permutation must list every axis below the rank exactly
    // once, and a softmax axis must be below the rank.
    const std::vector<BuilderCase> cases{
        {"matmul", [](Graph& g, TensorId a, TensorId b) { return g.matmul("mm", a, b); }, {32, 64}, {64, 64}, Shape{32, 64}, ""},
        {"matmul inner", [](Graph& g, TensorId a, TensorId b) { return g.matmul("mm", a, b); }, {32, 64}, {32, 64}, std::nullopt,
         "invalid graph: mm: incompatible matmul [32, 64] x [32, 64]"},
        {"matmul rank 1", [](Graph& g, TensorId a, TensorId b) { return g.matmul("mm", a, b); }, {64}, {64, 64}, std::nullopt,
         "invalid graph: mm: incompatible matmul [64] x [64, 64]"},
        {"matmul rank 3", [](Graph& g, TensorId a, TensorId b) { return g.matmul("mm", a, b); }, {2, 32, 64}, {64, 8}, std::nullopt,
         "invalid graph: mm: incompatible matmul [2, 32, 64] x [64, 8]"},
        {"matmul message", [](Graph& g, TensorId a, TensorId b) { return g.matmul("x", a, b); }, {32, 64}, {128, 256}, std::nullopt,
         "invalid graph: x: incompatible matmul [32, 64] x [128, 256]"},
        {"add", [](Graph& g, TensorId a, TensorId b) { return g.add("sum", a, b); }, {32, 64}, {32, 64}, Shape{32, 64}, ""},
        {"add transposed", [](Graph& g, TensorId a, TensorId b) { return g.add("sum", a, b); }, {32, 64}, {64, 32}, std::nullopt,
         "invalid graph: sum: binary shapes differ"},
        {"mul rank", [](Graph& g, TensorId a, TensorId b) { return g.binary("m", ops::Mul{}, a, b); }, {64}, {1, 64}, std::nullopt,
         "invalid graph: m: binary shapes differ"},
        {"transpose", [](Graph& g, TensorId a, TensorId) { return g.transpose("t", a, {1, 0}); }, {32, 64}, {1}, Shape{64, 32}, ""},
        {"transpose repeat", [](Graph& g, TensorId a, TensorId) { return g.transpose("t", a, {0, 0}); }, {32, 64}, {1}, std::nullopt,
         "invalid graph: t: invalid transpose permutation"},
        {"transpose short", [](Graph& g, TensorId a, TensorId) { return g.transpose("t", a, {1}); }, {32, 64}, {1}, std::nullopt,
         "invalid graph: t: invalid transpose permutation"},
        {"transpose range", [](Graph& g, TensorId a, TensorId) { return g.transpose("t", a, {0, 2}); }, {32, 64}, {1}, std::nullopt,
         "invalid graph: t: invalid transpose permutation"},
        {"transpose long", [](Graph& g, TensorId a, TensorId) { return g.transpose("t", a, {2, 1, 0}); }, {32, 64}, {1}, std::nullopt,
         "invalid graph: t: invalid transpose permutation"},
        {"softmax", [](Graph& g, TensorId a, TensorId) { return g.softmax("s", a, 1); }, {32, 32}, {1}, Shape{32, 32}, ""},
        {"softmax axis", [](Graph& g, TensorId a, TensorId) { return g.softmax("s", a, 2); }, {32, 32}, {1}, std::nullopt,
         "invalid graph: s: softmax axis out of range"},
        {"layer norm", [](Graph& g, TensorId a, TensorId) { return g.layer_norm("n", a, 1e-5f); }, {3, 5}, {1}, Shape{3, 5}, ""},
        {"gelu", [](Graph& g, TensorId a, TensorId) { return g.gelu("g", a); }, {7}, {1}, Shape{7}, ""},
        {"unknown left", [](Graph& g, TensorId, TensorId b) { return g.matmul("mm", TensorId{99}, b); }, {1}, {1}, std::nullopt,
         "invalid graph: mm: unknown input"},
        {"unknown binary", [](Graph& g, TensorId a, TensorId) { return g.add("sum", a, TensorId{2}); }, {1}, {1}, std::nullopt,
         "invalid graph: sum: unknown input"},
        {"unknown transpose", [](Graph& g, TensorId, TensorId) { return g.transpose("t", TensorId{5}, {0}); }, {1}, {1}, std::nullopt,
         "invalid graph: t: unknown input"},
        {"unknown op", [](Graph& g, TensorId a, TensorId) { return g.op("o", ops::Gelu{}, {a, TensorId{7}}, {1}); }, {1}, {1},
         std::nullopt, "invalid graph: o: unknown input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Graph graph;
        const TensorId a = graph.input("a", c.a);
        const TensorId b = graph.weight("b", c.b);
        // The copy taken before the build lets a failed build be checked for leaving every field
        // untouched.
        const Graph before = graph;
        auto result = c.build(graph, a, b);
        if (c.shape) {
            ASSERT_TRUE(result.ok()) << result.error();
            // a and b take ids 0 and 1, so the first built tensor is always 2 and its op is 0.
            EXPECT_EQ(result.value(), TensorId{2});
            const Tensor& out = graph.at(result.value());
            EXPECT_EQ(out.shape, *c.shape);
            EXPECT_EQ(out.kind, TensorKind::Intermediate);
            EXPECT_EQ(out.producer, std::optional<OpId>(OpId{0}));
            EXPECT_EQ(graph.ops.at(0).output, TensorId{2});
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().kind(), CompileError::Kind::Graph);
            EXPECT_EQ(result.error().display(), c.message);
            EXPECT_EQ(graph, before);
        }
    }
}

TEST(GraphBuilders, RecordOperationsInOrderWithTheirNamesAndParameters) {
    Graph graph;
    const TensorId x = graph.input("x", {4, 8});
    const TensorId w = graph.weight("w", {8, 2});
    const TensorId y = graph.matmul("proj", x, w).value();
    const TensorId t = graph.transpose("flip", y, {1, 0}).value();
    EXPECT_EQ(y, TensorId{2});
    EXPECT_EQ(t, TensorId{3});
    EXPECT_EQ(graph.at(t).name, "flip");
    ASSERT_EQ(graph.ops.size(), 2u);
    EXPECT_EQ(graph.ops[1].id, OpId{1});
    EXPECT_EQ(graph.ops[1].inputs, std::vector<TensorId>{y});
    // The permutation is stored as given in the op's parameters.
    EXPECT_EQ(std::get<ops::Transpose>(graph.ops[1].kind).permutation, (std::vector<std::uint64_t>{1, 0}));
    EXPECT_EQ(graph.ops[0].inputs, (std::vector<TensorId>{x, w}));

    // Marking keeps the producer and turns the kind into Output, also for a
    // weight; a second mark lists the tensor twice.
    ASSERT_TRUE(graph.mark_output(t).ok());
    ASSERT_TRUE(graph.mark_output(w).ok());
    ASSERT_TRUE(graph.mark_output(t).ok());
    EXPECT_EQ(graph.at(t).kind, TensorKind::Output);
    EXPECT_EQ(graph.at(t).producer, std::optional<OpId>(OpId{1}));
    EXPECT_EQ(graph.at(w).kind, TensorKind::Output);
    EXPECT_EQ(graph.outputs, (std::vector<TensorId>{t, w, t}));
    // Duplicate outputs and a weight marked as output still pass validation.
    EXPECT_TRUE(graph.validate().ok());
}

TEST(GraphBuilders, MarkOutputRefusesAnUnknownTensor) {
    Graph graph;
    graph.input("x", {4});
    const Graph before = graph;
    // Only tensor 0 exists, so id 1 is unknown.
    auto result = graph.mark_output(TensorId{1});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "invalid graph: unknown output tensor 1");
    EXPECT_EQ(graph, before);
}

TEST(GraphBuilders, GeneralBuilderStoresWithoutChecks) {
    Graph graph;
    const TensorId x = graph.input("x", {4, 8});
    // op() rejects unknown inputs, as the "unknown op" case above shows, but it accepts any input
    // count and any output shape.
    const TensorId r = graph.op("reshape", ops::Reshape{{2, 2, 8}}, {x, x, x}, {999}).value();
    EXPECT_EQ(graph.at(r).shape, Shape{999});
    EXPECT_EQ(graph.ops[0].inputs.size(), 3u);
}

TEST(GraphValidation, ReportsTheFirstFaultTensorsBeforeOps) {
    auto valid = [] {
        Graph graph;
        const TensorId x = graph.input("x", {4, 8});
        const TensorId y = graph.gelu("act", x).value();
        EXPECT_TRUE(graph.mark_output(y).ok());
        return graph;
    };
    struct Case {
        std::string label;
        std::function<void(Graph&)> spoil;
        std::string message;
    };
    // An op is invalid when its id is not its index, when it reads or writes an unknown tensor, or
    // when its output does not name it as producer. In the last two cases, a tensor fault added
    // after an op or outputs fault is the one reported.
    const std::vector<Case> cases{
        {"no outputs", [](Graph& g) { g.outputs.clear(); }, "invalid graph: graph has no outputs"},
        {"empty graph", [](Graph& g) { g = Graph{}; }, "invalid graph: graph has no outputs"},
        {"empty shape", [](Graph& g) { g.input("scalar", {}); }, "invalid graph: invalid tensor scalar"},
        {"zero dimension", [](Graph& g) { g.input("hollow", {4, 0}); }, "invalid graph: invalid tensor hollow"},
        {"wrong tensor id", [](Graph& g) { g.tensors[0].id = TensorId{3}; }, "invalid graph: invalid tensor x"},
        {"wrong op id", [](Graph& g) { g.ops[0].id = OpId{1}; }, "invalid graph: invalid op act"},
        {"unknown input", [](Graph& g) { g.ops[0].inputs.push_back(TensorId{2}); }, "invalid graph: invalid op act"},
        {"unknown output", [](Graph& g) { g.ops[0].output = TensorId{2}; }, "invalid graph: invalid op act"},
        {"foreign producer", [](Graph& g) { g.tensors[1].producer = std::nullopt; }, "invalid graph: invalid op act"},
        {"tensor before op", [](Graph& g) {
             g.ops[0].id = OpId{5};
             g.input("late", {0});
         }, "invalid graph: invalid tensor late"},
        {"tensor before outputs", [](Graph& g) {
             g.outputs.clear();
             g.input("late", {});
         }, "invalid graph: invalid tensor late"},
    };
    EXPECT_TRUE(valid().validate().ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Graph graph = valid();
        c.spoil(graph);
        auto result = graph.validate();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().display(), c.message);
    }
}

TEST(GraphValidation, EmptyOrZeroShapesAreAcceptedByTheBuilders) {
    Graph graph;
    // The builders do not check shapes. An empty shape or a zero dimension is only rejected later,
    // by validate.
    EXPECT_EQ(graph.input("a", {}), TensorId{0});
    EXPECT_EQ(graph.weight("b", {0, 3}), TensorId{1});
    EXPECT_EQ(graph.tensors.size(), 2u);
}

TEST(CompileErrorForms, DisplayCausesAndDebug) {
    const CompileError graph = CompileError::graph("graph has no outputs");
    const CompileError memory = CompileError::memory("address overflow");
    const CompileError exchange = exchange::ExchangeError::count(0);
    EXPECT_EQ(graph.display(), "invalid graph: graph has no outputs");
    EXPECT_EQ(memory.display(), "SRAM allocation failed: address overflow");
    // Each kind adds its own prefix to the message.
    EXPECT_EQ(exchange.display(), "exchange lowering failed: exchange count 0 is outside 1..=4148");
    EXPECT_TRUE(graph.causes().empty());
    // A graph error has no causes. An exchange error carries its inner message as its single
    // cause.
    EXPECT_EQ(exchange.causes(), std::vector<std::string>{"exchange count 0 is outside 1..=4148"});
    EXPECT_EQ(graph.debug(), "Graph(\"graph has no outputs\")");
    // debug() shows the kind name wrapped around the stored detail.
    EXPECT_EQ(exchange.debug(), "Exchange(Count(0))");
}

}  // namespace
}  // namespace ipu::compiler
