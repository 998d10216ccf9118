#pragma once
// The error of the whole graph compiler: a bad graph or option, a tile-memory
// shortage, or a failure of the exchange encoding, which it wraps.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "ipu/base/result.hpp"
#include "ipu/exchange/error.hpp"

namespace ipu::compiler {

class CompileError {
public:
    enum class Kind : std::uint8_t { Graph, Memory, Exchange };

    static CompileError graph(std::string text) { return CompileError(Kind::Graph, std::move(text), {}); }
    static CompileError memory(std::string text) { return CompileError(Kind::Memory, std::move(text), {}); }
    // The exchange encoding's errors convert unchanged.
    CompileError(exchange::ExchangeError error) : kind_(Kind::Exchange), exchange_(std::move(error)) {}

    Kind kind() const { return kind_; }
    // The detail text of a Graph or Memory error; empty for Exchange.
    const std::string& text() const { return text_; }
    // The wrapped error of an Exchange error.
    const std::optional<exchange::ExchangeError>& exchange() const { return exchange_; }

    // "invalid graph: {}", "SRAM allocation failed: {}" or
    // "exchange lowering failed: {}".
    std::string display() const;
    // The wrapped exchange error's message, for an Exchange error.
    std::vector<std::string> causes() const;
    // The kind's name and its payload: Graph("graph has no outputs").
    std::string debug() const;

    bool operator==(const CompileError&) const = default;

private:
    CompileError(Kind kind, std::string text, std::optional<exchange::ExchangeError> exchange)
        : kind_(kind), text_(std::move(text)), exchange_(std::move(exchange)) {}

    Kind kind_;
    std::string text_;
    std::optional<exchange::ExchangeError> exchange_;
};

// Prints the debug form (readable failures in tests).
std::ostream& operator<<(std::ostream& out, const CompileError& error);

template <class T>
using CompileResult = ipu::Result<T, CompileError>;

}  // namespace ipu::compiler
