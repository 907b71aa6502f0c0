/*
 * Links the command names a page can call to the code that answers them. Each table entry joins a
 * name to its argument list and body, and where needed to a failure text and a road. The compiler
 * checks the names, so the table needs no setup at run time. dispatch_invoke hands the whole table
 * and the process's runtime to the general dispatcher, which makes this the place to add, rename
 * or remove a command.
 */
#include "shell/command_table.hpp"

#include <array>

#include "command/dispatcher.hpp"
#include "command/runtime.hpp"
#include "core_setup/core_command.hpp"
#include "core_setup/core_setup.hpp"
#include "family/family_router.hpp"
#include "hub/hub_commands.hpp"
#include "hub/session_commands.hpp"
#include "mail/gmail_commands.hpp"
#include "mail/mail_commands.hpp"
#include "mail/recovered_mail.hpp"
#include "modules/module_commands.hpp"
#include "onboarding/onboarding_command.hpp"
#include "profile/profile_command.hpp"
#include "records/records_archive.hpp"
#include "records/records_commands.hpp"
#include "shell/family_commands.hpp"
#include "shell/postwell_command.hpp"
#include "shell/routing_commands.hpp"
#include "shell/status_commands.hpp"
#include "worktools/commits.hpp"
#include "worktools/office_adapter.hpp"

namespace selka {
namespace {

constexpr auto kRequired = Presence::Required;
constexpr auto kOptional = Presence::Optional;

// For commands without arguments. The argument lists stand at namespace scope because the table
// refers to them instead of copying them, so they must live as long as it does.
constexpr std::span<const ArgSpec> kNone{};

// The keys are a contract with both sides: the page sends them and the body asks for its values by
// the same text. Changing one here alone breaks the command.
constexpr ArgSpec kPairArgs[] = {{"url", ArgType::Text, kRequired},
                                 {"fingerprint", ArgType::Text, kRequired}};
constexpr ArgSpec kPollArgs[] = {{"since", ArgType::U64, kRequired}};
constexpr ArgSpec kAskManorArgs[] = {{"url", ArgType::Text, kRequired}};
constexpr ArgSpec kSaveDraftArgs[] = {{"text", ArgType::Text, kRequired}};
// "before" may be left out, so the body has to cope without it. "limit" has no default and its
// declared type ends at 65535.
constexpr ArgSpec kThreadPageArgs[] = {{"threadId", ArgType::Text, kRequired},
                                       {"before", ArgType::U64, kOptional},
                                       {"limit", ArgType::U16, kRequired}};
constexpr ArgSpec kDiscardDraftArgs[] = {{"draftId", ArgType::Text, kRequired}};
// Shared by keep_composer_text and keep_outgoing_text; a change here alters both commands.
constexpr ArgSpec kKeepComposerArgs[] = {{"text", ArgType::Text, kRequired},
                                         {"revision", ArgType::U64, kRequired}};
// "approve" is required, so a call that omits the decision is not taken as a yes or a no. The note
// and the route token may be absent, which the body must allow for.
constexpr ArgSpec kApprovalDecideArgs[] = {{"proposal", ArgType::Value, kRequired},
                                           {"approve", ArgType::Boolean, kRequired},
                                           {"papaNote", ArgType::Text, kOptional},
                                           {"routeToken", ArgType::Text, kOptional}};
// The one argument is optional, so the body must also handle a call that names no proposal.
constexpr ArgSpec kOpenQuarryApprovalArgs[] = {{"proposalId", ArgType::Text, kOptional}};
// The routing commands read one value; a missing or null one reaches the routing
// bridge as null, whose input check refuses it.
constexpr ArgSpec kRoutingArgs[] = {{"input", ArgType::Value, kOptional}};
// The request of the tagged-request commands: any JSON value, but present.
constexpr ArgSpec kRequestArgs[] = {{"request", ArgType::Value, kRequired}};
// Both are declared as plain text: the table does not restrict which modules or states may be
// named, so that judgement falls to the body.
constexpr ArgSpec kModuleTransitionArgs[] = {{"moduleId", ArgType::Text, kRequired},
                                             {"state", ArgType::Text, kRequired}};
// "after" may be missing while "limit" may not: the page states how much it wants even when it
// gives no starting point.
constexpr ArgSpec kRecordsListArgs[] = {{"limit", ArgType::U64, kRequired},
                                        {"after", ArgType::Text, kOptional}};
// All three are required, so neither the offset nor the limit falls back to a default.
constexpr ArgSpec kRecordsReadArgs[] = {{"conversationId", ArgType::Text, kRequired},
                                        {"offset", ArgType::U64, kRequired},
                                        {"limit", ArgType::U64, kRequired}};

// Answer of selka_owner_display_name when its task fails. The other failure texts in the table
// come from the headers of the commands they belong to.
constexpr std::string_view kOwnerNameFailed = "Owner name read failed.";

// Every body is `<owner>_commands::<command name>` in its owner's folder, so a
// command's code is found from its name; the seven routing commands share one pending
// body until routing answers them.
constexpr std::array<CommandSpec, 44> kCommands{{
    {"pair", kPairArgs, hub_commands::pair},
    {"poll", kPollArgs, hub_commands::poll},
    {"app_state", kNone, status_commands::app_state},
    {"ask_manor", kAskManorArgs, hub_commands::ask_manor},
    {"ormin_kill", kNone, status_commands::ormin_kill},
    {"save_draft", kSaveDraftArgs, hub_commands::save_draft},
    {"manor_brain", kNone, hub_commands::manor_brain},
    {"selka_gmail", kRequestArgs, gmail_commands::selka_gmail, kGmailRequestIncomplete},
    {"thread_page", kThreadPageArgs, hub_commands::thread_page},
    {"selka_family", kRequestArgs, family_commands::selka_family, kFamilyRequestFailed},
    {"selka_office", kRequestArgs, worktools_commands::selka_office, kOfficeRequestFailed},
    {"poll_pairing", kNone, hub_commands::poll_pairing},
    {"selka_weather", kRequestArgs, module_commands::selka_weather, kWeatherRequestFailed},
    {"discard_draft", kDiscardDraftArgs, hub_commands::discard_draft},
    {"composer_text", kNone, hub_commands::composer_text},
    {"keep_composer_text", kKeepComposerArgs, hub_commands::keep_composer_text},
    {"outgoing_text", kNone, hub_commands::outgoing_text},
    {"keep_outgoing_text", kKeepComposerArgs, hub_commands::keep_outgoing_text},
    {"selka_postwell", kRequestArgs, postwell_command::selka_postwell,
     postwell_command::kPostwellLocalGmailUnavailable},
    {"approval_state", kNone, hub_commands::approval_state},
    {"selka_turn_send", kRoutingArgs, routing_commands::routing_command},
    {"approval_decide", kApprovalDecideArgs, hub_commands::approval_decide},
    {"selka_onboarding", kRequestArgs, onboarding_commands::selka_onboarding, kOnboardingRequestFailed},
    {"ormin_kill_ready", kNone, status_commands::ormin_kill_ready, {}, Road::Synchronous},
    {"selka_session_end", kRoutingArgs, routing_commands::routing_command},
    {"selka_core_request", kRequestArgs, core_setup_commands::selka_core_request, kCoreRequestFailed},
    {"selka_modules_list", kNone, module_commands::selka_modules_list, kModuleRegistryRequestFailed},
    {"selka_brain_rotate", kRoutingArgs, routing_commands::routing_command},
    {"workspace_snapshot", kNone, hub_commands::workspace_snapshot},
    {"selka_local_profile", kRequestArgs, local_profile_commands::selka_local_profile,
     kLocalProfileRequestFailed},
    {"open_cairn_approval", kNone, hub_commands::open_cairn_approval},
    {"selka_recent_commits", kNone, worktools_commands::selka_recent_commits, kCommitListingFailed},
    {"selka_recovered_mail", kRequestArgs, mail_commands::selka_recovered_mail, kRecoveredNativeUnavailable},
    {"open_quarry_approval", kOpenQuarryApprovalArgs, hub_commands::open_quarry_approval},
    {"selka_turn_status_get", kRoutingArgs, routing_commands::routing_command},
    {"selka_project_explorer", kNone, worktools_commands::selka_project_explorer, kProjectListingFailed},
    {"selka_module_transition", kModuleTransitionArgs, module_commands::selka_module_transition,
     kModuleTransitionFailed},
    {"selka_routing_state_get", kRoutingArgs, routing_commands::routing_command},
    {"selka_owner_display_name", kNone, status_commands::selka_owner_display_name, kOwnerNameFailed},
    {"selka_local_records_list", kRecordsListArgs, records_commands::selka_local_records_list,
     kRecordsIndexReadFailed},
    {"selka_local_records_read", kRecordsReadArgs, records_commands::selka_local_records_read,
     kRecordReadFailed},
    {"selka_routing_consent_set", kRoutingArgs, routing_commands::routing_command},
    {"selka_local_records_catalog", kNone, records_commands::selka_local_records_catalog, kRecordReadFailed},
    {"selka_routing_consent_revoke", kRoutingArgs, routing_commands::routing_command},
}};

// Names are snake_case ASCII of 4 to 28 bytes, and no two alike.
constexpr bool names_are_well_formed() {
    // Stops at the first name that breaks a rule. With 44 entries the inner loop makes at most 44
    // * 43 / 2 = 946 comparisons, all during compilation.
    for (std::size_t i = 0; i < kCommands.size(); ++i) {
        std::string_view name = kCommands[i].name;
        // Both bounds are in use: "pair" has 4 bytes and "selka_routing_consent_revoke" has 28, so
        // a longer name needs a higher limit. The lower bound also catches a row removed without
        // reducing the array's size, since the unfilled last slot has an empty name.
        if (name.size() < 4 || name.size() > 28) return false;
        // Digits, capitals and hyphens are refused, so a name such as "poll2" would not compile.
        for (char c : name)
            if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
        // Starts at i + 1 because comparing an entry with itself would report every name as a
        // duplicate; earlier pairs were covered in previous rounds.
        for (std::size_t j = i + 1; j < kCommands.size(); ++j)
            if (kCommands[j].name == name) return false;
    }
    return true;
}
// Makes a malformed or repeated name a build error instead of a command that fails or hides
// another when called.
static_assert(names_are_well_formed());

} // namespace

// The span looks into a constant array with static lifetime, so callers may keep it for as long as
// the program runs.
std::span<const CommandSpec> command_table() {
    return kCommands;
}

// Has the plain function shape that application_handlers needs for its invoke handler. The table
// and the runtime are supplied here, and the dispatcher's result is returned unchanged.
bool dispatch_invoke(shell::Invoke& call) {
    return dispatch_invoke_with(command_table(), async_runtime(), call);
}

} // namespace selka
