#pragma once

// The office adapter: which office applications and document defaults this desktop
// has, LibreOffice made the default for office documents, and an office application or
// a suite's web page opened for the owner. It never reads, uploads or sends a document
// and never asks for a credential or a licence key.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "command/command.hpp"
#include "platform/child_process.hpp"
#include "platform/json.hpp"
#include "platform/poisonable_mutex.hpp"

namespace selka {

using namespace std::chrono_literals;

inline constexpr std::string_view kOfficeSchema = "SELKA_OFFICE_LOCAL_V1";
inline constexpr std::string_view kMimeAppsFile = "mimeapps.list";
inline constexpr std::string_view kDefaultApplicationsHeader = "[Default Applications]";
inline constexpr std::size_t kMimeAppsBound = 262'144;

// The sentences of the command.
inline constexpr std::string_view kOfficeWindowRefusal = "Office is available only in the main Selka window.";
inline constexpr std::string_view kOfficeNotUnderstood = "Office request not understood.";
inline constexpr std::string_view kOfficeSetupIncomplete =
    "Finish your local Selka setup before opening Office.";
inline constexpr std::string_view kOfficeSettingsBusy = "Your application settings are busy.";
inline constexpr std::string_view kOfficeSettingsUnavailable =
    "Your local application settings are unavailable.";
inline constexpr std::string_view kOfficeSettingsHeld = "Your local application settings are held.";
inline constexpr std::string_view kOfficeNotOpened = "Your Office application could not be opened.";
inline constexpr std::string_view kOfficeRequestFailed = "Office request failed.";
// The file check's own sentences; the state request reads any of them as no defaults.
inline constexpr std::string_view kOfficeFileUnavailable = "Office file is unavailable.";
inline constexpr std::string_view kOfficeFileUnchecked = "Office file could not be checked.";
inline constexpr std::string_view kOfficeFileInvalid = "Office file is invalid.";
inline constexpr std::string_view kOfficeFileUnread = "Office file could not be read.";
inline constexpr std::string_view kOfficeFileTooLarge = "Office file is too large.";

enum class OfficeAction { State, Defaults, Open };

// The application or page an `open` request asks for, in the order the page lists them.
enum class OfficeSuite { Writer, Calc, Impress, Microsoft, MicrosoftLicense, LibreofficeDownload };

struct OfficeRequest {
    OfficeAction action = OfficeAction::State;
    std::optional<OfficeSuite> suite; // set exactly for Open
};

// Where the office programs are and how long a start is watched: the production values
// by default, fakes in tests.
struct OfficeLaunchDescription {
    std::string office_program = "/usr/lib/libreoffice/program/soffice.bin";
    std::string address_opener = "/usr/bin/gio";
    std::string microsoft_home = "https://www.microsoft365.com/";
    std::string microsoft_setup = "https://www.microsoft365.com/setup";
    std::string libreoffice_download = "https://www.libreoffice.org/download/download-libreoffice/";
    std::chrono::milliseconds exit_poll = 25ms;
    std::chrono::milliseconds handoff_after = 2s;
};

// A process to start: the program and its arguments (argv[0] excluded).
struct OfficeProcess {
    std::string program;
    std::vector<std::string> arguments;
};

// The process-wide lock every change of the desktop's default applications holds.
using OfficeSettingsLock = PoisonableMutex<std::monostate>;
OfficeSettingsLock& office_settings_lock();

// The request by the reading rules (object or array form), or nothing.
std::optional<OfficeRequest> read_office_request(const Json& request);

// The whole request: the window rule, the reading rules, the setup gate for the two
// actions that change something, then the action.
tl::expected<Json, std::string> handle_office_request(std::string_view window_label, const Json& request,
                                                      bool setup_complete,
                                                      const OfficeLaunchDescription& launch = {});

// The state answer.
Json office_state(const OfficeLaunchDescription& launch = {});

// The process that opens the suite, or the window sentence.
tl::expected<OfficeProcess, std::string> office_launch_target(std::string_view window_label,
                                                              OfficeSuite suite,
                                                              const OfficeLaunchDescription& launch = {});

// Starts the process as the owner's own application and watches it: its exit with 0 is
// success, another end or a failed watch is the sentence; one still running after the
// hand-off time is left to a waiting thread and counts as success.
tl::expected<void, std::string> open_office_application(const OfficeProcess& process,
                                                        const OfficeLaunchDescription& launch = {});

// Body of the waiting thread: sees the handed-over process to its end and reaps it.
void wait_office_process(ChildProcess process);

// LibreOffice made the handler of the six office media types, under the settings lock;
// the answer says whether it was applied or already so.
tl::expected<Json, std::string> office_defaults_state();
tl::expected<Json, std::string> office_defaults_state(OfficeSettingsLock& lock);

// The path of "mimeapps.list" in the configuration directory, or one of the two
// settings sentences.
tl::expected<std::string, std::string> read_default_applications();

// The file's bytes (at most 262,144), or one of the file check's sentences.
tl::expected<std::string, std::string> check_office_file(const std::string& path);

// True when the "[Default Applications]" section sets both media types to `handler`.
bool parse_default_applications(std::string_view text, std::string_view first_type,
                                std::string_view second_type, std::string_view handler);

// The text with the six media types set to the three handlers in its default section
// (added when missing), every other byte kept.
std::string set_office_defaults(std::string_view text);

namespace worktools_commands {
CommandResult selka_office(const CommandCall& call);
} // namespace worktools_commands

} // namespace selka
