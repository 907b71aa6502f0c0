#pragma once

// The page of a running program's window reached from outside it, through the web
// engine's remote inspector: the program is started with WEBKIT_INSPECTOR_HTTP_SERVER
// naming a loopback address, and a test reads its page and presses its buttons with
// scripts run in the page, as the window tests do in their own process. The inspector's
// WebSocket speaks the engine's protocol; one page target is listed, and every script
// goes to it wrapped in Target.sendMessageToTarget.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/json_full.hpp"
#include "platform/unique_fd.hpp"

namespace selka::test {

class RemotePage {
public:
    // Connects to the inspector on 127.0.0.1:`port` once it lists the page, waiting for
    // it up to `wait`; the error says what was last seen.
    static tl::expected<RemotePage, std::string> connect(std::uint16_t port, std::chrono::milliseconds wait);

    // Runs `body` as the body of a function in the page and answers what it returns,
    // through JSON (no promises: a script that waits stores its result where a later one
    // reads it). The error is the page's exception or the connection's failure.
    tl::expected<Json, std::string> run(std::string_view body);

private:
    RemotePage(UniqueFd socket, std::string target)
        : socket_(std::move(socket)), target_(std::move(target)) {}

    bool send_text(std::string_view text);
    // The next whole text message, or none when the connection failed or `wait` passed.
    std::optional<std::string> receive(std::chrono::milliseconds wait);
    // Follows the page target through the events that name a new one.
    void note_event(const Json& message);

    UniqueFd socket_;
    std::string target_;
    std::uint64_t next_id_ = 1;
};

} // namespace selka::test
