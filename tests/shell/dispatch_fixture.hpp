#pragma once

// Calls of the dispatcher without a window: an invoke whose responder hands the answer
// to the test, from whichever thread answers it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "platform/one_shot.hpp"
#include "platform/shell/invoke.hpp"

namespace selka::test {

using namespace std::chrono_literals;

// Generous: an answer comes as soon as a worker has run the body.
inline constexpr auto kAnswerDeadline = 30s;

struct Answer {
    bool resolved = false;
    std::string json; // the value as the page would receive it
    std::thread::id thread;
};

class CallProbe {
public:
    explicit CallProbe(std::string command, std::string label = "main", Json args = Json::object(),
                       shell::AppHandle app = shell::AppHandle::detached()) {
        auto [sender, receiver] = make_one_shot<Answer>();
        receiver_.emplace(std::move(receiver));
        invoke_.emplace(shell::Invoke{
            std::move(command), shell::WindowRef(std::move(label), std::move(app)), JsonBox(std::move(args)),
            shell::Responder([sender = std::move(sender)](shell::InvokeReply reply) mutable {
                std::move(sender).send(Answer{reply.resolved(), write_sorted_compact(reply.value.get()),
                                              std::this_thread::get_id()});
            })});
    }

    shell::Invoke& invoke() { return *invoke_; }

    // The answer, or nothing when none came before the deadline.
    std::optional<Answer> answer(std::chrono::steady_clock::duration wait = kAnswerDeadline) {
        auto received = receiver_->receive_for(wait);
        if (!received) return std::nullopt;
        return std::move(*received);
    }

private:
    std::optional<OneShotReceiver<Answer>> receiver_;
    std::optional<shell::Invoke> invoke_;
};

// Hands one call to `dispatch` (the application's dispatch_invoke) and waits for its
// answer; a call the dispatcher does not take, or no answer, fails the test.
template <typename Dispatch>
Answer dispatch_call(Dispatch dispatch, std::string command, std::string label, Json args,
                     shell::AppHandle app = shell::AppHandle::detached()) {
    CallProbe probe{command, std::move(label), std::move(args), std::move(app)};
    EXPECT_TRUE(dispatch(probe.invoke())) << command;
    auto answer = probe.answer();
    EXPECT_TRUE(answer) << command << ": no answer";
    return answer.value_or(Answer{});
}

inline Json parse_json(std::string_view text) {
    return read_json(text).value();
}

} // namespace selka::test
