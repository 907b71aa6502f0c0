/*
 * Lists recent commits and describes projects by running `git log` once per chosen repository.
 * Both workers take HOME, get at most ten paths from read_commit_repos and pass them one by one
 * through run_git_log, whose text is cut into lines, parsed into CommitRecords, sorted newest
 * first and turned into JSON. A repository whose run fails raises a counter and is left out, so it
 * does not spoil the rest of the answer. No state is kept between calls; the commands at the end
 * hand the work to run_blocking.
 */
#include "worktools/commits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/child_process.hpp"
#include "platform/file_info.hpp"
#include "platform/json_full.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kGitProgram = "git";
// The byte git writes for %x1f in the log format; parse_commit_line splits on it, so the two must
// change together.
constexpr char kFieldSeparator = '\x1f';
constexpr std::string_view kBranchRefPrefix = "ref: refs/heads/";
constexpr std::string_view kHeadFile = ".git/HEAD";
// A HEAD file holds one reference line; anything near this size names no branch.
constexpr std::size_t kHeadFileBound = 65'536;

// Names the fallback scan takes, and words that mark copies the owner did not choose.
constexpr std::array<std::string_view, 2> kScanPrefixes = {"selka", "ormin"};
constexpr std::array<std::string_view, 5> kScanSkipWords = {"tmp", "audit", "fresh-clone", "backup",
                                                            "inspect"};

// Git neither prompts, takes optional locks, nor reads the machine-wide configuration.
constexpr std::array<std::string_view, 3> kGitEnvironment = {"GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0",
                                                             "GIT_CONFIG_NOSYSTEM=1"};

tl::unexpected<std::string> refuse(std::string_view sentence) {
    return tl::make_unexpected(std::string(sentence));
}

// The components of an absolute path as a path library compares them: repeated
// separators and "." collapse, a trailing separator adds nothing, ".." stays.
std::vector<std::string_view> path_components(std::string_view path) {
    // The parts are views into `path`, so that text must outlive them. "/home//ann/./x/" gives
    // "home", "ann" and "x".
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// Compares whole components, so "/home/ann2" does not lie under "/home/ann", while a path equal to
// `home` does. The size test comes first because std::equal reads outer.size() elements of
// `inner`.
bool lies_under(const std::string& canonical, const std::string& home) {
    const auto inner = path_components(canonical);
    const auto outer = path_components(home);
    return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

bool is_directory_followed(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// lstat looks at the entry itself, not at its target. A failed call answers true, so scan_home
// leaves out an entry it cannot examine.
bool is_symlink_entry(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode);
}

// Resolves links, "." and ".." through realpath, which needs the path to exist; a missing one
// gives nothing. lies_under relies on this, as it compares ".." like an ordinary name.
std::optional<std::string> canonical_path(const std::string& given) {
    // A NUL would cut the name short and make another path canonical.
    if (given.find('\0') != std::string::npos) return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(given.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// Keeps the list's order and skips an unfit element without failing the rest. Links are resolved
// first, so one that leads out of `home` is refused and two spellings of one directory are taken
// once.
std::vector<fs::path> repos_from_list(const Json& list, const fs::path& home) {
    std::vector<fs::path> repos;
    for (const Json& element : list) {
        if (!element.is_string()) continue;
        auto canonical = canonical_path(element.get<std::string>());
        if (!canonical || !lies_under(*canonical, home.string())) continue;
        // A ".git" that is a file, as in a linked worktree, does not pass.
        if (!is_directory_followed(fs::path(*canonical) / ".git")) continue;
        if (std::find(repos.begin(), repos.end(), fs::path(*canonical)) != repos.end()) continue;
        repos.emplace_back(*canonical);
    }
    // Cut only after the checks, so unfit or repeated elements use up none of the ten places.
    if (repos.size() > kCommitReposMax) repos.resize(kCommitReposMax);
    return repos;
}

// Lowercases the name first, so "Selka-App" qualifies by its prefix. The skip words count anywhere
// in the name: "selka-backup-2" is refused for "backup".
bool scan_name_qualifies(const std::string& name) {
    const std::string lower = unicode_full_lower(utf8_lossy(name));
    const bool named = std::any_of(kScanPrefixes.begin(), kScanPrefixes.end(),
                                   [&lower](std::string_view prefix) { return lower.starts_with(prefix); });
    if (!named) return false;
    return std::none_of(kScanSkipWords.begin(), kScanSkipWords.end(),
                        [&lower](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// The owner's repositories guessed from HOME's entries, in name order. An entry that is
// a link is not taken (it may lead anywhere), nor one whose ".git" is no directory.
std::vector<fs::path> scan_home(const fs::path& home) {
    std::error_code error;
    fs::directory_iterator entries(home, error);
    if (error) return {};
    // Names are gathered and sorted before any is chosen, since directory order is unspecified and
    // the limit of ten could otherwise keep a changing selection.
    std::vector<std::string> names;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error) break;
        names.push_back(entries->path().filename().string());
    }
    // Byte order, which is code-point order for UTF-8 names.
    std::sort(names.begin(), names.end());
    std::vector<fs::path> repos;
    for (const std::string& name : names) {
        if (!scan_name_qualifies(name)) continue;
        const fs::path path = home / name;
        if (!is_directory_followed(path / ".git") || is_symlink_entry(path)) continue;
        repos.push_back(path);
        if (repos.size() == kCommitReposMax) break;
    }
    return repos;
}

// The `-c` settings override the repository's own configuration, whose core.fsmonitor or hooks
// could otherwise start another program. --no-show-signature likewise keeps log.showSignature from
// adding signature checks to the output.
SpawnOptions git_log_child(const fs::path& repo, unsigned count) {
    SpawnOptions options;
    options.program = std::string(kGitProgram);
    options.search_path = program_search_path();
    options.argv = {std::string(kGitProgram),
                    "-C",
                    repo.string(),
                    "--no-optional-locks",
                    "-c",
                    "core.fsmonitor=false",
                    "-c",
                    "core.hooksPath=/dev/null",
                    "log",
                    "-n",
                    std::to_string(count),
                    "--no-color",
                    "--no-show-signature",
                    "--format=%H%x1f%at%x1f%an%x1f%s"};
    options.environment_overrides.assign(kGitEnvironment.begin(), kGitEnvironment.end());
    options.standard_input = ChildStdio::null();
    options.standard_output = ChildStdio::pipe();
    options.standard_error = ChildStdio::null();
    // A git left behind by a worker that died would read for nobody.
    options.die_with_starter = true;
    return options;
}

// What the pipe holds once every writer has gone, up to `bound` bytes. Read without
// blocking, so a descendant that left the group with the pipe cannot hold the worker; a
// failed read keeps what came before it.
std::string read_ended_output(int fd, std::size_t bound) {
    std::string bytes;
    const int flags = ::fcntl(fd, F_GETFL);
    // With O_NONBLOCK, reading an empty pipe that still has a writer fails with EAGAIN, which ends
    // the loop below instead of waiting. If the flag cannot be set, nothing is read.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return bytes;
    std::array<char, 4096> buffer{};
    while (bytes.size() < bound) {
        const std::size_t want = std::min(buffer.size(), bound - bytes.size());
        const ssize_t got = ::read(fd, buffer.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return bytes;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Only one leading "+" is accepted as a sign: "+17" gives 17, while "-5", a time before 1970, is
// refused. A value past 64 bits is refused too, not wrapped.
std::optional<std::uint64_t> parse_commit_time(std::string_view field) {
    std::string_view digits = trim_unicode_whitespace(field);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// A line that parse_commit_line refuses is dropped silently; the others keep git's order, from
// which describe_project_repository takes the first as the latest.
std::vector<CommitRecord> parse_git_output(std::string_view repo_name, std::string_view text) {
    std::vector<CommitRecord> records;
    for (std::string_view line : text_lines(text))
        if (auto record = parse_commit_line(repo_name, line)) records.push_back(std::move(*record));
    return records;
}

// Leaves out the repository: the explorer nests commits under their project, while
// list_recent_commits adds "repo" itself.
Json commit_json(const CommitRecord& record) {
    return Json{
        {"hash", record.hash}, {"at", record.time}, {"author", record.author}, {"subject", record.subject}};
}

CommandResult answer(WorkAnswer result) {
    if (!result) return plain_rejection(result.error());
    return CommandResult::resolve(std::move(*result));
}

} // namespace

std::optional<fs::path> home_directory() {
    const char* home = std::getenv("HOME");
    // An empty HOME fails the same test, as its first character is the terminating NUL.
    if (home == nullptr || home[0] != '/') return std::nullopt;
    return fs::path(home);
}

std::vector<fs::path> read_commit_repos(const fs::path& home) {
    auto text = read_regular_file_up_to((home / kCommitReposFile).string(), kCommitReposFileBound);
    if (!text || !is_valid_utf8(*text)) return scan_home(home);
    auto list = read_json(*text);
    // A file that was read but holds no JSON array gives no repositories. Only an unreadable list
    // leads to the scan above, so a broken choice is not replaced by guesses.
    if (!list || !list->is_array()) return {};
    return repos_from_list(*list, home);
}

// Waits for git to end, up to limits.run_time, and only then reads what it printed.
tl::expected<std::string, std::string> run_git_log(const fs::path& repo, unsigned count,
                                                   const GitRunLimits& limits) {
    auto child = ChildProcess::spawn(git_log_child(repo, count));
    if (!child) return refuse(kGitNotAvailable);
    // Every way out from here drops `child`, which kills git's whole group and reaps it.
    UniqueFd output = child->take_stdout();
    if (!output) return refuse(kGitNoOutput);
    const auto deadline = Clock::now() + limits.run_time;
    if (!await_exit_until(*child, deadline, limits.exit_poll)) {
        const bool answered = child->peek_exit().has_value();
        child->kill_and_wait();
        return refuse(answered ? kGitTookTooLong : kGitFailed);
    }
    // Git has ended; whatever it left in its group goes before the pipe is read, so the
    // read meets the end of the output rather than a writer.
    child->kill_and_wait();
    std::string bytes = read_ended_output(output.get(), kGitOutputBound);
    // Text cut inside a character by the bound is as unusable as any other broken text.
    if (!is_valid_utf8(bytes)) return std::string();
    return bytes;
}

// The lines are views into `text`, which must outlive them. "a\r\nb\r" gives "a" and "b\r": the
// last carriage return has no line feed after it and stays.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

// Refuses a line with fewer than three separators. For "0123456789\x1f17\x1fAnn\x1fFix" the record
// gets hash "01234567", time 17, author "Ann" and subject "Fix".
std::optional<CommitRecord> parse_commit_line(std::string_view repo_name, std::string_view line) {
    const std::size_t first = line.find(kFieldSeparator);
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = line.find(kFieldSeparator, first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::size_t third = line.find(kFieldSeparator, second + 1);
    if (third == std::string_view::npos) return std::nullopt;

    const std::string_view hash = line.substr(0, first);
    const auto time = parse_commit_time(line.substr(first + 1, second - first - 1));
    if (!time) return std::nullopt;
    // At least 7 digits are required but up to 8 are kept; a hash of exactly 7 stays whole,
    // because substr stops at the end.
    if (hash.size() < kHashMinBytes || !std::all_of(hash.begin(), hash.end(), is_hex_digit))
        return std::nullopt;
    const std::string_view author = line.substr(second + 1, third - second - 1);
    std::string_view subject = line.substr(third + 1);
    subject = subject.substr(0, subject.find(kFieldSeparator));

    return CommitRecord{bounded_trimmed_text(repo_name, kRepoNameChars),
                        std::string(hash.substr(0, kHashChars)), bounded_trimmed_text(author, kAuthorChars),
                        bounded_trimmed_text(subject, kSubjectChars), *time};
}

// The limit counts characters, not bytes, and dropped control characters do not use it up.
// Trimming comes last, so the result can be shorter than the limit: " ab c" with limit 3 keeps "
// ab" and returns "ab".
std::string bounded_trimmed_text(std::string_view text, std::size_t limit) {
    const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
    std::string kept;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (count < limit && pos < valid.size()) {
        const std::size_t start = pos;
        const auto scalar = utf8_decode_at(valid, pos);
        if (!scalar) break;
        if (is_control_scalar(*scalar)) continue;
        kept.append(valid, start, pos - start);
        ++count;
    }
    return std::string(trim_unicode_whitespace(kept));
}

// Only the first line counts. "ref: refs/heads/topic/x" gives "topic/x", slash kept, while a
// detached HEAD, which holds a commit hash, names no branch.
std::optional<std::string> branch_of_head(std::string_view head) {
    if (head.empty() || !is_valid_utf8(head)) return std::nullopt;
    std::string_view line = head.substr(0, head.find('\n'));
    if (head.find('\n') != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_whitespace(line);
    if (!line.starts_with(kBranchRefPrefix)) return std::nullopt;
    const std::string_view rest = line.substr(kBranchRefPrefix.size());
    // size() counts bytes, so a name over 100 bytes is refused, not cut. The call below therefore
    // cannot shorten it to the limit; it only drops control characters and outer white space.
    if (rest.empty() || rest.size() > kBranchChars) return std::nullopt;
    return bounded_trimmed_text(rest, kBranchChars);
}

// Uses path_components because fs::path::filename() is empty after a trailing separator; here
// "/home/ann/x/" still gives "x". A path ending in ".." has no name of its own.
std::string repository_name(const fs::path& repo) {
    const auto parts = path_components(repo.native());
    if (parts.empty() || parts.back() == "..") return {};
    return utf8_lossy(parts.back());
}

std::uint64_t epoch_milliseconds(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    // A negative count would turn into a huge number in the unsigned cast.
    if (since < std::chrono::system_clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Only a failed git run gives no entry. A repository without usable commits still gets one, with
// `latest` 0, which sorts it behind those with later commits; an unreadable HEAD file just leaves
// `branch` empty.
std::optional<ProjectEntry> describe_project_repository(const fs::path& repo, std::uint64_t& failed,
                                                        const GitRunLimits& limits) {
    const std::string name = repository_name(repo);
    auto output = run_git_log(repo, kProjectCommitsPerRepo, limits);
    if (!output) {
        ++failed;
        return std::nullopt;
    }
    ProjectEntry entry;
    entry.commits = parse_git_output(name, *output);
    entry.latest = entry.commits.empty() ? 0 : entry.commits.front().time;
    entry.repo = bounded_trimmed_text(name, kRepoNameChars);
    entry.path = utf8_lossy(repo.native());
    if (auto head = read_regular_file_up_to((repo / kHeadFile).string(), kHeadFileBound))
        entry.branch = branch_of_head(*head);
    return entry;
}

Json project_entry_json(const ProjectEntry& entry) {
    Json commits = Json::array();
    for (const CommitRecord& record : entry.commits)
        commits.push_back(commit_json(record));
    return Json{{"repo", entry.repo},
                {"path", entry.path},
                {"branch", entry.branch ? Json(*entry.branch) : Json(nullptr)},
                {"latest", entry.latest},
                {"commits", std::move(commits)}};
}

// With at most 10 repositories and 4 commits from each, up to 40 records are sorted and the newest
// 12 answered. `repos` counts the repositories tried, including the failed ones.
WorkAnswer list_recent_commits(const GitRunLimits& limits) {
    const auto home = home_directory();
    if (!home) return refuse(kNoHomeDirectory);
    const std::vector<fs::path> repos = read_commit_repos(*home);
    std::uint64_t failed = 0;
    std::vector<CommitRecord> records;
    for (const fs::path& repo : repos) {
        auto output = run_git_log(repo, kRecentCommitsPerRepo, limits);
        if (!output) {
            ++failed;
            continue;
        }
        auto found = parse_git_output(repository_name(repo), *output);
        records.insert(records.end(), std::make_move_iterator(found.begin()),
                       std::make_move_iterator(found.end()));
    }
    // Stable, so commits with equal times keep the repository order, and git's order within one
    // repository.
    std::stable_sort(records.begin(), records.end(),
                     [](const CommitRecord& a, const CommitRecord& b) { return a.time > b.time; });
    if (records.size() > kRecentCommitsAnswered) records.resize(kRecentCommitsAnswered);

    Json commits = Json::array();
    for (const CommitRecord& record : records) {
        Json commit = commit_json(record);
        commit["repo"] = record.repo;
        commits.push_back(std::move(commit));
    }
    return Json{{"schema", kCommitsSchema},
                {"at", epoch_milliseconds(std::chrono::system_clock::now())},
                {"repos", static_cast<std::uint64_t>(repos.size())},
                {"failed", failed},
                {"commits", std::move(commits)}};
}

// One git runs after another, so ten repositories that reach the default limit take about 25
// seconds. Failed ones are absent from `projects` and show only in `failed`.
WorkAnswer list_projects(const GitRunLimits& limits) {
    const auto home = home_directory();
    if (!home) return refuse(kNoHomeDirectory);
    std::uint64_t failed = 0;
    std::vector<ProjectEntry> entries;
    for (const fs::path& repo : read_commit_repos(*home))
        if (auto entry = describe_project_repository(repo, failed, limits))
            entries.push_back(std::move(*entry));
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ProjectEntry& a, const ProjectEntry& b) { return a.latest > b.latest; });

    Json projects = Json::array();
    for (const ProjectEntry& entry : entries)
        projects.push_back(project_entry_json(entry));
    return Json{{"schema", kProjectExplorerSchema},
                {"at", epoch_milliseconds(std::chrono::system_clock::now())},
                {"failed", failed},
                {"projects", std::move(projects)}};
}

namespace worktools_commands {
namespace {

GitRunLimits git_run_limits(const CommandCall& call) {
    if (const auto* managed = call.app().state().try_get<GitRunLimits>()) return *managed;
    return {};
}

} // namespace

// The window check comes first, so a refused call starts no work. The limits are read here and
// captured by value, so the worker does not need `call`.
CommandResult selka_recent_commits(const CommandCall& call) {
    if (!call.from_main_window()) return plain_rejection(kCommitsWindowRefusal);
    return run_blocking([limits = git_run_limits(call)] { return answer(list_recent_commits(limits)); });
}

CommandResult selka_project_explorer(const CommandCall& call) {
    if (!call.from_main_window()) return plain_rejection(kExplorerWindowRefusal);
    return run_blocking([limits = git_run_limits(call)] { return answer(list_projects(limits)); });
}

} // namespace worktools_commands

} // namespace selka
