/*
 * Formats a compile error in three ways: a readable message with a prefix for its kind, a list of
 * causes that holds only a nested exchange error's text, and a debug form named after the kind.
 * The stream operator writes the debug form.
 */
#include "ipu/compiler/error.hpp"

#include <fmt/format.h>

#include <ostream>

namespace ipu::compiler {

std::string CompileError::display() const {
    switch (kind_) {
        case Kind::Graph: return "invalid graph: " + text_;
        case Kind::Memory: return "SRAM allocation failed: " + text_;
        case Kind::Exchange: return "exchange lowering failed: " + exchange_->display();
    }
    // Reached only for a kind outside the enumerators.
    return text_;
}

std::vector<std::string> CompileError::causes() const {
    if (kind_ == Kind::Exchange) return {exchange_->display()};
    return {};
}

std::string CompileError::debug() const {
    switch (kind_) {
        case Kind::Graph: return fmt::format("Graph(\"{}\")", text_);
        case Kind::Memory: return fmt::format("Memory(\"{}\")", text_);
        case Kind::Exchange: return fmt::format("Exchange({})", exchange_->debug());
    }
    return text_;
}

std::ostream& operator<<(std::ostream& out, const CompileError& error) { return out << error.debug(); }

}  // namespace ipu::compiler
