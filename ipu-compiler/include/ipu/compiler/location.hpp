#pragma once
// A tensor on one logical tile, and the fixed hash the compiler keys its
// lookup tables with. No result depends on the hash or on iteration order:
// the tables serve only for lookups, membership and counting.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>

#include "ipu/compiler/graph.hpp"

namespace ipu::compiler {

using Location = std::pair<TensorId, std::uint16_t>;

struct TupleHash {
    template <class... T>
    std::size_t operator()(const std::tuple<T...>& value) const noexcept {
        return std::apply([](const auto&... part) { return combine(part...); }, value);
    }
    template <class A, class B>
    std::size_t operator()(const std::pair<A, B>& value) const noexcept {
        return combine(value.first, value.second);
    }

private:
    template <class... T>
    static std::size_t combine(const T&... parts) {
        std::size_t seed = 0;
        ((seed ^= std::hash<T>{}(parts) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)), ...);
        return seed;
    }
};

}  // namespace ipu::compiler
