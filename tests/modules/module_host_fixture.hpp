#pragma once

// The module host as the application holds it, for tests: a throwaway data directory
// with its registry root and core setup directory, the host opened over a catalogue and
// managed by an application handle whose page deliveries the test counts, calls through
// the real dispatcher, and setup states seeded with the records the host itself builds.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "manor_client/custody_fixtures.hpp"
#include "modules/module_host.hpp"
#include "platform/json_full.hpp"
#include "shell/command_table.hpp"
#include "shell/dispatch_fixture.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace selka::test {

inline const std::string kWeatherId = "selka.weather";
inline const std::string kClocksId = "selka.clocks";

struct Reply {
    bool resolved = false;
    Json value;

    // The rejection text, or "" for a resolved call.
    std::string text() const { return !resolved && value.is_string() ? value.get<std::string>() : ""; }
};

class HostWorld {
public:
    explicit HostWorld(std::string catalogue, CoreSetupGate gate = core_setup_gate())
        : catalogue_(std::move(catalogue)), gate_(std::move(gate)) {
        start();
    }

    const std::filesystem::path& data_dir() const { return data_dir_; }
    std::filesystem::path registry_root() const { return data_dir_ / "skyweave"; }
    CoreSetup core() const { return core_setup_in(data_dir_); }
    shell::AppHandle& app() { return *app_; }
    int events() const { return events_->load(); }

    // The application ends (its host, the registry and every service with it) and starts
    // again over the same directories.
    void restart() {
        std::weak_ptr<PoisonableMutex<ModuleHostSlot>> old = app_->state().get<Modules>().shared;
        // The host ends here, its services stopped and its leases let go, before the next
        // one opens: the slot's last copy may go on a pool thread, where a weak pointer
        // reads as expired while the object's destructor is still running.
        std::unique_ptr<ModuleHost> ending;
        if (auto slot = app_->state().get<Modules>().shared->lock(); slot && (*slot)->host) {
            ending = std::move(*(*slot)->host);
            (*slot)->host = tl::make_unexpected(std::string("the application has ended"));
        }
        ending.reset();
        app_.reset();
        // Work handed to the pool may still hold a copy for a moment.
        if (!poll_until([&] { return old.expired(); })) throw std::runtime_error("the old host stayed alive");
        start();
    }

    // `work` on the opened host with the mutex held.
    template <typename Work>
    auto with_host(Work work) {
        auto slot = app_->state().get<Modules>().shared->lock();
        if (!slot || !(*slot)->host) throw std::runtime_error("the host is not open");
        return work(dynamic_cast<RegistryModuleHost&>(*(*slot)->host->get()));
    }

    // The shipped-module records as the host builds them for setup's review.
    std::vector<Json> shipped_records() {
        return with_host([](RegistryModuleHost& host) {
            auto records = host.core_bundle_status();
            if (!records) throw std::runtime_error("core_bundle_status: " + records.error());
            std::vector<Json> values;
            for (const JsonBox& record : *records)
                values.push_back(record.get());
            return values;
        });
    }

    // A sound setup state in `phase` whose reviewed list is `accepted` (by default what
    // the host builds now).
    void seed_phase(Phase phase, std::optional<std::vector<Json>> accepted = std::nullopt) {
        auto saved =
            save_core_record(core().dir, state_in_phase(phase, accepted ? *accepted : shipped_records()));
        if (!saved) throw std::runtime_error("save_core_record: " + saved.error());
    }

    Reply call(std::string command, Json args = Json::object(), std::string label = "main") {
        Answer answer =
            dispatch_call(dispatch_invoke, std::move(command), std::move(label), std::move(args), *app_);
        return Reply{answer.resolved, Json::parse(answer.json)};
    }
    Reply transition(const std::string& module_id, const std::string& target) {
        return call("selka_module_transition", Json{{"moduleId", module_id}, {"state", target}});
    }
    Reply weather(const Json& request) { return call("selka_weather", Json{{"request", request}}); }
    Reply list() { return call("selka_modules_list"); }

    // The module's view in the list answer.
    Json listed(const std::string& module_id) {
        const Reply answer = list();
        if (!answer.resolved) throw std::runtime_error("selka_modules_list: " + answer.value.dump());
        for (const Json& view : answer.value.at("modules"))
            if (view.at("module_id") == module_id) return view;
        return nullptr;
    }

private:
    void start() {
        events_ = std::make_shared<std::atomic<int>>(0);
        auto shared = std::make_shared<shell::detail::AppShared>();
        shared->deliver_script = [events = events_](const std::string& script) {
            if (script.find(kModulesChangedEvent) != std::string::npos) ++*events;
        };
        app_.emplace(std::move(shared));
        app_->state().manage(open_module_host(catalogue_, registry_root().string(), gate_));
        app_->state().manage(core());
    }

    TempDir temp_{"selka-module-host"};
    std::filesystem::path data_dir_ = temp_.path() / "data";
    std::string catalogue_;
    CoreSetupGate gate_;
    std::shared_ptr<std::atomic<int>> events_;
    std::optional<shell::AppHandle> app_;
};

} // namespace selka::test
