/*
 * Carries native requests to the application's windows through the callbacks in the shared
 * AppShared record, and ends a page's call with one reply. Where a callback is empty, the request
 * reports that nothing was done. Each way of answering, the destructor and move assignment
 * included, goes through answer_if_pending, so the first answer wins.
 */
#include "platform/shell/invoke.hpp"
#include "platform/json_full.hpp"

#include "platform/shell/script_api_events.hpp"

namespace selka::shell {

AppHandle AppHandle::detached() {
    return AppHandle(std::make_shared<detail::AppShared>());
}

void AppHandle::emit(std::string_view event, const Json& payload) const {
    if (!shared_->deliver_script) return;
    shared_->deliver_script(native_event_script(event, payload));
}

bool AppHandle::evaluate_in_window(std::string_view label, std::string script) const {
    if (!shared_->run_script_in_window) return false;
    return shared_->run_script_in_window(std::string(label), std::move(script));
}

bool AppHandle::present_window(std::string_view label) const {
    if (!shared_->present_window) return false;
    return shared_->present_window(std::string(label));
}

std::optional<bool> AppHandle::query_window_visible(std::string_view label) const {
    // No value means unknown, which is not the same as false, a window known to be hidden.
    if (!shared_->query_window_visible) return std::nullopt;
    return shared_->query_window_visible(std::string(label));
}

InvokeReply InvokeReply::resolve(Json value) {
    return InvokeReply{ReplyKind::Resolve, JsonBox(std::move(value))};
}

InvokeReply InvokeReply::reject(Json value) {
    return InvokeReply{ReplyKind::Reject, JsonBox(std::move(value))};
}

Responder& Responder::operator=(Responder&& other) noexcept {
    // Without this test, a self-move would reject the responder's own pending call.
    if (this != &other) {
        answer_if_pending(InvokeReply::reject(Json(std::string(kUnansweredInvoke))));
        sink_ = std::move(other.sink_);
    }
    return *this;
}

Responder::~Responder() {
    answer_if_pending(InvokeReply::reject(Json(std::string(kUnansweredInvoke))));
}

void Responder::answer(InvokeReply reply) && {
    answer_if_pending(std::move(reply));
}

void Responder::resolve(Json value) && {
    answer_if_pending(InvokeReply::resolve(std::move(value)));
}

void Responder::reject(Json value) && {
    answer_if_pending(InvokeReply::reject(std::move(value)));
}

void Responder::answer_if_pending(InvokeReply reply) noexcept {
    if (!sink_) return;
    // The member is emptied before the call, so a sink that re-enters or destroys this responder
    // finds nothing pending. After a resolve, the destructor's rejection stops at the check above.
    Sink sink = std::move(sink_);
    sink_ = nullptr;
    try {
        sink(std::move(reply));
    } catch (...) {
        // A sink that cannot deliver (no memory) leaves the page waiting; nothing here
        // can do better, and a destructor must not throw.
    }
}

} // namespace selka::shell
