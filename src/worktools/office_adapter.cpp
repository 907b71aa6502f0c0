/*
 * Answers office requests by reporting the desktop's state, changing default handlers in the
 * settings file, or starting a program. A request passes from selka_office to
 * handle_office_request, which checks the window, reads the request, and requires finished setup
 * for everything but the state. The defaults action holds the settings lock from reading to
 * renaming, so two changes in this process cannot overwrite each other. Opening builds a process
 * description first, then starts and watches it. Reader and writer of the settings text must agree
 * on what counts as a section header and a key, because one decides whether the other runs.
 */
#include "worktools/office_adapter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "core_setup/core_setup.hpp"
#include "platform/child_output.hpp"
#include "platform/file_info.hpp"
#include "platform/json_full.hpp"
#include "platform/thread.hpp"
#include "platform/try.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"
#include "worktools/commits.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What each answer field of the defaults names: two media types and the handler both
// must be set to.
struct DefaultPair {
    std::string_view field;
    std::string_view older_type;
    std::string_view newer_type;
    std::string_view handler;
};
// The order carries meaning: default_type and set_office_defaults find an entry by dividing a
// media type's index by two. The field is also the key under "defaults" in the state answer.
constexpr std::array<DefaultPair, 3> kDefaultPairs = {{
    {"word", "application/msword", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     "libreoffice-writer.desktop"},
    {"excel", "application/vnd.ms-excel", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     "libreoffice-calc.desktop"},
    {"powerpoint", "application/vnd.ms-powerpoint",
     "application/vnd.openxmlformats-officedocument.presentationml.presentation",
     "libreoffice-impress.desktop"},
}};

// Values are plain ints so that one table type and one lookup serve both enums; action_of and
// suite_of cast them back.
struct Named {
    std::string_view name;
    int value;
};
constexpr std::array<Named, 3> kActions = {{{"state", static_cast<int>(OfficeAction::State)},
                                            {"defaults", static_cast<int>(OfficeAction::Defaults)},
                                            {"open", static_cast<int>(OfficeAction::Open)}}};
constexpr std::array<Named, 6> kSuites = {{
    {"writer", static_cast<int>(OfficeSuite::Writer)},
    {"calc", static_cast<int>(OfficeSuite::Calc)},
    {"impress", static_cast<int>(OfficeSuite::Impress)},
    {"microsoft", static_cast<int>(OfficeSuite::Microsoft)},
    {"microsoft_license", static_cast<int>(OfficeSuite::MicrosoftLicense)},
    {"libreoffice_download", static_cast<int>(OfficeSuite::LibreofficeDownload)},
}};

constexpr std::string_view kActionKey = "action";
constexpr std::string_view kSuiteKey = "suite";
constexpr std::string_view kConfigDirName = ".config";
// Bytes read from the file: one more than it may hold, to see an excess.
constexpr std::size_t kMimeAppsReadBound = kMimeAppsBound + 1;
constexpr unsigned kNewFileMode = 0600;
constexpr unsigned kPermissionBits = 07777;

// Together with the process id this gives each replacement its own temporary name, even when
// threads replace files at the same time.
std::atomic<std::uint64_t> temp_counter{0};

tl::unexpected<std::string> refuse(std::string_view sentence) {
    return tl::make_unexpected(std::string(sentence));
}

// Compares whole strings with case, so "Open" does not match "open". Anything that is not a JSON
// string counts as unknown rather than as an error.
template <std::size_t N>
std::optional<int> value_named(const std::array<Named, N>& table, const Json& given) {
    // Must come before get_ref, which requires the value to hold a string.
    if (!given.is_string()) return std::nullopt;
    const auto& text = given.get_ref<const std::string&>();
    for (const Named& entry : table)
        if (entry.name == text) return entry.value;
    return std::nullopt;
}

std::optional<OfficeAction> action_of(const Json& given) {
    auto value = value_named(kActions, given);
    if (!value) return std::nullopt;
    return static_cast<OfficeAction>(*value);
}

std::optional<OfficeSuite> suite_of(const Json& given) {
    auto value = value_named(kSuites, given);
    if (!value) return std::nullopt;
    return static_cast<OfficeSuite>(*value);
}

// The file's bytes and its permission bits, or why it could not be taken: `absent`
// only when nothing is at the name.
struct OfficeFile {
    std::string bytes;
    // Permission bits only, with the file type masked off, so the value can go straight to fchmod.
    unsigned mode = 0;
};
struct OfficeFileFailure {
    // Views one of the sentence constants, which live as long as the program.
    std::string_view sentence;
    // Lets office_defaults_state tell a file still to be created from one it must leave alone.
    bool absent = false;
};

tl::expected<OfficeFile, OfficeFileFailure> read_office_file_at(int dir_fd, const std::string& name) {
    // A link at the name is refused by the open itself.
    auto fd = open_path_no_follow(dir_fd, name, O_RDONLY);
    if (!fd) {
        if (fd.error() == ELOOP) return tl::make_unexpected(OfficeFileFailure{kOfficeFileInvalid});
        // Only ENOENT means absent. A permission error, for example, gives the same sentence but
        // must not lead to the file being created anew.
        return tl::make_unexpected(OfficeFileFailure{kOfficeFileUnavailable, fd.error() == ENOENT});
    }
    // Asks the open descriptor, not the name, so the answer describes the very file that is read
    // below.
    auto info = read_file_information(fd->get());
    if (!info) return tl::make_unexpected(OfficeFileFailure{kOfficeFileUnchecked});
    // Only a regular file is settings text; a directory, a FIFO or a device is not.
    if (!info->is_regular() || info->size >= kMimeAppsReadBound)
        return tl::make_unexpected(OfficeFileFailure{kOfficeFileInvalid});
    // The size checked above can grow before the read ends. The extra byte reveals that: a file of
    // 262,144 bytes fills the buffer to that count and passes, while 262,145 is refused after the
    // loop.
    std::string bytes(kMimeAppsReadBound, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd->get(), bytes.data() + filled, bytes.size() - filled);
        // A signal arriving before any byte was read is no failure; the same read is tried again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return tl::make_unexpected(OfficeFileFailure{kOfficeFileUnread});
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > kMimeAppsBound) return tl::make_unexpected(OfficeFileFailure{kOfficeFileTooLarge});
    bytes.resize(filled);
    return OfficeFile{std::move(bytes), info->mode & kPermissionBits};
}

// Trims each line before comparing, as the parser and the writer do, so an indented header counts
// here too. office_defaults_state relies on this to keep a text with two such sections away from
// set_office_defaults.
std::size_t default_section_count(std::string_view text) {
    std::size_t count = 0;
    for (std::string_view line : text_lines(text))
        if (trim_unicode_whitespace(line) == kDefaultApplicationsHeader) ++count;
    return count;
}

// Parses the text once for each pair. A type set twice makes its pair false, so such a text is
// rewritten even if both lines name the right handler.
bool all_defaults_hold(std::string_view text) {
    return std::all_of(kDefaultPairs.begin(), kDefaultPairs.end(), [text](const DefaultPair& pair) {
        return parse_default_applications(text, pair.older_type, pair.newer_type, pair.handler);
    });
}

// The six media types in answer order: each pair's older type, then its newer one.
constexpr std::size_t kDefaultTypes = kDefaultPairs.size() * 2;

// Index 3, for example, gives pair 1 and an odd remainder, so the newer Excel type. The index must
// be below kDefaultTypes.
std::string_view default_type(std::size_t index) {
    const DefaultPair& pair = kDefaultPairs[index / 2];
    return index % 2 == 0 ? pair.older_type : pair.newer_type;
}

// Which of the six media types a settings line sets, if any.
std::optional<std::size_t> default_type_set_by(std::string_view line) {
    // The text before the first '=' must match exactly: "application/msword=a.desktop" gives 0,
    // but "application/msword =a.desktop" gives nothing, because the space stays in the key. The
    // parser compares keys the same way.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    for (std::size_t index = 0; index < kDefaultTypes; ++index)
        if (line.substr(0, equals) == default_type(index)) return index;
    return std::nullopt;
}

// The ending is the caller's, so a replaced line keeps its own: LF, CRLF, or none when it was the
// last line without a newline.
std::string setting_line(std::string_view type, std::string_view handler, std::string_view ending) {
    return fmt::format("{}={};{}", type, handler, ending);
}

// A write may take only part of the bytes, so the view shrinks by what was taken until nothing is
// left.
tl::expected<void, int> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        // A write that takes nothing sets no errno; reporting EIO ends the loop instead of
        // repeating it forever.
        if (written <= 0) return tl::make_unexpected(written < 0 ? errno : EIO);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Replaces `name` in the held directory so that a reader sees the old or the new text,
// never a torn one: a new file beside it with the old file's permission bits, flushed,
// renamed over it, and the directory flushed.
tl::expected<void, int> replace_keeping_mode(int dir_fd, std::string_view name, std::string_view bytes,
                                             unsigned mode) {
    // For "mimeapps.list" this gives a hidden name such as ".mimeapps.list.selka-tmp-4321-0". It
    // lies in the same directory because a rename is atomic only within one file system.
    const std::string temp = fmt::format(".{}.selka-tmp-{}-{}", name, ::getpid(), temp_counter.fetch_add(1));
    // O_EXCL makes the open fail if the name is already taken, so an existing file is not written
    // into.
    auto fd = TRY(open_path_no_follow(dir_fd, temp, O_WRONLY | O_CREAT | O_EXCL, kNewFileMode));
    // The steps sit in a lambda so that an early return from any of them still reaches the cleanup
    // below.
    auto written = [&]() -> tl::expected<void, int> {
        TRY(write_all(fd.get(), bytes));
        // The mode is set by fchmod because the mode given to open is reduced by the umask. The
        // flush must come before the rename, or a crash could leave the final name pointing at
        // unwritten data.
        if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) return tl::make_unexpected(errno);
        fd.reset();
        if (::renameat(dir_fd, temp.c_str(), dir_fd, std::string(name).c_str()) != 0)
            return tl::make_unexpected(errno);
        return {};
    }();
    // The error code was taken inside the lambda, so the unlink cannot overwrite it.
    if (!written) {
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return written;
    }
    // Makes the rename itself durable. The new text is already in place here, so there is no
    // temporary file to remove.
    if (::fsync(dir_fd) != 0) return tl::make_unexpected(errno);
    return {};
}

// The outcome becomes a key, not a value: "applied" gives a member "applied" set to true.
Json defaults_answer(std::string_view outcome) {
    return Json{{outcome, true}, {"authority_effect", "NONE"}, {"document_or_license_sent", false}};
}

Json open_answer() {
    return Json{{"requested", true}, {"opened_by_owner_request", true}, {"document_or_license_sent", false}};
}

// The three applications are sorted out by office_launch_target before it calls this, so the
// default case is reached only for the LibreOffice download.
std::string address_of(OfficeSuite suite, const OfficeLaunchDescription& launch) {
    switch (suite) {
    case OfficeSuite::Microsoft:
        return launch.microsoft_home;
    case OfficeSuite::MicrosoftLicense:
        return launch.microsoft_setup;
    default:
        return launch.libreoffice_download;
    }
}

} // namespace

// One lock for the whole process, created on first use. It orders threads of this program only;
// other programs do not see it.
OfficeSettingsLock& office_settings_lock() {
    static OfficeSettingsLock lock;
    return lock;
}

// Accepts {"action":"open","suite":"calc"} or ["open","calc"]. Both forms are strict: an unknown
// key, an extra element, or a suite given with another action makes the whole request unreadable.
// On success the suite is set exactly when the action is Open, which lets handle_office_request
// dereference it.
std::optional<OfficeRequest> read_office_request(const Json& request) {
    OfficeRequest read;
    if (request.is_object()) {
        auto action = request.find(kActionKey);
        if (action == request.end()) return std::nullopt;
        auto named = action_of(*action);
        if (!named) return std::nullopt;
        read.action = *named;
        for (const auto& [key, value] : request.items())
            if (key != kActionKey && !(read.action == OfficeAction::Open && key == kSuiteKey))
                return std::nullopt;
        if (read.action == OfficeAction::Open) {
            auto suite = request.find(kSuiteKey);
            // The assignment inside the condition stores the suite and tests it at once; an
            // unknown name leaves it empty and ends the reading.
            if (suite == request.end() || !(read.suite = suite_of(*suite))) return std::nullopt;
        }
        return read;
    }
    if (!request.is_array() || request.empty()) return std::nullopt;
    auto named = action_of(request[0]);
    if (!named) return std::nullopt;
    read.action = *named;
    if (read.action != OfficeAction::Open) {
        if (request.size() != 1) return std::nullopt;
        return read;
    }
    if (request.size() != 2 || !(read.suite = suite_of(request[1]))) return std::nullopt;
    return read;
}

// The order of the checks decides which sentence is given: a malformed request is reported as not
// understood even before setup is finished, and the state is answered before the setup gate.
tl::expected<Json, std::string> handle_office_request(std::string_view window_label, const Json& request,
                                                      bool setup_complete,
                                                      const OfficeLaunchDescription& launch) {
    if (window_label != kMainWindowLabel) return refuse(kOfficeWindowRefusal);
    const auto read = read_office_request(request);
    if (!read) return refuse(kOfficeNotUnderstood);
    if (read->action == OfficeAction::State) return office_state(launch);
    if (!setup_complete) return refuse(kOfficeSetupIncomplete);
    if (read->action == OfficeAction::Defaults) return office_defaults_state();
    const OfficeProcess process = TRY(office_launch_target(window_label, *read->suite, launch));
    TRY(open_office_application(process, launch));
    return open_answer();
}

// Cannot fail: a missing, oversized or non-UTF-8 settings file leaves the text empty, and every
// pair then reads as false. It takes no lock, since replace_keeping_mode swaps in a complete file
// by rename.
Json office_state(const OfficeLaunchDescription& launch) {
    struct stat info {};
    // Tells only that something exists at the program's path, which is why launch_verified stays
    // false beside it.
    const bool installed = ::stat(launch.office_program.c_str(), &info) == 0;
    std::string text;
    if (auto path = read_default_applications()) {
        if (auto bytes = check_office_file(*path); bytes && is_valid_utf8(*bytes)) text = std::move(*bytes);
    }
    Json defaults = Json::object();
    for (const DefaultPair& pair : kDefaultPairs)
        defaults[std::string(pair.field)] =
            parse_default_applications(text, pair.older_type, pair.newer_type, pair.handler);
    return Json{{"schema", kOfficeSchema},
                {"libreoffice", {{"installed", installed}, {"launch_verified", false}}},
                {"microsoft", {{"mode", "WEB_ACCOUNT"}, {"launch_verified", false}}},
                {"defaults", std::move(defaults)},
                {"authority_effect", "NONE"},
                {"provider_credentials_collected", false}};
}

tl::expected<OfficeProcess, std::string> office_launch_target(std::string_view window_label,
                                                              OfficeSuite suite,
                                                              const OfficeLaunchDescription& launch) {
    // Repeats the window rule for callers that come here without passing through
    // handle_office_request.
    if (window_label != kMainWindowLabel) return refuse(kOfficeWindowRefusal);
    switch (suite) {
    case OfficeSuite::Writer:
        return OfficeProcess{launch.office_program, {"--writer"}};
    case OfficeSuite::Calc:
        return OfficeProcess{launch.office_program, {"--calc"}};
    case OfficeSuite::Impress:
        return OfficeProcess{launch.office_program, {"--impress"}};
    default:
        // Web pages go to the address opener as two separate arguments, "open" and the address.
        return OfficeProcess{launch.address_opener, {"open", address_of(suite, launch)}};
    }
}

// With the default times, an opener that exits with 0 after 100 ms succeeds at the next poll,
// while an application still running after 2 s goes to a waiting thread. The caller is therefore
// held for about the hand-off time at most.
tl::expected<void, std::string> open_office_application(const OfficeProcess& process,
                                                        const OfficeLaunchDescription& launch) {
    SpawnOptions options;
    options.program = process.program;
    options.argv = {process.program};
    options.argv.insert(options.argv.end(), process.arguments.begin(), process.arguments.end());
    // The owner's own application: a session of its own, no death signal (it outlives
    // this program), nothing of this program's descriptors.
    options.own_session = true;
    auto child = ChildProcess::spawn(options);
    if (!child) return refuse(kOfficeNotOpened);

    const auto handoff = Clock::now() + launch.handoff_after;
    std::optional<ChildExit> ended = await_exit_until(*child, handoff, launch.exit_poll);
    // No exit was seen by the deadline. One last look separates a failed watch, which is refused,
    // from a process that ended just now and one still running, for which the value stays empty.
    if (!ended) {
        auto now = child->peek_exit();
        if (!now) return refuse(kOfficeNotOpened);
        ended = *now;
    }
    if (ended) {
        // Only the starter is reaped: what it started (the application itself, often)
        // belongs to the owner now and runs on.
        (void)child->wait();
        // Only a normal exit with 0 counts; any other code or an end by a signal is refused.
        if (*ended != ChildExit::exited(0)) return refuse(kOfficeNotOpened);
        return {};
    }
    auto waiter = start_thread(
        {}, [process = std::move(*child)]() mutable { wait_office_process(std::move(process)); });
    // A waiter that cannot start took the process with it: killed and reaped.
    if (!waiter) return refuse(kOfficeNotOpened);
    // No handle is kept, since the process was moved into the thread's closure and is reaped
    // there.
    std::move(*waiter).release();
    return {};
}

void wait_office_process(ChildProcess process) {
    wait_child_and_close(std::move(process));
}

tl::expected<Json, std::string> office_defaults_state() {
    return office_defaults_state(office_settings_lock());
}

// A missing file is treated as empty text and is then created with mode 0600. Every refusal before
// the replacement leaves the file as it was.
tl::expected<Json, std::string> office_defaults_state(OfficeSettingsLock& lock) {
    const std::string file = TRY(read_default_applications());
    // Taken before the file is read, because the new text is built from the old; a change made in
    // between by another thread would be lost.
    auto guard = lock.lock();
    if (!guard) return refuse(kOfficeSettingsBusy);
    // The file is read and replaced through the one directory held here, so a swap of
    // the directory's name in between changes nothing.
    auto dir = open_path_no_follow(AT_FDCWD, fs::path(file).parent_path().string(), O_RDONLY | O_DIRECTORY);
    if (!dir) return refuse(kOfficeSettingsHeld);
    auto read = read_office_file_at(dir->get(), std::string(kMimeAppsFile));
    if (!read && !read.error().absent) return refuse(kOfficeSettingsHeld);
    const OfficeFile current = read ? std::move(*read) : OfficeFile{{}, kNewFileMode};
    // Text that is not the desktop's settings text, or that names its defaults twice,
    // cannot be changed without guessing which part the desktop reads.
    if (!is_valid_utf8(current.bytes) || current.bytes.find('\0') != std::string::npos ||
        default_section_count(current.bytes) > 1)
        return refuse(kOfficeSettingsHeld);
    // Nothing is written when all six types are already set, so the file keeps its identity and
    // timestamps.
    if (all_defaults_hold(current.bytes)) return defaults_answer("already_configured");
    const std::string changed = set_office_defaults(current.bytes);
    // Adding settings can push a nearly full file over the bound, and the next read would then
    // refuse it.
    if (changed.size() > kMimeAppsBound) return refuse(kOfficeSettingsHeld);
    if (!replace_keeping_mode(dir->get(), kMimeAppsFile, changed, current.mode))
        return refuse(kOfficeSettingsHeld);
    return defaults_answer("applied");
}

// Builds the path and checks the directory, but does not open the file or ask whether it exists.
// HOME as "/home/owner" gives "/home/owner/.config/mimeapps.list" when XDG_CONFIG_HOME is not set.
tl::expected<std::string, std::string> read_default_applications() {
    std::string base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr) {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = (fs::path(home != nullptr ? home : "") / kConfigDirName).string();
    }
    // Only an absolute base is taken. With neither variable set the base is the relative
    // ".config", which would otherwise depend on the working directory.
    if (base.empty() || base.front() != '/') return refuse(kOfficeSettingsUnavailable);
    struct stat info {};
    // lstat does not follow a link, so a configuration directory that is itself a link fails the
    // directory test below.
    if (::lstat(base.c_str(), &info) != 0) return refuse(kOfficeSettingsUnavailable);
    if (!S_ISDIR(info.st_mode)) return refuse(kOfficeSettingsHeld);
    return (fs::path(base) / kMimeAppsFile).string();
}

tl::expected<std::string, std::string> check_office_file(const std::string& path) {
    auto read = read_office_file_at(AT_FDCWD, path);
    if (!read) return refuse(read.error().sentence);
    return std::move(read->bytes);
}

// Walks the lines once and keeps the first handler of each type. Text over the bound, a NUL byte,
// a repeated default section or a repeated type gives false, as does a type that is not set.
bool parse_default_applications(std::string_view text, std::string_view first_type,
                                std::string_view second_type, std::string_view handler) {
    if (text.size() > kMimeAppsBound || text.find('\0') != std::string_view::npos) return false;
    bool in_section = false;
    bool seen_section = false;
    std::optional<std::string_view> first_value;
    std::optional<std::string_view> second_value;
    for (std::string_view raw : text_lines(text)) {
        const std::string_view line = trim_unicode_whitespace(raw);
        if (line.empty()) continue;
        if (line.front() == '[') {
            in_section = line == kDefaultApplicationsHeader;
            // The exchange marks the section as seen and returns the earlier mark, so the second
            // header ends the parse.
            if (in_section && std::exchange(seen_section, true)) return false;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!in_section || equals == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, equals);
        std::string_view value = line.substr(equals + 1);
        // Only the first handler in the list counts: "a.desktop;b.desktop;" gives "a.desktop".
        // Without a ';' the whole value is kept.
        value = value.substr(0, value.find(';'));
        if (key != first_type && key != second_type) continue;
        auto& slot = key == first_type ? first_value : second_value;
        if (slot) return false;
        slot = value;
    }
    return first_value == handler && second_value == handler;
}

// Copies the text segment by segment, rewriting matching lines in the default section and
// inserting the types it lacks. For a section holding only "application/msword=x.desktop", a blank
// line and then "[Other]", the Word line is replaced and five settings go in before the blank
// line. The text should have at most one default section, which office_defaults_state checks
// first.
std::string set_office_defaults(std::string_view text) {
    std::string out;
    // Marks the types already written in the section; add_missing supplies the rest.
    std::array<bool, kDefaultTypes> written{};
    bool in_section = false;
    bool found_section = false;
    std::string ending = "\n";
    // Where the section's missing settings go: after its last line that is not blank.
    std::size_t insert_at = std::string::npos;
    // Called when the section ends, before the next header is copied, so insert_at always points
    // into the section's own text.
    auto add_missing = [&] {
        std::string missing;
        for (std::size_t index = 0; index < kDefaultTypes; ++index)
            if (!written[index])
                missing += setting_line(default_type(index), kDefaultPairs[index / 2].handler, ending);
        // The section's last line may end the file without a newline; without one added here, the
        // first setting would be glued to it.
        if (insert_at > 0 && out[insert_at - 1] != '\n') {
            out.insert(insert_at, ending);
            insert_at += ending.size();
        }
        out.insert(insert_at, missing);
    };

    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view segment =
            text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(segment.size());
        std::string_view body = segment;
        if (body.ends_with('\n')) body.remove_suffix(1);
        // Only a '\r' directly before the newline belongs to the line ending. It is cut from the
        // body so that the rest of the segment is exactly the ending to put back.
        const bool crlf = segment.ends_with('\n') && body.ends_with('\r');
        if (crlf) body.remove_suffix(1);
        const std::string_view line = trim_unicode_whitespace(body);

        if (!line.empty() && line.front() == '[') {
            if (in_section) add_missing();
            in_section = line == kDefaultApplicationsHeader;
            if (in_section) {
                found_section = true;
                // Added settings follow the header's line ending, so a CRLF section stays CRLF.
                ending = crlf ? "\r\n" : "\n";
                out += segment;
                insert_at = out.size();
                continue;
            }
        } else if (in_section) {
            if (const auto index = default_type_set_by(line)) {
                // A second line for the same type would make the desktop's reading
                // ambiguous: the one setting written replaces them all.
                if (!std::exchange(written[*index], true))
                    out += setting_line(default_type(*index), kDefaultPairs[*index / 2].handler,
                                        segment.substr(body.size()));
                // A dropped duplicate also comes here; nothing was added for it, but the insertion
                // point still moves to the end of the output.
                insert_at = out.size();
                continue;
            }
        }
        out += segment;
        // Blank lines are copied without moving the point, so they stay between the section and
        // whatever follows.
        if (in_section && !line.empty()) insert_at = out.size();
    }
    // The section ran to the end of the text, so no later header triggered the insertion.
    if (in_section) add_missing();
    // Matching lines in other sections were not counted as written, so the new section receives
    // all six settings.
    if (!found_section) {
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += kDefaultApplicationsHeader;
        out += '\n';
        insert_at = out.size();
        add_missing();
    }
    return out;
}

namespace worktools_commands {

// Runs the request on the blocking pool, because file flushes and the hand-off wait would hold up
// the calling thread.
CommandResult selka_office(const CommandCall& call) {
    if (!call.from_main_window()) return plain_rejection(kOfficeWindowRefusal);
    CoreSetup* core = TRY_REPLY(managed_state<CoreSetup>(call));
    // Copies the setup object and boxes the request, so the job does not depend on the call object
    // still existing when it runs.
    return run_blocking([core = *core, request = JsonBox(call.args.value("request"))]() -> CommandResult {
        // A gate that cannot read the setup state counts as setup not complete.
        const auto complete = is_core_setup_complete(core);
        // The main window's label can be passed as a constant because the caller's window was
        // checked at the top.
        auto answer = handle_office_request(kMainWindowLabel, request.get(), complete && *complete);
        if (!answer) return plain_rejection(answer.error());
        return CommandResult::resolve(std::move(*answer));
    });
}

} // namespace worktools_commands

} // namespace selka
