#pragma once

// The hub commands as the page reaches them, without a window: a throwaway user's world
// with a device identity, the three managed objects the hub commands take (the hub
// session, core setup, the edition directories) in a detached application, and calls
// through the real command table and dispatcher.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "command/dispatcher.hpp"
#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "edition/twin_home.hpp"
#include "hub/manor_state.hpp"
#include "manor_client/identity.hpp"
#include "platform/json_full.hpp"
#include "platform/shell/invoke.hpp"
#include "shell/command_table.hpp"
#include "shell/dispatch_fixture.hpp"
#include "support/scoped_env.hpp"

namespace selka::test {

inline constexpr std::string_view kAppDirName = "org.ormin.selka.sprig";
inline constexpr std::string_view kHubWindowRefusalText =
    "This command is available only in the main Selka window.";
inline constexpr std::string_view kPoisonedHold =
    R"({"code":"LOCAL_STATE_POISONED","error":"Native routing state is held. Your draft stays here.","ok":false})";

enum class SetupState { Complete, Incomplete, Missing };

class HubWorld {
public:
    explicit HubWorld(SetupState setup = SetupState::Complete) {
        auto client = ensure_device_identity(data_dir().string());
        if (!client) throw std::runtime_error("device identity: " + client.error().display());
        manor_ = make_manor(std::move(*client)).shared;
        auto home = resolve_twin_home(data_dir().string());
        if (!home) throw std::runtime_error("edition directories: " + home.error());
        shared_dir_ = home->shared_dir;
        app_.state().manage(Manor{manor_});
        app_.state().manage(CoreSetup{core_dir().string()});
        app_.state().manage(std::move(*home));
        set_setup(setup);
    }

    void set_setup(SetupState setup) {
        std::filesystem::remove_all(core_dir());
        if (setup == SetupState::Missing) return;
        Core core =
            state_in_phase(setup == SetupState::Complete ? Phase::Complete : Phase::DisclosuresAccepted,
                           {module_record("weather")});
        if (auto saved = save_core_record(core_dir().string(), core); !saved)
            throw std::runtime_error("setup state: " + saved.error());
    }

    // The page's call as the dispatcher answers it: the JSON value, and whether the
    // promise was fulfilled.
    Answer call(std::string command, const nlohmann::json& args = nlohmann::json::object(),
                std::string label = "main") {
        CallProbe probe(std::move(command), std::move(label), parse_json(args.dump()), app_);
        if (!dispatch_invoke(probe.invoke())) throw std::runtime_error("no such command");
        auto answer = probe.answer();
        if (!answer) throw std::runtime_error("no answer");
        return *answer;
    }

    // The resolved reply's JSON; a rejection fails the test.
    nlohmann::json reply(std::string command, const nlohmann::json& args = nlohmann::json::object(),
                         std::string label = "main") {
        Answer answer = call(std::move(command), args, std::move(label));
        EXPECT_TRUE(answer.resolved) << answer.json;
        return nlohmann::json::parse(answer.json);
    }

    // Poisons the hub session's mutex the way a failed worker does.
    void poison() {
        try {
            auto guard = manor_->lock();
            throw std::runtime_error("a holder failed half-way");
        } catch (const std::runtime_error&) {
        }
    }

    ManorMutex& manor() { return *manor_; }
    shell::AppHandle& app() { return app_; }
    std::filesystem::path data_dir() const { return user_.config_home() / kAppDirName; }
    std::filesystem::path core_dir() const { return data_dir() / "core"; }
    std::filesystem::path shared_dir() const { return shared_dir_; }
    std::filesystem::path pin_file() const { return shared_dir() / "manor-authority-v1.json"; }
    IsolatedUser& user() { return user_; }

private:
    IsolatedUser user_{"selka-hub"};
    shell::AppHandle app_ = shell::AppHandle::detached();
    std::shared_ptr<ManorMutex> manor_;
    std::string shared_dir_;
};

} // namespace selka::test
