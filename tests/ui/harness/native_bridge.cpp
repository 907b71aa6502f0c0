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
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "command/dispatcher.hpp"
#include "context/app_context.hpp"
#include "context/page_policy.hpp"
#include "platform/shell/ipc_request.hpp"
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

} // namespace

int main() {
    Output output;
    Pending pending;
    selka::AppContext context = selka::build_app_context(selka::embedded_asset_set());
    selka::shell::AppHandle app = selka::shell::AppHandle::detached();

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
