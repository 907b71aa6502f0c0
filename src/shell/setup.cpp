#include "shell/setup.hpp"

#include <cstdio>
#include <optional>

#include "command/managed_state.hpp"
#include "core_setup/core_setup.hpp"
#include "family/family_store.hpp"
#include "hub/manor_state.hpp"
#include "hub/unsent_composer.hpp"
#include "mail/gmail_context.hpp"
#include "mail/provider_transport.hpp"
#include "modules/module_host.hpp"
#include "onboarding/channel_migration.hpp"
#include "platform/fatal_stop.hpp"
#include "platform/known_folders.hpp"
#include "platform/try.hpp"
#include "postwell/owner_window.hpp"
#include "postwell/postwell_session.hpp"
#include "records/local_records_store.hpp"
#include "routing/routing_stores.hpp"
#include "shell/app_shell.hpp"
#include "shell/one_program.hpp"
#include "shell/owner_bindings.hpp"

namespace selka {
namespace {

constexpr std::string_view kDataDirStop = "data dir";
constexpr std::string_view kModulesDirName = "modules";
constexpr std::string_view kRegistryDirName = "skyweave";

tl::unexpected<std::string> failure(std::string text) {
    return tl::make_unexpected(std::move(text));
}

// The directory of the executable, looked up afresh each time a stage needs it.
tl::expected<std::filesystem::path, std::string> resource_directory() {
    auto directory = executable_directory();
    if (!directory) return failure(directory.error().message);
    return *directory;
}

// The mail service: the shipped registration is installed first when the resources
// can be found; a refusal is the one line start-up writes and it goes on regardless.
std::shared_ptr<GmailService> prepare_gmail_context(const std::filesystem::path& mail_dir,
                                                    std::string owner_binding,
                                                    std::shared_ptr<HttpTransport> transport) {
    if (auto resources = resource_directory()) {
        auto shipped = *resources / std::string(kGmailDirName) / std::string(kGoogleClientFileName);
        auto installed = install_google_client_registration(mail_dir.string(), shipped.string());
        if (!installed) std::fprintf(stderr, "%s\n", installed.error().c_str());
    }
    GmailServiceParts parts;
    parts.transport = std::move(transport);
    return new_gmail_service(mail_dir.string(), std::move(owner_binding), std::move(parts));
}

// The stored Manor binding is accepted only for the local Manor, and pinned for both
// editions; a binding lacking any of its three parts was never completed and is skipped.
tl::expected<void, std::string> pin_stored_manor_binding(const Store& store, const TwinLocal& home) {
    if (!store.manor_url || !store.manor_id || !store.manor_pubkey_b64) return {};
    std::string fingerprint = pinned_key_fingerprint(*store.manor_pubkey_b64);
    return pin_local_manor_authority(home.shared_dir, *store.manor_url, *store.manor_id, fingerprint);
}

// The unsent words of the composer and of the outgoing editor are kept as the window
// closes, however it closes.
void ask_unsent_words_at_close(const shell::StateRegistry& state, shell::WindowOptions& options) {
    auto* composer = state.try_get<ComposerKeep>();
    auto* outgoing = state.try_get<OutgoingKeep>();
    if (composer == nullptr || outgoing == nullptr) return;
    options.close_script = std::string(kUnsentAtCloseScript);
    options.on_close_answer = [composer = composer->unsent,
                               outgoing = outgoing->unsent](const std::string& answer) {
        keep_answers_at_close(*composer, *outgoing, answer);
    };
}

} // namespace

ChannelMigrationSeams start_up_migration_seams() {
    ChannelMigrationSeams seams = default_channel_migration_seams();
    seams.peers.check_family_store_for_migration =
        [](std::string_view bytes, std::string_view source_device_id,
           std::string_view target_device_id) -> MigrationResult<std::string> {
        auto rebound = check_family_store_for_migration(bytes, source_device_id, target_device_id);
        if (!rebound) return tl::make_unexpected(std::string(rebound.error()));
        return std::move(*rebound);
    };
    return seams;
}

std::string native_channel_script() {
    return std::string("Object.defineProperty(window,'__selkaNativeChannel',{value:'")
        .append(kChannelWord)
        .append("',writable:false,configurable:false});");
}

std::filesystem::path application_data_directory(const AppContext& context) {
    auto roaming = roaming_app_data_folder();
    if (!roaming) fatal_stop(std::string(kDataDirStop) + ": " + roaming.error().message);
    return *roaming / std::string(context.config.identity.identifier);
}

tl::expected<void, std::string> open_main_window(shell::App& app, const AppContext& context,
                                                 const std::filesystem::path& data_directory) {
    if (context.config.windows.empty())
        return tl::make_unexpected(std::string("the configuration declares no window"));
    shell::WindowOptions options = window_options_for(context.config.windows.front(), data_directory);
    options.top_frame_scripts.push_back(native_channel_script());
    ask_unsent_words_at_close(app.handle().state(), options);
    auto opened = app.create_window(std::move(options));
    if (!opened) return tl::make_unexpected(opened.error().message);
    return {};
}

tl::expected<void, std::string> prepare_managed_state(shell::StateRegistry& registry,
                                                      const std::filesystem::path& data_directory) {
    const std::string app_data_dir = data_directory.string();

    TwinLocal home = TRY(resolve_twin_home(app_data_dir));
    TRY(open_twin_directories(home));

    auto client = ensure_device_identity(app_data_dir);
    if (!client) return failure(client.error().display());
    // A saved identity that cannot be read back is not fatal: recovered mail then has
    // no device to tie its work to, and says so itself.
    std::optional<std::string> saved_device_id;
    if (auto saved = load_saved_identity(*client)) saved_device_id = std::move(*saved);
    registry.manage(RecoveredMailLocal{app_data_dir, saved_device_id});

    const std::string device_id = client->store().device_id;
    std::filesystem::path resources = TRY(resource_directory());
    TRY(run_channel_migration(app_data_dir, home, device_id, resources.string(), start_up_migration_seams()));

    registry.manage(core_setup_in(data_directory));

    resources = TRY(resource_directory());
    registry.manage(LocalRecordsStore{std::make_shared<const RecordsStoreLocation>(RecordsStoreLocation{
                                          (resources / std::string(kRecordsStoreScript)).string(),
                                          resolve_records_store_script(home.records_dir)}),
                                      RecordsRunLimits{}});

    resources = TRY(resource_directory());
    registry.manage(open_module_host((resources / std::string(kModulesDirName)).string(),
                                     (data_directory / std::string(kRegistryDirName)).string(),
                                     core_setup_gate()));

    TRY(pin_stored_manor_binding(client->store(), home));

    std::string routing_binding = build_routing_owner_binding(*client);
    registry.manage(
        make_routing_stores(load_routing_stores(home.route_receipts_dir, std::move(routing_binding), true)));

    registry.manage(ComposerKeep{std::make_shared<UnsentComposer>(app_data_dir)});
    registry.manage(OutgoingKeep{std::make_shared<UnsentComposer>(app_data_dir, kOutgoingUnsentFileName)});
    registry.manage(FamilyGate{});
    registry.manage(MailWindowEpoch{});
    // Tests that stand in for the mail provider have registered their routed transport
    // already; the first one registered stays.
    registry.manage(MailProviderTransport{make_curl_transport()});

    const std::filesystem::path mail_dir = data_directory / std::string(kGmailDirName);
    GmailContext gmail;
    if (auto checked = check_gmail_storage(mail_dir.string()))
        gmail.service = prepare_gmail_context(mail_dir, mail_owner_binding(device_id),
                                              registry.get<MailProviderTransport>().transport);
    else
        gmail.service = checked.error();
    registry.manage(std::move(gmail));

    PostwellSession postwell = create_postwell_state();
    registry.manage(make_manor(std::move(*client)));
    registry.manage(std::move(postwell));
    registry.manage(std::move(home));
    return {};
}

tl::expected<void, std::string> setup_app(shell::App& app, const AppContext& context) {
    std::filesystem::path data_directory = application_data_directory(context);
    // One program per owner's data directory: a second start touches no store.
    if (ProgramClaim claim = claim_one_program(app, context.config.identity.identifier, data_directory);
        claim != ProgramClaim::First) {
        std::fprintf(
            stderr, "%s\n",
            std::string(claim == ProgramClaim::HandedOver ? kHandedOverLine : kAlreadyRunningLine).c_str());
        app.quit();
        return {};
    }
    TRY(prepare_managed_state(app.handle().state(), data_directory));
    // The window comes last: its page is the only caller of commands, so everything they
    // rely on exists before it loads.
    return open_main_window(app, context, data_directory);
}

} // namespace selka
