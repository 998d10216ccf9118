#pragma once
// The general error value: a message and the chain of its causes, outermost
// first. Subsystem errors convert into it; the front end renders it.

#include <concepts>
#include <string>
#include <utility>
#include <vector>

#include "ipu/base/result.hpp"

namespace ipu {

// A subsystem error type exposes its display text as `display()` and, when it
// wraps other errors, their texts outermost first as `causes()`.
template <class E>
concept DisplayError = requires(const E& e) {
    { e.display() } -> std::convertible_to<std::string>;
};

template <class E>
concept ChainedError = DisplayError<E> && requires(const E& e) {
    { e.causes() } -> std::convertible_to<std::vector<std::string>>;
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message, std::vector<std::string> causes = {})
        : message_(std::move(message)), causes_(std::move(causes)) {}

    template <DisplayError E>
        requires(!std::same_as<E, Error>)
    Error(const E& error) : message_(error.display()) {
        if constexpr (ChainedError<E>) {
            causes_ = error.causes();
        }
    }

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }
    std::string display() const { return message_; }

    // The context message becomes the message; the old message becomes the
    // first cause, ahead of the old causes.
    Error context(std::string message) && {
        std::vector<std::string> causes;
        causes.reserve(causes_.size() + 1);
        causes.push_back(std::move(message_));
        for (auto& cause : causes_) causes.push_back(std::move(cause));
        return Error(std::move(message), std::move(causes));
    }

    bool operator==(const Error&) const = default;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

// "Error: {message}" and, with causes, a blank line, "Caused by:" and the
// causes: one cause indented four spaces, several numbered from 0 in a
// five-character column. Continuation lines of a multi-line cause are
// indented to the cause text. Ends with a line feed.
std::string render_error(const Error& error);

// Wraps any error with a context message (see Error::context).
template <class E>
Error with_context(E&& error, std::string message) {
    return Error(std::forward<E>(error)).context(std::move(message));
}

}  // namespace ipu

// IPU_TRY, adding a context message to the error on the way out.
#define IPU_TRY_CONTEXT(expr, ...)                                                  \
    ({                                                                              \
        auto&& ipu_try_result_ = (expr);                                            \
        if (!ipu_try_result_.ok()) [[unlikely]]                                     \
            return ::ipu::fail(::ipu::with_context(ipu_try_result_.take_error(),    \
                                                   (__VA_ARGS__)));                 \
        ipu_try_result_.take();                                                     \
    })
