// The pairing road: asking the local Manor who it is, pairing with it once the owner has
// confirmed its fingerprint, and following the owner's decision.

#include <cstdlib>

#include "edition/twin_home.hpp"
#include "hub/hub_commands.hpp"
#include "hub/hub_frame.hpp"
#include "hub/hub_replies.hpp"
#include "manor_client/pairing.hpp"
#include "manor_client/signed_requests.hpp"
#include "platform/file_info.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr const char* kHostnameVariable = "HOSTNAME";
constexpr const char* kHostnameFile = "/etc/hostname";
// A host name is a line; anything much longer is not one.
constexpr std::size_t kHostnameFileBound = 64 * 1024;

} // namespace

HubAnswer check_manor_identity(ManorClient& client, std::string_view url) {
    ManorHello hello = TRY(manor_step(verify_manor_hello(client, url)));
    Json members = Json::object();
    members["manor_id"] = hello.manor_id;
    members["fingerprint"] = hello.fingerprint;
    return hub_success_value(std::move(members));
}

HubAnswer pair_with_local_manor(ManorClient& client, std::string_view url, std::string_view fingerprint,
                                std::string_view shared_dir, std::string (*device_name)()) {
    if (url != kLocalManorAddress) return tl::make_unexpected(hub_refusal_value(kLocalManorRequired));
    ManorHello hello = TRY(manor_step(verify_manor_hello(client, kLocalManorAddress)));
    // Exactly as the owner confirmed it: no case folding, no trimming.
    if (hello.fingerprint != fingerprint) return tl::make_unexpected(hub_refusal_value(kFingerprintMismatch));
    // Both editions must agree on which Manor is the local one before this device asks
    // to pair with it; an existing pin naming another Manor stops the request here.
    auto pinned = pin_local_manor_authority(shared_dir, kLocalManorAddress, hello.manor_id,
                                            pinned_key_fingerprint(hello.key_text));
    if (!pinned) return tl::make_unexpected(hub_refusal_value(pinned.error()));
    Json reply = TRY(manor_step(start_pairing(client, kLocalManorAddress, device_name(), fingerprint)));
    Json members = Json::object();
    members["approval_code"] = member_or_null(reply, "approval_code");
    members["pairing_id"] = member_or_null(reply, "pairing_id");
    members["status"] = member_or_null(reply, "status");
    return hub_success_value(std::move(members));
}

HubAnswer report_pairing_status(ManorClient& client) {
    ManorConnState state = TRY(manor_step(fetch_pairing_status(client)));
    Json members = Json::object();
    members["conn"] = conn_state_value(state);
    return hub_success_value(std::move(members));
}

std::string device_name_from(std::optional<std::string_view> hostname_variable,
                             const std::filesystem::path& hostname_file) {
    if (hostname_variable && is_valid_utf8(*hostname_variable)) return std::string(*hostname_variable);
    if (auto text = read_regular_file_up_to(hostname_file.string(), kHostnameFileBound);
        text && is_valid_utf8(*text))
        return std::string(trim_unicode_whitespace(*text));
    return ubuntu_desktop_text();
}

std::string pairing_device_name() {
    const char* variable = std::getenv(kHostnameVariable);
    return device_name_from(variable != nullptr ? std::optional<std::string_view>(variable) : std::nullopt,
                            kHostnameFile);
}

namespace hub_commands {

CommandResult ask_manor(const CommandCall& call) {
    auto manor = TRY_REPLY(enter_hub_command(call, kHubWindowRefusal, SetupGate::Complete));
    const std::string& url = call.args.text("url");
    // Byte for byte: a trailing "/", a host name or another port is another Manor.
    if (url != kLocalManorAddress) return hub_refusal(kLocalManorRequired);
    return run_hub_worker(std::move(manor),
                          [url](ManorClient& client) { return check_manor_identity(client, url); });
}

CommandResult pair(const CommandCall& call) {
    auto manor = TRY_REPLY(enter_hub_command(call, kHubWindowRefusal, SetupGate::Complete));
    TwinLocal* twin = TRY_REPLY(managed_state<TwinLocal>(call));
    return run_hub_worker(std::move(manor), [url = call.args.text("url"),
                                             fingerprint = call.args.text("fingerprint"),
                                             shared_dir = twin->shared_dir](ManorClient& client) {
        return pair_with_local_manor(client, url, fingerprint, shared_dir, pairing_device_name);
    });
}

CommandResult poll_pairing(const CommandCall& call) {
    auto manor = TRY_REPLY(enter_hub_command(call, kHubWindowRefusal, SetupGate::Complete));
    return run_hub_worker(
        std::move(manor), [](ManorClient& client) { return report_pairing_status(client); },
        // Once the owner approved, the main window comes forward; whether the desktop
        // grants it changes nothing in the reply.
        [app = call.app(), label = call.window.label()](const Json& reply) {
            const Json& ok = member_or_null(reply, "ok");
            const Json& conn = member_or_null(reply, "conn");
            if (ok.is_boolean() && ok.get<bool>() && conn.is_string() &&
                conn.get<std::string>() == "Connected")
                app.present_window(label);
        });
}

} // namespace hub_commands
} // namespace selka
