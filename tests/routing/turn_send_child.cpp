// A child for the turn send tests: it registers the hub session and the routing stores
// as start-up does (the device identity and pairing from the data directory, the stores
// loaded from the route-receipts directory under the pairing's binding) and sends one
// turn per message id through the real command table and dispatcher, the payload the
// message id stands for. Before each send it reports "TRY <id>", after it
// "ANSWER <id> <1 resolved, 0 rejected> <value as the page receives it>", each line
// written at once, so that a parent killing it knows what it tried.
//
// Usage: turn_send_child <data dir> <route-receipts dir> <thread id> <file size limit, 0: none> <id>...
// A file size limit makes every larger write fail (SIGXFSZ ignored) as a full disk would.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hub/manor_state.hpp"
#include "manor_client/identity.hpp"
#include "platform/json_full.hpp"
#include "routing/routing_stores.hpp"
#include "shell/command_table.hpp"
#include "shell/dispatch_fixture.hpp"
#include "shell/owner_bindings.hpp"
#include "turn_send_fixture.hpp"

namespace {

constexpr int kUsageExit = 64;
constexpr int kSetupExit = 70;

bool report(const std::string& line) {
    const std::string text = line + "\n";
    return ::write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

} // namespace

int main(int argc, char** argv) {
    using namespace selka;
    if (argc < 5) return kUsageExit;
    const std::string data_dir = argv[1];
    const std::string store_dir = argv[2];
    const std::string thread_id = argv[3];
    const unsigned long long file_limit = std::strtoull(argv[4], nullptr, 10);
    if (file_limit > 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit { file_limit, file_limit };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return kSetupExit;
    }

    auto client = ensure_device_identity(data_dir);
    if (!client) return kSetupExit;
    std::string binding = build_routing_owner_binding(*client);
    shell::AppHandle app = shell::AppHandle::detached();
    app.state().manage(make_routing_stores(load_routing_stores(store_dir, std::move(binding), true)));
    app.state().manage(make_manor(std::move(*client)));

    for (int index = 5; index < argc; ++index) {
        const std::string message = argv[index];
        if (!report("TRY " + message)) return kSetupExit;
        const nlohmann::json input = {
            {"thread_id", thread_id}, {"client_message_id", message}, {"payload", test::payload_of(message)}};
        test::CallProbe probe("selka_turn_send", "main",
                              test::parse_json(nlohmann::json({{"input", input}}).dump()), app);
        if (!dispatch_invoke(probe.invoke())) return kSetupExit;
        auto answer = probe.answer();
        if (!answer) return kSetupExit;
        if (!report("ANSWER " + message + (answer->resolved ? " 1 " : " 0 ") + answer->json))
            return kSetupExit;
    }
    return 0;
}
