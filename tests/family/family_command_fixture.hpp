#pragma once

// The family command as the page reaches it: the real dispatcher on the managed state
// the setup step prepares for a throwaway user, the device paired to a stand-in Manor
// (on an ephemeral port, or on the local Manor's own address), a mailbox of three
// letters. What reached the Manor is read from the stand-in's own request log.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command/dispatcher.hpp"
#include "command/managed_state.hpp"
#include "family/family_jobs.hpp"
#include "family/family_router.hpp"
#include "family/seeded_mailbox.hpp"
#include "hub/manor_state.hpp"
#include "manor_client/mail_work.hpp"
#include "manor_client/manor_fixtures.hpp"
#include "manor_client/pairing.hpp"
#include "platform/json_full.hpp"
#include "routing/routing_stores.hpp"
#include "shell/command_table.hpp"
#include "shell/dispatch_fixture.hpp"
#include "shell/family_commands.hpp"
#include "shell/setup.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace selka::test {

using namespace std::chrono_literals;

inline constexpr std::string_view kFamilyWorkPath = "/desktop/v1/mail/work";
inline constexpr std::string_view kFamilyOrbitPath = "/desktop/v1/mail/orbit";
inline constexpr auto kConditionDeadline = 30s;

// The seeded mailbox and an offer from a shop: three letters.
inline const nlohmann::json kFamilyMailbox = [] {
    auto letters = seeded_family_mailbox();
    letters.push_back({{"account", "acct-home"},
                       {"key", "offer"},
                       {"sender", "Deals <deals@shop.example>"},
                       {"recipient", "owner@home.example"},
                       {"subject", "Offer"},
                       {"preview", "Buy now"}});
    return letters;
}();

// Polls until `holds` answers true; a condition that never comes fails the test.
inline void wait_until(const std::function<bool()>& holds, std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + kConditionDeadline;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("never: " + std::string(what));
        std::this_thread::sleep_for(5ms);
    }
}

// A call of the command that has been handed to the dispatcher and may still wait.
class PendingCall {
public:
    PendingCall(const Json& request, shell::AppHandle app, std::string label = "main")
        : probe_("selka_family", std::move(label), Json{{"request", request}}, std::move(app)) {
        if (!dispatch_invoke(probe_.invoke())) throw std::runtime_error("selka_family is not dispatched");
    }
    Answer answer() {
        auto answered = probe_.answer();
        if (!answered) throw std::runtime_error("selka_family gave no answer");
        return *answered;
    }

private:
    CallProbe probe_;
};

class FamilyCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto prepared = prepare_managed_state(app_.state(), app_dir());
        ASSERT_TRUE(prepared) << prepared.error();
        manor_.emplace(ManorStandin::start(user_.root() / "manor", manor_port()));
        {
            auto guard = manor_mutex().lock();
            ASSERT_TRUE(guard);
            ManorClient& client = **guard;
            must(start_pairing(client, manor().base_url(), "Test desk", manor().fingerprint()),
                 "start_pairing");
            manor().approve_latest();
            ASSERT_EQ(must(fetch_pairing_status(client), "fetch_pairing_status"), ManorConnState::Connected);
            root_ = client.data_dir();
            owner_ = client.store().device_id;
        }
        manor().post("reset");
        manor().post("mail", {{"messages", kFamilyMailbox}});
    }

    // The stand-in's port: ephemeral unless a test needs the local Manor's address.
    virtual std::uint16_t manor_port() const { return 0; }

    std::filesystem::path app_dir() const { return user_.config_home() / "org.ormin.selka.sprig"; }
    ManorStandin& manor() { return *manor_; }
    ManorMutex& manor_mutex() { return *app_.state().get<Manor>().shared; }
    SharedCounter gate() { return app_.state().get<FamilyGate>().counter; }
    SharedCounter routing_generation() { return app_.state().get<RoutingStores>().generation; }

    Answer call(const Json& request, std::string label = "main") {
        return PendingCall(request, app_, std::move(label)).answer();
    }
    Json ok(const Json& request) {
        Answer answer = call(request);
        if (!answer.resolved) throw std::runtime_error(request.dump() + " rejected: " + answer.json);
        return Json::parse(answer.json);
    }
    std::string refused(const Json& request) {
        Answer answer = call(request);
        EXPECT_FALSE(answer.resolved) << request << " answered " << answer.json;
        Json value = Json::parse(answer.json);
        return value.is_string() ? value.get<std::string>() : answer.json;
    }

    // The state read directly from the store, without the command (which may wait).
    Json stored() {
        auto answer = apply_family_op(root_, owner_, Json{{"op", "get"}});
        if (!answer) throw std::runtime_error("get: " + std::string(answer.error()));
        return answer->at("data");
    }
    Json with_generation(Json request) {
        request["expected_generation"] = stored().at("generation");
        return request;
    }
    Json item(const Json& id) {
        const Json state = stored();
        for (const Json& entry : state.at("queue"))
            if (json_equal(entry.at("id"), id)) return entry;
        throw std::runtime_error("no such item");
    }
    std::string family_file() { return read_file(std::filesystem::path(root_) / "family.json"); }

    // The ops of the mail-work requests the Manor received, in order.
    std::vector<std::string> work_ops() {
        std::vector<std::string> ops;
        for (const auto& entry : manor().requests(kFamilyWorkPath))
            ops.push_back(nlohmann::json::parse(entry.at("body").get<std::string>()).at("op"));
        return ops;
    }
    std::size_t orbit_count() { return manor().requests(kFamilyOrbitPath).size(); }
    std::vector<std::string> work_ops_after(std::size_t skipped) {
        std::vector<std::string> ops = work_ops();
        ops.erase(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(skipped));
        return ops;
    }

    Json message(std::string_view sender_prefix) {
        Json orbit;
        {
            auto guard = manor_mutex().lock();
            orbit = must(get_mail_orbit(**guard), "orbit");
        }
        for (const Json& entry : orbit.at("messages"))
            if (entry.at("sender").get<std::string>().starts_with(sender_prefix)) return entry;
        throw std::runtime_error("no such message");
    }

    Json learn() { return ok(Json{{"op", "learn_mail"}}); }

    // A mail action queued on a stored message: the command's whole reply.
    Json queue(std::string_view action, std::string_view sender_prefix,
               const Json& payload = Json::object()) {
        const Json letter = message(sender_prefix);
        return ok(with_generation(Json{{"op", "queue"},
                                       {"action", std::string(action)},
                                       {"payload", payload},
                                       {"account_id", letter.at("source_account")},
                                       {"message_id", letter.at("id")}}));
    }
    Json approve_request(const Json& id) {
        return with_generation(Json{{"op", "approve"}, {"id", id}, {"token", item(id).at("approval_token")}});
    }
    Json mail_desk() { return manor().get("mail"); }

    IsolatedUser user_{"selka-family"};
    shell::AppHandle app_ = shell::AppHandle::detached();
    std::optional<ManorStandin> manor_;
    std::string root_;
    std::string owner_;
};

} // namespace selka::test
