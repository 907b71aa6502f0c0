#pragma once

// What the tests of the owner's request commands (`selka_onboarding`,
// `selka_local_profile`) share: a call through the real dispatcher, a hub session with a
// chosen device id, a poisoned hub session, and a store lock held by another process.

#include <fcntl.h>
#include <sys/file.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "command/dispatcher.hpp"
#include "dispatch_fixture.hpp"
#include "hub/manor_state.hpp"
#include "manor_client/identity.hpp"
#include "platform/json_full.hpp"
#include "platform/unique_fd.hpp"
#include "shell/command_table.hpp"
#include "support/lock_holder.hpp"

namespace selka::test {

struct CommandReply {
    bool resolved = false;
    Json value;
};

// Sends {"request": request} to `command` from the window `label` and waits for the answer.
inline CommandReply call_request_command(std::string command, shell::AppHandle app, const Json& request,
                                         std::string label = "main") {
    CallProbe probe(std::move(command), std::move(label), Json{{"request", request}}, std::move(app));
    EXPECT_TRUE(dispatch_invoke(probe.invoke()));
    auto answer = probe.answer();
    if (!answer) {
        ADD_FAILURE() << "no answer";
        return {};
    }
    return CommandReply{answer->resolved, parse_json(answer->json)};
}

// A hub session with the given device id over the identity in `data_dir`.
inline shell::AppHandle app_with_device_id(const std::filesystem::path& data_dir, std::string device_id) {
    auto client = ensure_device_identity(data_dir.string());
    if (!client) throw std::runtime_error(client.error().display());
    client->store().device_id = std::move(device_id);
    shell::AppHandle app = shell::AppHandle::detached();
    app.state().manage(make_manor(std::move(*client)));
    return app;
}

// Leaves the hub session's mutex poisoned, as a holder that failed half-way would.
inline void poison_manor(shell::AppHandle& app) {
    auto shared = app.state().get<Manor>().shared;
    try {
        auto guard = shared->lock();
        if (!guard) return;
        throw std::runtime_error("a holder stopped half-way through a change");
    } catch (const std::runtime_error&) {
    }
}

} // namespace selka::test
