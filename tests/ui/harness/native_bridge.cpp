// selka_harness_bridge: the application's real command dispatcher behind the browser
// test harness (tests/ui/harness). It reads one JSON request per line on standard input
// and writes one JSON answer per line on standard output, in whatever order the
// commands answer:
//
//   {"id":1,"command":"app_state","label":"main","body":"{}"}
//       -> {"id":1,"status":200,"body":"<the reply as the shell writes it>"}
//   {"id":2,"policy":"/index.html"}   -> {"id":2,"policy":"<the page's policy>"}
//   {"id":3,"channel_script":true}    -> {"id":3,"channel_script":"<the window's script>"}
//
// The body is the request body the page posted, checked exactly as the shell checks it.
// The program ends when its input ends and every call has been answered.
//
// Run bare, it registers no managed state, so commands that need some answer as the
// shell does when it is missing. Run as
//
//   selka_harness_bridge --prepared <dir>
//
// it first does what the application's setup step does before its window opens, on the
// throwaway user in <dir>: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME must name the
// owner-only folders <dir>/home, <dir>/config and <dir>/data (the harness makes them),
// so that a person's own folders are never prepared by mistake. One more request line
// then plays the owner finishing (or part-finishing) the setup flow, with the shipped
// "weather" module reviewed:
//
//   {"id":4,"seed_core_phase":"Complete"} -> {"id":4,"seeded":"Complete"}
//                                         or {"id":4,"error":"<why not>"}
//
// The phases are Welcome, DeviceChecked, ArrayReviewed, DisclosuresAccepted and Complete.
//
//   selka_harness_bridge --prepared <dir> --mail-provider <port> <ca file>
//
// registers, before the setup step, a mail provider transport that sends every provider
// host to the stand-in provider on 127.0.0.1:<port>, trusting the CA in <ca file>; the
// setup step then keeps it in place of the production transport.
//
// The page stands for the shown main window: the visibility query answers true for
// "main" and nothing for any other label.
//
// Run as
//
//   selka_harness_bridge --records <archive dir> [--records-run-ms <ms>]
//
// it registers only the local records store, as the setup step would with
// SELKA_LOCAL_RECORDS_STORE naming <archive dir>: the shipped records-store script laid
// beside this program, over the archive the test made. `--records-run-ms` replaces the
// 10 s a records-store child may run: the harness gives more on a loaded machine, where
// python's start alone can take seconds. (With --prepared the setup step
// itself registers it, from SELKA_LOCAL_RECORDS_STORE in the bridge's environment.)
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "command/dispatcher.hpp"
#include "context/app_context.hpp"
#include "context/page_policy.hpp"
#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "mail/provider_routing.hpp"
#include "mail/provider_transport.hpp"
#include "platform/http_test_routing.hpp"
#include "platform/json_full.hpp"
#include "platform/known_folders.hpp"
#include "platform/shell/ipc_request.hpp"
#include "records/local_records_store.hpp"
#include "shell/command_table.hpp"
#include "shell/setup.hpp"

namespace {

using selka::Json;

// Every call answered is written whole, one line at a time.
class Output {
public:
    void write(const Json& line) {
        std::string text = selka::write_sorted_compact(line);
        std::lock_guard lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

class Pending {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void done() {
        std::lock_guard lock(mutex_);
        --count_;
        changed_.notify_all();
    }
    // Commands answer even when their work fails; the wait is bounded all the same.
    void wait_all() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

Json answer(const Json& id, int status, const Json& value) {
    Json line = Json::object();
    line["id"] = id;
    line["status"] = status;
    line["body"] = selka::shell::ipc_reply_body(value);
    return line;
}

// Why the throwaway user in `root` is not one to prepare, or nothing when it is.
std::optional<std::string> throwaway_user_fault(const std::filesystem::path& root) {
    if (!root.is_absolute()) return "--prepared needs an absolute directory, not " + root.string();
    constexpr std::array<std::pair<const char*, const char*>, 3> kFolders{
        {{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"}}};
    for (const auto& [variable, folder] : kFolders) {
        const std::filesystem::path wanted = root / folder;
        const char* value = std::getenv(variable);
        if (value == nullptr || std::filesystem::path(value) != wanted)
            return std::string(variable) + " must be " + wanted.string();
        struct stat info {};
        if (::lstat(wanted.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
            (info.st_mode & 07777) != 0700)
            return wanted.string() + " must be a directory of this user's, mode 0700";
    }
    return std::nullopt;
}

std::optional<selka::Phase> phase_named(std::string_view name) {
    using selka::Phase;
    constexpr std::array<std::pair<std::string_view, Phase>, 5> kPhases{
        {{"Welcome", Phase::Welcome},
         {"DeviceChecked", Phase::DeviceChecked},
         {"ArrayReviewed", Phase::ArrayReviewed},
         {"DisclosuresAccepted", Phase::DisclosuresAccepted},
         {"Complete", Phase::Complete}}};
    for (const auto& [word, phase] : kPhases)
        if (word == name) return phase;
    return std::nullopt;
}

// Stores a sound core setup state in the named phase, as the owner's flow would have
// left it; the phase's name, or why nothing was stored.
tl::expected<std::string, std::string> seed_core_phase(const selka::shell::AppHandle& app, const Json& name) {
    if (!name.is_string()) return tl::make_unexpected(std::string("seed_core_phase must name a phase"));
    std::string text = name.get<std::string>();
    std::optional<selka::Phase> phase = phase_named(text);
    if (!phase) return tl::make_unexpected("no core setup phase is named '" + text + "'");
    const auto* setup = app.state().try_get<selka::CoreSetup>();
    if (setup == nullptr)
        return tl::make_unexpected(std::string("core setup is managed only with --prepared"));
    selka::Core core = selka::test::state_in_phase(*phase, {selka::test::module_record("weather")});
    auto saved = selka::save_core_record(setup->dir, core);
    if (!saved) return tl::make_unexpected("the core setup state was not stored: " + saved.error());
    return text;
}

} // namespace

int main(int argc, char** argv) {
    std::optional<std::filesystem::path> prepared;
    std::optional<std::filesystem::path> records;
    selka::RecordsRunLimits records_limits;
    std::optional<selka::HttpTestRouting> mail_provider;
    if ((argc == 3 || argc == 6) && std::string_view(argv[1]) == "--prepared") {
        prepared = std::filesystem::path(argv[2]);
        if (argc == 6) {
            int port = 0;
            const std::string_view port_text(argv[4]);
            auto parsed = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
            if (std::string_view(argv[3]) != "--mail-provider" || parsed.ec != std::errc() ||
                parsed.ptr != port_text.data() + port_text.size() || port <= 0 || port > 65535) {
                std::fprintf(stderr, "selka_harness_bridge: --mail-provider needs a port and a CA file\n");
                return 2;
            }
            mail_provider = selka::test::provider_routing(static_cast<std::uint16_t>(port), argv[5]);
        }
    } else if ((argc == 3 || argc == 5) && std::string_view(argv[1]) == "--records") {
        records = std::filesystem::path(argv[2]);
        if (argc == 5) {
            long long ms = 0;
            const std::string_view ms_text(argv[4]);
            auto parsed = std::from_chars(ms_text.data(), ms_text.data() + ms_text.size(), ms);
            if (std::string_view(argv[3]) != "--records-run-ms" || parsed.ec != std::errc() ||
                parsed.ptr != ms_text.data() + ms_text.size() || ms <= 0) {
                std::fprintf(stderr, "selka_harness_bridge: --records-run-ms needs a positive number\n");
                return 2;
            }
            records_limits.run_time = std::chrono::milliseconds(ms);
        }
    } else if (argc != 1) {
        std::fprintf(stderr,
                     "usage: selka_harness_bridge [--prepared <dir> [--mail-provider <port> <ca file>] | "
                     "--records <archive dir> [--records-run-ms <ms>]]\n");
        return 2;
    }
    Output output;
    Pending pending;
    selka::AppContext context = selka::build_app_context(selka::embedded_asset_set());
    // The page the harness serves is the one main window, shown while a test drives it:
    // asked whether it is visible, the bridge says so (no other window exists).
    auto shared = std::make_shared<selka::shell::detail::AppShared>();
    shared->query_window_visible = [](const std::string& label) -> std::optional<bool> {
        if (label == selka::kMainWindowLabel) return true;
        return std::nullopt;
    };
    selka::shell::AppHandle app(std::move(shared));
    if (prepared) {
        if (auto fault = throwaway_user_fault(*prepared)) {
            std::fprintf(stderr, "selka_harness_bridge: %s\n", fault->c_str());
            return 2;
        }
        if (mail_provider)
            app.state().manage(
                selka::MailProviderTransport{selka::make_routed_curl_transport(*mail_provider)});
        auto done = selka::prepare_managed_state(app.state(), selka::application_data_directory(context));
        if (!done) {
            std::fprintf(stderr, "selka_harness_bridge: the setup step failed: %s\n", done.error().c_str());
            return 1;
        }
    }

    if (records) {
        auto resources = selka::executable_directory();
        if (!resources || !records->is_absolute()) {
            std::fprintf(
                stderr,
                "selka_harness_bridge: --records needs an absolute archive and this program's folder\n");
            return 2;
        }
        app.state().manage(selka::LocalRecordsStore{
            std::make_shared<const selka::RecordsStoreLocation>(selka::RecordsStoreLocation{
                (*resources / std::string(selka::kRecordsStoreScript)).string(), records->string()}),
            records_limits});
    }

    std::string text;
    while (std::getline(std::cin, text)) {
        auto request = selka::read_json(text);
        if (!request || !request->is_object()) continue;
        Json id = selka::member_or_null(*request, "id");
        const Json& policy = selka::member_or_null(*request, "policy");
        if (policy.is_string()) {
            std::string page = policy.get<std::string>();
            Json line = Json::object();
            line["id"] = id;
            line["policy"] = selka::page_content_security_policy(context.config.security.csp,
                                                                 context.assets.page_hashes(page));
            output.write(line);
            continue;
        }
        if (selka::member_or_null(*request, "channel_script").is_boolean()) {
            Json line = Json::object();
            line["id"] = id;
            line["channel_script"] = selka::native_channel_script();
            output.write(line);
            continue;
        }
        const Json& phase = selka::member_or_null(*request, "seed_core_phase");
        if (!phase.is_null()) {
            Json line = Json::object();
            line["id"] = id;
            auto seeded = seed_core_phase(app, phase);
            if (seeded)
                line["seeded"] = *seeded;
            else
                line["error"] = seeded.error();
            output.write(line);
            continue;
        }
        std::string command = selka::member_or_null(*request, "command").is_string()
                                  ? (*request)["command"].get<std::string>()
                                  : std::string();
        std::string label = selka::member_or_null(*request, "label").is_string()
                                ? (*request)["label"].get<std::string>()
                                : std::string("main");
        std::string body = selka::member_or_null(*request, "body").is_string()
                               ? (*request)["body"].get<std::string>()
                               : std::string();
        auto args = selka::shell::read_ipc_arguments(body);
        if (!args) {
            output.write(answer(id, selka::shell::kIpcRejected, Json(args.error())));
            continue;
        }
        pending.add();
        selka::shell::Invoke call{
            command, selka::shell::WindowRef(label, app), selka::JsonBox(std::move(*args)),
            selka::shell::Responder([&output, &pending, id](selka::shell::InvokeReply reply) {
                int status = reply.resolved() ? selka::shell::kIpcResolved : selka::shell::kIpcRejected;
                output.write(answer(id, status, reply.value.get()));
                pending.done();
            })};
        if (!selka::dispatch_invoke(call))
            std::move(call.responder).reject(Json(selka::shell::command_not_found_text(call.command)));
    }
    pending.wait_all();
    return 0;
}
