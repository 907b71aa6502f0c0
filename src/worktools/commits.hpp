#pragma once

// The recent commits across the owner's chosen git repositories and the project
// explorer's one entry per repository. Both read a short list of repositories under
// HOME and run git once per repository, one after another, each under a deadline; they
// never read a diff or a file of the repositories (only ".git/HEAD" for the branch) and
// write nothing anywhere.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "command/command.hpp"
#include "platform/json.hpp"

namespace selka {

using namespace std::chrono_literals;

inline constexpr std::string_view kCommitsSchema = "ormin.selka.commits.v1";
inline constexpr std::string_view kProjectExplorerSchema = "ormin.selka.project_explorer.v1";

// The owner's list of repositories, under HOME.
inline constexpr std::string_view kCommitReposFile = ".config/ormin-selka/commit-repos.json";
// The list is a few paths; a file larger than this is not read (the fallback scan
// serves instead), so no file at that name can make a call hold it whole in memory.
inline constexpr std::size_t kCommitReposFileBound = 1'048'576;

inline constexpr std::size_t kCommitReposMax = 10;
inline constexpr unsigned kRecentCommitsPerRepo = 4;
inline constexpr unsigned kProjectCommitsPerRepo = 8;
inline constexpr std::size_t kRecentCommitsAnswered = 12;
inline constexpr std::size_t kGitOutputBound = 32'768;

inline constexpr std::size_t kRepoNameChars = 48;
inline constexpr std::size_t kAuthorChars = 40;
inline constexpr std::size_t kSubjectChars = 140;
inline constexpr std::size_t kBranchChars = 100;
inline constexpr std::size_t kHashMinBytes = 7;
inline constexpr std::size_t kHashChars = 8;

// The sentences the two commands answer with.
inline constexpr std::string_view kCommitsWindowRefusal =
    "Commits are available only in the main Selka window.";
inline constexpr std::string_view kExplorerWindowRefusal =
    "The project explorer is available only in the main Selka window.";
inline constexpr std::string_view kNoHomeDirectory = "No home directory.";
inline constexpr std::string_view kCommitListingFailed = "Commit listing failed.";
inline constexpr std::string_view kProjectListingFailed = "Project listing failed.";

// Why one git run gave nothing; counted, never shown.
inline constexpr std::string_view kGitNotAvailable = "git is not available";
inline constexpr std::string_view kGitNoOutput = "git gave no output";
inline constexpr std::string_view kGitFailed = "git failed";
inline constexpr std::string_view kGitTookTooLong = "git took too long";

// How long one git run may take (it counts as too long only past this) and how often
// its end is looked for; tests shorten them. The two commands run with these defaults
// unless the application state manages other limits (only tests do, so that a git that
// never ends does not cost every run its full time).
struct GitRunLimits {
    static constexpr std::string_view kManagedName = "ormin_selka::GitRunLimits";
    std::chrono::milliseconds run_time = 2500ms;
    std::chrono::milliseconds exit_poll = 15ms;
};

// One commit as git printed it, its texts bounded.
struct CommitRecord {
    std::string repo;
    std::string hash;
    std::string author;
    std::string subject;
    std::uint64_t time = 0; // author time, seconds since 1970
    bool operator==(const CommitRecord&) const = default;
};

// One repository of the project explorer.
struct ProjectEntry {
    std::string repo;
    std::string path;
    std::optional<std::string> branch;
    std::uint64_t latest = 0;
    std::vector<CommitRecord> commits;
};

using WorkAnswer = tl::expected<Json, std::string>;

// The two workers: HOME read now, the repositories read one after another.
WorkAnswer list_recent_commits(const GitRunLimits& limits = {});
WorkAnswer list_projects(const GitRunLimits& limits = {});

// HOME when it is set and absolute, as read (never made canonical).
std::optional<std::filesystem::path> home_directory();

// At most 10 repository paths without duplicates: the list file's canonical paths under
// `home`, or, when that file cannot be read as UTF-8, the fallback scan of `home`.
// Never fails: every problem gives a shorter or empty list.
std::vector<std::filesystem::path> read_commit_repos(const std::filesystem::path& home);

// What `git log` printed for the repository (its first 32,768 bytes, empty when they
// are not UTF-8), or why the run failed.
tl::expected<std::string, std::string> run_git_log(const std::filesystem::path& repo, unsigned count,
                                                   const GitRunLimits& limits = {});

// One line of git's output ("%H\x1f%at\x1f%an\x1f%s"), or nothing when it is refused.
std::optional<CommitRecord> parse_commit_line(std::string_view repo_name, std::string_view line);

// The text without control characters, cut to `limit` characters, then trimmed of
// Unicode white space.
std::string bounded_trimmed_text(std::string_view text, std::size_t limit);

// The explorer's entry for one repository, or nothing (and `failed` raised by one) when
// its git run failed.
std::optional<ProjectEntry> describe_project_repository(const std::filesystem::path& repo,
                                                        std::uint64_t& failed,
                                                        const GitRunLimits& limits = {});

// The branch a ".git/HEAD" file's bytes name, or nothing.
std::optional<std::string> branch_of_head(std::string_view head);

// The last component of a path as text (broken UTF-8 replaced), empty when it has none.
std::string repository_name(const std::filesystem::path& repo);

// Text cut into lines: each ends at a line feed, a carriage return right before it is
// dropped, and a final line feed opens no further line.
std::vector<std::string_view> text_lines(std::string_view text);

// Milliseconds since 1970 (whole, the remainder dropped); 0 before 1970.
std::uint64_t epoch_milliseconds(std::chrono::system_clock::time_point now);

Json project_entry_json(const ProjectEntry& entry);

namespace worktools_commands {
CommandResult selka_recent_commits(const CommandCall& call);
CommandResult selka_project_explorer(const CommandCall& call);
} // namespace worktools_commands

} // namespace selka
