#pragma once
// A value or an error. g++ 12 only has std::expected under C++23, so this is
// the small subset the project uses.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace ipu {

template <class E>
struct Unexpected {
    E error;
};

// `return fail(SomeError{...});` from any function returning Result<T, E>
// where E can be made from SomeError.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    template <class U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Result>)
    Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}

    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Unexpected<G> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    // Moves the value out; what the TRY macro uses.
    T take() { assert(ok()); return std::get<0>(std::move(state_)); }

    E& error() & { assert(!ok()); return std::get<1>(state_); }
    const E& error() const& { assert(!ok()); return std::get<1>(state_); }
    E&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }
    E take_error() { assert(!ok()); return std::get<1>(std::move(state_)); }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;

    template <class G>
        requires std::is_constructible_v<E, G&&>
    Result(Unexpected<G> failure) : error_(std::in_place, std::move(failure.error)) {}

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }

    void value() const { assert(ok()); }
    void take() const { assert(ok()); }

    E& error() & { assert(!ok()); return *error_; }
    const E& error() const& { assert(!ok()); return *error_; }
    E&& error() && { assert(!ok()); return std::move(*error_); }
    E take_error() { assert(!ok()); return std::move(*error_); }

private:
    std::optional<E> error_;
};

}  // namespace ipu

// Evaluates a Result; on error returns it (converted to the enclosing
// function's error type), otherwise yields the value. A GNU statement
// expression, which g++ and clang both accept.
#define IPU_TRY(...)                                               \
    ({                                                             \
        auto&& ipu_try_result_ = (__VA_ARGS__);                    \
        if (!ipu_try_result_.ok()) [[unlikely]]                    \
            return ::ipu::fail(ipu_try_result_.take_error());      \
        ipu_try_result_.take();                                    \
    })

// Like IPU_TRY, but maps the error through `mapper` first.
#define IPU_TRY_MAP(expr, mapper)                                      \
    ({                                                                 \
        auto&& ipu_try_result_ = (expr);                               \
        if (!ipu_try_result_.ok()) [[unlikely]]                        \
            return ::ipu::fail((mapper)(ipu_try_result_.take_error())); \
        ipu_try_result_.take();                                        \
    })
