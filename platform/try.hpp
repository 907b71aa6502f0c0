#pragma once

#include <utility>

#include <tl/expected.hpp>

namespace selka::detail {

// Moves the value out of an expected so that TRY yields an object, not a reference
// into a temporary that ends with the statement expression.
template <typename Expected>
auto take_try_value(Expected&& result) {
    if constexpr (std::is_void_v<typename std::remove_cvref_t<Expected>::value_type>) {
        return;
    } else {
        return std::move(*result);
    }
}

} // namespace selka::detail

// TRY(expr): when expr holds an error, return that error from the enclosing function
// (which must return a tl::expected whose error type accepts it); otherwise the
// whole expression yields expr's value. Do not nest a TRY inside another TRY's
// argument: the inner one would shadow the outer's result.
#define TRY(expr)                                                                                            \
    ({                                                                                                       \
        auto&& selka_try_result_ = (expr);                                                                   \
        if (!selka_try_result_) return ::tl::make_unexpected(std::move(selka_try_result_).error());          \
        ::selka::detail::take_try_value(std::move(selka_try_result_));                                       \
    })

// TRY_REPLY(expr): the same for functions whose result is itself an answer (a command's
// result, a reply value) and whose early answers come as expr's error: when expr holds
// an error, that error is returned as it is; otherwise the expression yields the value.
#define TRY_REPLY(expr)                                                                                      \
    ({                                                                                                       \
        auto&& selka_try_result_ = (expr);                                                                   \
        if (!selka_try_result_) return std::move(selka_try_result_).error();                                 \
        ::selka::detail::take_try_value(std::move(selka_try_result_));                                       \
    })
