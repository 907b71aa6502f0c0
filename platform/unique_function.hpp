#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace selka {

template <typename Signature>
class UniqueFunction;

// A callable that owns what it captured and can only be moved, so that a task can
// carry a move-only value (a reply channel, a file descriptor) to the thread that runs
// it. Calling an empty one is a bug and throws std::bad_function_call.
template <typename R, typename... Args>
class UniqueFunction<R(Args...)> {
public:
    UniqueFunction() = default;
    UniqueFunction(std::nullptr_t) {}

    template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, UniqueFunction> && std::is_invocable_r_v<R, F&, Args...>)
        UniqueFunction(
            F&& function) // NOLINT(google-explicit-constructor): a callable converts like std::function
        : callable_(std::make_unique<Holder<std::decay_t<F>>>(std::forward<F>(function))) {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;
    UniqueFunction(const UniqueFunction&) = delete;
    UniqueFunction& operator=(const UniqueFunction&) = delete;
    ~UniqueFunction() = default;

    R operator()(Args... args) {
        if (!callable_) throw std::bad_function_call();
        return callable_->call(std::forward<Args>(args)...);
    }

    explicit operator bool() const noexcept { return callable_ != nullptr; }

private:
    struct Callable {
        virtual ~Callable() = default;
        virtual R call(Args... args) = 0;
    };

    template <typename F>
    struct Holder final : Callable {
        explicit Holder(F&& f) : function(std::move(f)) {}
        explicit Holder(const F& f) : function(f) {}
        R call(Args... args) override { return std::invoke(function, std::forward<Args>(args)...); }
        F function;
    };

    std::unique_ptr<Callable> callable_;
};

} // namespace selka
