#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/shell/state_registry.hpp"
#include "platform/unique_function.hpp"

namespace selka::shell {

// How long a visibility query waits for the loop's answer. A guard on a worker asks it
// while the loop may itself be waiting for a lock that worker's caller holds, so the
// wait is bounded and a late answer counts as none.
inline constexpr std::chrono::seconds kWindowQueryWait{1};

namespace detail {

// What every handle of one application shares: its state registry and the road by
// which native events reach the windows.
struct AppShared {
    StateRegistry registry;
    // Runs a script in the top document of every window, from any thread; empty for an
    // application without windows (tools and tests of the dispatcher).
    std::function<void(std::string script)> deliver_script;
    // Queue work for one window by its label, from any thread; false when the
    // application's loop is gone (or it has none), so nothing was queued.
    std::function<bool(std::string label, std::string script)> run_script_in_window;
    std::function<bool(std::string label)> present_window;
    std::function<std::optional<bool>(std::string label)> query_window_visible;
};

} // namespace detail

// The native side's view of the running application, usable from any thread.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<detail::AppShared> shared) : shared_(std::move(shared)) {}

    // An application without a shell: a state registry and no windows.
    static AppHandle detached();

    StateRegistry& state() const { return shared_->registry; }

    // Delivers the event with its payload to the page of every window, where the
    // script API hands it to the listeners of that name. From any thread; events emitted
    // from one thread arrive in the order they were emitted.
    void emit(std::string_view event, const Json& payload) const;

    // Queues `script` to run in the top document of the window labelled `label`, on the
    // loop's thread; it does not wait for the script. False when nothing could be
    // queued (no loop runs windows for this application). A window that closed in the
    // meantime runs nothing.
    bool evaluate_in_window(std::string_view label, std::string script) const;

    // Asks the window labelled `label` to come to the front with the keyboard focus, on
    // the loop's thread. False when nothing could be queued; whether the desktop grants
    // the focus is its own decision.
    bool present_window(std::string_view label) const;

    // Whether the window labelled `label` is shown, as the loop's thread sees it (an
    // iconified window is shown; a hidden one is not). From any thread: off the loop's
    // thread it waits at most the shell's window_query_wait (kWindowQueryWait unless set)
    // for the answer. Nothing when no loop runs windows for this application, no such
    // window exists, or no answer came in time.
    std::optional<bool> query_window_visible(std::string_view label) const;

private:
    std::shared_ptr<detail::AppShared> shared_;
};

// The window a call came from.
class WindowRef {
public:
    WindowRef(std::string label, AppHandle app) : label_(std::move(label)), app_(std::move(app)) {}

    const std::string& label() const noexcept { return label_; }
    const AppHandle& app() const noexcept { return app_; }

private:
    std::string label_;
    AppHandle app_;
};

enum class ReplyKind { Resolve, Reject };

// How the page's promise ends: fulfilled or rejected with a JSON value.
struct InvokeReply {
    ReplyKind kind = ReplyKind::Reject;
    JsonBox value;

    static InvokeReply resolve(Json value);
    static InvokeReply reject(Json value);
    bool resolved() const noexcept { return kind == ReplyKind::Resolve; }
};

// The rejection of a call whose responder was dropped without an answer (a bug in a
// command): the page's promise still ends.
inline constexpr std::string_view kUnansweredInvoke = "the command ended without an answer";

// Answers one page call exactly once, from any thread. Answering uses the responder
// up; a responder dropped unanswered rejects the call with kUnansweredInvoke.
class Responder {
public:
    using Sink = UniqueFunction<void(InvokeReply)>;

    explicit Responder(Sink sink) : sink_(std::move(sink)) {}
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    void answer(InvokeReply reply) &&;
    void resolve(Json value) &&;
    void reject(Json value) &&;

    // False once answered or moved from.
    bool pending() const noexcept { return static_cast<bool>(sink_); }

private:
    void answer_if_pending(InvokeReply reply) noexcept;

    Sink sink_;
};

// One command call of a page, as the shell hands it to the command handler.
struct Invoke {
    std::string command;
    WindowRef window;
    JsonBox args; // always an object
    Responder responder;
};

} // namespace selka::shell
