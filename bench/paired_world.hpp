#pragma once

// What the benchmarks of the program after pairing share: the stand-in Manor's control
// calls, and a fresh user world whose device is paired with the stand-in on the local
// Manor's fixed address (127.0.0.1:7433) and whose core setup and walk-through are done,
// so that the program opens straight into the realm. A step that fails throws.

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "bench_world.hpp"
#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "hub/manor_state.hpp"
#include "manor_client/identity.hpp"
#include "manor_client/pairing.hpp"
#include "onboarding/onboarding_command.hpp"
#include "platform/json_full.hpp"
#include "selka_tree_paths.hpp"
#include "support/http.hpp"
#include "support/scoped_env.hpp"
#include "support/standin_process.hpp"

namespace selka::bench {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr std::uint16_t kManorPort = 7433;
inline constexpr std::string_view kManorAddress = "http://127.0.0.1:7433";
inline constexpr std::string_view kAppDataFolder = "org.ormin.selka.sprig";
// The page opens the onboarding walk-through again unless its record was completed at
// least this long before (the page's settle pause, 8 s).
inline constexpr auto kOnboardingSettled = 9s;

// The Home face's host in the program's window at its first size (1200 x 680) is 8rem,
// 128 px wide; the face draws its canvas at its smallest side, 240 px, either way.
inline constexpr int kFaceHost = 128;

[[noreturn]] inline void fail(const std::string& why) {
    throw std::runtime_error(why);
}

// The stand-in Manor on the local Manor's fixed address, its state in the world.
inline selka::test::StandinProcess start_local_manor(const FreshWorld& world) {
    auto started =
        selka::test::StandinProcess::start({.module = "manor",
                                            .port = kManorPort,
                                            .extra_args = {"--state", (world.root() / "manor").string()}});
    if (!started)
        fail("the stand-in Manor did not start on 127.0.0.1:7433 (is the port taken? run in a network "
             "namespace of its own, e.g. unshare -n): " +
             started.error());
    return std::move(*started);
}

// The particle face, at the Home face's size, self-driven as on Home (the face's script is
// the application's own, copied beside the page), with `below` after it in the page's
// body: the engine floor's page in `folder`, as a file:// address.
inline std::string write_face_page(const fs::path& folder, std::string_view below) {
    fs::create_directories(folder);
    fs::copy_file(fs::path(SELKA_UI_DIR) / "selka-home-face.js", folder / "selka-home-face.js",
                  fs::copy_options::overwrite_existing);
    std::ofstream page(folder / "index.html");
    page << fmt::format(
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Engine floor</title></head>"
        "<body style=\"margin:0;background:#050e1f\">"
        "<div id=\"lf-home-face\" style=\"width:{0}px;height:{0}px\">"
        "<canvas style=\"width:{0}px;height:{0}px;display:block\"></canvas></div>{1}"
        "<script src=\"selka-home-face.js\"></script></body></html>",
        kFaceHost, below);
    if (!page.flush()) fail("the floor's face page could not be written");
    return "file://" + (folder / "index.html").string();
}

inline json control(const selka::test::StandinProcess& manor, const std::string& action,
                    const std::optional<json>& body) {
    auto reply = body ? selka::test::http_post_json(manor.url("/__control/" + action), body->dump())
                      : selka::test::http_get(manor.url("/__control/" + action));
    if (!reply || reply->status != 200) fail("the stand-in Manor's control " + action + " failed");
    return json::parse(reply->body);
}

// The world's device paired with the stand-in through the hub client, and its core
// setup complete: what the owner's first run leaves behind.
inline void prepare_paired_world(const FreshWorld& world, const selka::test::StandinProcess& manor) {
    selka::test::ScopedEnv env;
    env.set("HOME", (world.root() / "home").string());
    env.set("XDG_CONFIG_HOME", world.config_home().string());
    env.set("XDG_DATA_HOME", world.data_home().string());
    const fs::path app_data = world.config_home() / kAppDataFolder;
    auto client = selka::ensure_device_identity(app_data.string());
    if (!client) fail("device identity: " + client.error().display());
    const std::string fingerprint =
        control(manor, "manor", std::nullopt).at("fingerprint").get<std::string>();
    if (!selka::start_pairing(*client, kManorAddress, "Bench desk", fingerprint))
        fail("the pairing request failed");
    control(manor, "pairings/approve", json::object());
    auto paired = selka::fetch_pairing_status(*client);
    if (!paired || *paired != selka::ManorConnState::Connected) fail("the pairing did not connect");
    selka::Core core =
        selka::test::state_in_phase(selka::Phase::Complete, {selka::test::module_record("weather")});
    if (!selka::save_core_record(selka::core_setup_in(app_data).dir, core)) fail("the core setup record");

    // The walk-through done, every phase in turn and then completed, so that the page
    // opens on the realm rather than on the walk-through.
    selka::Manor hub = selka::make_manor(std::move(*client));
    const std::pair<std::string_view, std::string_view> steps[] = {
        {"machine", "identity"}, {"selka", "meet"},  {"intelligence", "I-07A"}, {"mail", "main"},
        {"you", "about"},        {"people", "main"}, {"trust", "vault"},        {"welcome", "review"},
    };
    std::uint64_t generation = 0;
    for (const auto& [phase, sub] : steps) {
        json request{{"op", "save"},
                     {"expected_generation", generation},
                     {"phase", phase},
                     {"sub", sub},
                     {"preferences", json::object()}};
        if (!selka::run_onboarding_request_task(*hub.shared, request))
            fail("the onboarding phase " + std::string(phase));
        ++generation;
    }
    json done{{"op", "complete"},
              {"expected_generation", generation},
              {"acknowledgement", "LOCAL_PREFERENCES_ONLY"}};
    auto completed = selka::run_onboarding_request_task(*hub.shared, done);
    if (!completed || (*completed)["data"]["completed"] != true)
        fail("the onboarding record did not complete");
    std::this_thread::sleep_for(kOnboardingSettled);
}

} // namespace selka::bench
