/*
 * Answers the page's questions about connection state, the local stop and the owner's display
 * name. Work that waits for the hub lock or reads the profile file runs on the blocking pool. The
 * state reply is put together under one hold of the hub lock, so its fields describe the same
 * moment of the client. Reading the name is a chain of checks in which a failure at any step gives
 * null, so the page gets a name or null but no reason.
 */
#include "shell/status_commands.hpp"

#include <cstddef>
#include <filesystem>
#include <utility>

#include "edition/twin_home.hpp"
#include "hub/hub_frame.hpp"
#include "hub/hub_replies.hpp"
#include "hub/manor_lock.hpp"
#include "manor_client/conn_state.hpp"
#include "manor_client/drafts.hpp"
#include "platform/file_info.hpp"
#include "platform/json_full.hpp"
#include "platform/known_folders.hpp"
#include "platform/try.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

constexpr std::string_view kOwnerStopWindowRefusal = "Owner stop is available only in the main window.";
constexpr std::string_view kOwnerNameWindowRefusal =
    "The owner name is available only in the main Selka window.";
constexpr std::string_view kLocalStopUnavailable = "Local stop route requires Linux systemd.";

// The owner profile is a small hand-kept file; anything larger is not read at all.
constexpr std::string_view kOwnerProfileDir = "selka";
constexpr std::string_view kOwnerProfileFileName = "owner-profile.json";
constexpr std::size_t kOwnerProfileMaxBytes = 4'096;
// Counted in Unicode scalars, not bytes: 64 letters of two bytes each, 128 bytes in all, still
// fit.
constexpr std::size_t kDisplayNameMaxScalars = 64;

Json text_or_null(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

std::optional<std::filesystem::path> owner_profile_path() {
    auto data_home = local_app_data_folder();
    if (!data_home) return std::nullopt;
    return *data_home / kOwnerProfileDir / kOwnerProfileFileName;
}

} // namespace

namespace status_commands {

CommandResult app_state(const CommandCall& call) {
    Manor* manor = TRY_REPLY(managed_state<Manor>(call));
    if (!call.from_main_window()) return hub_refusal(kHubWindowRefusal);
    // The task keeps its own share of the hub mutex, so it does not rely on the call still being
    // there when it runs.
    return run_blocking(
        [shared = manor->shared]() { return CommandResult::resolve(build_app_state(shared)); });
}

// Both paths reject: another window gets the window refusal, the main window the reason why no
// local stop can run.
CommandResult ormin_kill(const CommandCall& call) {
    if (!call.from_main_window()) return plain_rejection(kOwnerStopWindowRefusal);
    return run_blocking([]() -> CommandResult { return plain_rejection(refuse_local_stop()); });
}

// The same answer for every window, in step with ormin_kill, which has no stop to carry out.
CommandResult ormin_kill_ready(const CommandCall&) {
    return CommandResult::resolve(false);
}

CommandResult selka_owner_display_name(const CommandCall& call) {
    if (!call.from_main_window()) return plain_rejection(kOwnerNameWindowRefusal);
    // The profile is read again on each call, so an edited name shows at the next request.
    return run_blocking([]() {
        Json reply = Json::object();
        reply["display_name"] = text_or_null(read_owner_display_name());
        return CommandResult::resolve(std::move(reply));
    });
}

} // namespace status_commands

Json build_app_state(const std::shared_ptr<ManorMutex>& manor) {
    auto guard = local_state_poisoned_error(*manor);
    // A poisoned lock still yields a JSON value, the hub's hold record, which app_state resolves
    // like an ordinary state instead of rejecting.
    if (!guard) return hub_hold(guard.error().code, guard.error().message).value.get();
    return describe_manor_connection(**guard);
}

// Needs the hub lock held by the caller, as build_app_state does until the reply is complete.
// Values not stored are sent as null, so the page finds the same keys whether or not the device is
// paired.
Json describe_manor_connection(const ManorClient& client) {
    const Store& store = client.store();
    Json reply = Json::object();
    reply["core_build"] = false;
    reply["client"] = describe_channel_profile();
    reply["conn"] = conn_state_value(conn_state_of(store));
    reply["device_id"] = store.device_id;
    reply["manor_url"] = text_or_null(store.manor_url);
    reply["manor_id"] = text_or_null(store.manor_id);
    // The fingerprint of the key text exactly as it was stored, so that it matches what
    // the owner compared when pairing.
    reply["manor_fingerprint"] =
        store.manor_pubkey_b64 ? Json(key_fingerprint(*store.manor_pubkey_b64)) : Json(nullptr);
    reply["approval_code"] = text_or_null(store.approval_code);
    reply["drafts"] = load_local_drafts(client.data_dir());
    return reply;
}

std::string refuse_local_stop() {
    return std::string(kLocalStopUnavailable);
}

std::optional<std::string> read_owner_display_name() {
    auto path = owner_profile_path();
    if (!path) return std::nullopt;
    auto content = read_regular_file_up_to(path->string(), kOwnerProfileMaxBytes);
    if (!content) return std::nullopt;
    auto profile = read_json(*content);
    if (!profile || !profile->is_object()) return std::nullopt;
    auto name = profile->find("display_name");
    if (name == profile->end() || !name->is_string()) return std::nullopt;
    return validate_display_name(name->get_ref<const std::string&>());
}

// Refuses and never repairs: " Ana" differs from its trimmed form, so it gives nothing instead of
// "Ana". 64 scalars pass, 65 do not, and an accepted name is returned unchanged.
std::optional<std::string> validate_display_name(std::string_view text) {
    auto scalars = utf8_scalar_count(text);
    if (!scalars || *scalars == 0 || *scalars > kDisplayNameMaxScalars) return std::nullopt;
    if (trim_unicode_whitespace(text) != text) return std::nullopt;
    if (has_control_char(text)) return std::nullopt;
    if (text.find_first_of("<>") != std::string_view::npos) return std::nullopt;
    return std::string(text);
}

} // namespace selka
