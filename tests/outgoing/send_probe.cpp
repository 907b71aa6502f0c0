// The send crash probe: a process that builds the mail service as start-up does (the
// mail folder, the owner binding, the provider transport, here routed to the stand-in)
// and runs outgoing requests through `run_delivery_task`, one per line of its standard
// input, writing one line per answer. Its owner check always passes: a headless probe
// has no window to ask. With a step named, the send hook writes "step <name> <operation
// id>" when a send reaches it and the probe then waits to be killed.
//   send_probe <mail folder> <owner binding> <port> <CA file> <account id> [<step>]
// Input lines: "prepare <subject>", "confirm <operation id> <preview digest> <token>".
// Output lines: "prepared <operation id> <preview digest> <token>", "answer <JSON>",
// "error <text>" (also when the folders read that gives the generation fails).
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>

#include "mail/mail_read.hpp"
#include "mail/mail_read_scope.hpp"
#include "mail/provider_routing.hpp"
#include "outgoing/confirm_send.hpp"
#include "outgoing/delivery_request.hpp"
#include "platform/json_full.hpp"
#include "support/processes.hpp"

namespace {

using namespace selka;

void say(const std::string& line) {
    const std::string out = line + "\n";
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

std::string_view step_name(outgoing::SendStep step) {
    switch (step) {
    case outgoing::SendStep::AfterSending:
        return "after_sending";
    case outgoing::SendStep::InsideSend:
        return "inside_send";
    case outgoing::SendStep::AfterProviderAnswer:
        return "after_provider_answer";
    case outgoing::SendStep::AfterFinalCommit:
        return "after_final_commit";
    }
    return "";
}

std::shared_ptr<const outgoing::RequestAuthority> headless_owner() {
    return std::make_shared<const outgoing::RequestAuthority>(
        outgoing::RequestAuthority{"main-w0-s0", []() -> tl::expected<void, std::string> { return {}; }});
}

outgoing::DeliveryAnswer deliver(const std::shared_ptr<GmailService>& service, Json request) {
    outgoing::DeliveryTask task(
        outgoing::DeliveryInput{headless_owner(), JsonBox(std::move(request)), service});
    return outgoing::run_delivery_task(task);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) return 2;
    const std::string folder = argv[1];
    const std::string account = argv[5];
    const std::string stop_at = argc > 6 ? argv[6] : "";
    GmailServiceParts parts;
    parts.transport = make_routed_curl_transport(
        test::provider_routing(static_cast<std::uint16_t>(std::stoi(argv[3])), argv[4]));
    // The provider's limits are for a real network; on a loaded test machine the loopback
    // stand-in can stall past them, and what this probe proves does not depend on them.
    constexpr auto kPatient = test::kProcessSettleWait;
    parts.limits = GoogleRequestLimits{kPatient, kPatient, kPatient};
    parts.send_limits.connect = kPatient;
    parts.send_limits.stall = kPatient;
    parts.send_limits.base = kPatient;
    auto service = new_gmail_service(folder, std::string(argv[2]), std::move(parts));
    if (!stop_at.empty())
        outgoing::set_send_step_hook([stop_at](outgoing::SendStep step, const std::string& operation) {
            if (step_name(step) != stop_at) return false;
            say("step " + stop_at + " " + operation);
            for (;;)
                ::pause();
        });

    // The generation a page would hold: that of a folders read, as the page's last read.
    const auto generation = [&]() -> tl::expected<std::string, std::string> {
        auto read =
            handle_mail_read_request(service, "main", Json{{"action", "folders"}}, true, headless_owner());
        if (!read) return tl::make_unexpected(std::move(read.error()));
        return mail_scope_digest(**read);
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        auto held = generation();
        if (!held) {
            say("error the folders read answered " + held.error());
            continue;
        }
        Json request{{"account_id", account}, {"generation", std::move(*held)}};
        if (verb == "prepare") {
            std::string subject;
            words >> subject;
            request["action"] = "outgoing_prepare";
            request["draft"] =
                Json{{"kind", "COMPOSE"},        {"to", {"ada@example.com"}}, {"cc", Json::array()},
                     {"bcc", Json::array()},     {"subject", subject},        {"body", "Crash test."},
                     {"blob_ids", Json::array()}};
            auto answer = deliver(service, std::move(request));
            if (!answer) {
                say("error " + answer.error());
                continue;
            }
            say("prepared " + (*answer)["operation_id"].get<std::string>() + " " +
                (*answer)["preview_sha256"].get<std::string>() + " " +
                (*answer)["confirm_token"].get<std::string>());
        } else if (verb == "confirm") {
            std::string operation, preview, token;
            words >> operation >> preview >> token;
            request["action"] = "outgoing_confirm";
            request["operation_id"] = operation;
            request["preview_sha256"] = preview;
            request["confirm_token"] = token;
            auto answer = deliver(service, std::move(request));
            say(answer ? "answer " + answer->dump() : "error " + answer.error());
        }
    }
    return 0;
}
