#pragma once

#include "shell/command.hpp"

// The bodies of the commands whose owning subsystems are not part of this build yet.
// Each applies the main-window rule with its command's own refusal, then answers an
// honest failure in its command's own reply form saying that the work is not available;
// none pretends to succeed. Each owner replaces its commands' entries in the command
// table with its real bodies.
namespace selka::pending_commands {

// Hub session.
CommandResult pair(const CommandCall& call);
CommandResult poll(const CommandCall& call);
CommandResult ask_manor(const CommandCall& call);
CommandResult save_draft(const CommandCall& call);
CommandResult manor_brain(const CommandCall& call);
CommandResult thread_page(const CommandCall& call);
CommandResult poll_pairing(const CommandCall& call);
CommandResult discard_draft(const CommandCall& call);
CommandResult approval_state(const CommandCall& call);
CommandResult approval_decide(const CommandCall& call);
CommandResult workspace_snapshot(const CommandCall& call);
CommandResult open_cairn_approval(const CommandCall& call);
CommandResult open_quarry_approval(const CommandCall& call);

// Status commands of the shell that read the hub session, the owner profile or stop
// the local assistant.
CommandResult app_state(const CommandCall& call);
CommandResult ormin_kill(const CommandCall& call);
CommandResult selka_owner_display_name(const CommandCall& call);

// Conversation routing: one body for the seven routing commands.
CommandResult routing_command(const CommandCall& call);

// Core setup.
CommandResult selka_core_request(const CommandCall& call);

// Module registry and host.
CommandResult selka_modules_list(const CommandCall& call);
CommandResult selka_module_transition(const CommandCall& call);
CommandResult selka_weather(const CommandCall& call);

// Mail accounts, mail reading, the Postwell bridge.
CommandResult selka_gmail(const CommandCall& call);
CommandResult selka_recovered_mail(const CommandCall& call);
CommandResult selka_postwell(const CommandCall& call);

// Onboarding, local profile, family.
CommandResult selka_onboarding(const CommandCall& call);
CommandResult selka_local_profile(const CommandCall& call);
CommandResult selka_family(const CommandCall& call);

// Local records.
CommandResult selka_local_records_catalog(const CommandCall& call);
CommandResult selka_local_records_list(const CommandCall& call);
CommandResult selka_local_records_read(const CommandCall& call);

// Work tools.
CommandResult selka_office(const CommandCall& call);
CommandResult selka_recent_commits(const CommandCall& call);
CommandResult selka_project_explorer(const CommandCall& call);

} // namespace selka::pending_commands
