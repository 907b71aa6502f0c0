#pragma once

// The hub commands of the pairing road, the local drafts and the approval hand-off, and
// the workers behind them. Each worker runs on the blocking pool with the hub session's
// mutex held (see hub_frame.hpp) and answers the command's reply object.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "command/command.hpp"
#include "hub/hub_frame.hpp"
#include "manor_client/identity.hpp"
#include "platform/json.hpp"

namespace selka::hub_commands {

CommandResult ask_manor(const CommandCall& call);
CommandResult pair(const CommandCall& call);
CommandResult poll_pairing(const CommandCall& call);
CommandResult save_draft(const CommandCall& call);
CommandResult discard_draft(const CommandCall& call);
// The composer's unsent text: `keep_composer_text` {text, revision} keeps it (an empty
// text removes it) and answers {"ok": true}; `composer_text` answers {"ok": true, "text"}.
// Both answer {"error", "ok": false} for another window or a failed store.
CommandResult keep_composer_text(const CommandCall& call);
CommandResult composer_text(const CommandCall& call);
// The same for the mail area's outgoing editor, kept apart: `keep_outgoing_text`
// {text, revision} and `outgoing_text`.
CommandResult keep_outgoing_text(const CommandCall& call);
CommandResult outgoing_text(const CommandCall& call);
CommandResult open_cairn_approval(const CommandCall& call);
CommandResult open_quarry_approval(const CommandCall& call);

} // namespace selka::hub_commands

namespace selka {

inline constexpr std::string_view kFingerprintMismatch = "TWIN_MANOR_FINGERPRINT_MISMATCH";
inline constexpr std::string_view kApprovalSurfaceWindowRefusal =
    "Only the main Selka window may open the approval surface.";

// The Manor's hello at the local address: {"fingerprint", "manor_id", "ok": true}, or the
// hub failure reply. Changes nothing.
HubAnswer check_manor_identity(ManorClient& client, std::string_view url);

// The pairing request with the local Manor after the owner's confirmed fingerprint
// matched the presented one and the Manor was pinned in the editions' shared directory:
// {"approval_code", "ok": true, "pairing_id", "status"}, or the refusal, pin code or hub
// failure reply. `device_name` is asked for only once a request is about to go out.
HubAnswer pair_with_local_manor(ManorClient& client, std::string_view url, std::string_view fingerprint,
                                std::string_view shared_dir, std::string (*device_name)());

// {"conn": "Pairing" or "Connected", "ok": true}, or the hub failure reply.
HubAnswer report_pairing_status(ManorClient& client);

// {"drafts": [...], "ok": true} after the change (and "removed" for the discard), or the
// outbox failure as a hub failure reply.
HubAnswer queue_draft_and_list(ManorClient& client, std::string_view text);
HubAnswer remove_draft_and_list(ManorClient& client, std::string_view draft_id);

// The device name a pairing request carries: HOSTNAME as set (when valid UTF-8, even
// empty), else the hostname file read as UTF-8 and trimmed of Unicode white space, else
// "ubuntu-desktop".
std::string device_name_from(std::optional<std::string_view> hostname_variable,
                             const std::filesystem::path& hostname_file);
// The same from this process's environment and "/etc/hostname".
std::string pairing_device_name();

// The script that asks the page to bring one proposal into focus:
// window.__focusProposal && window.__focusProposal(<id as JSON, or null>)
std::string focus_proposal_script(std::optional<std::string_view> proposal_id);

} // namespace selka
