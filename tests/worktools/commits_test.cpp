// The recent commits and the project explorer: the line, text and HEAD rules as tables;
// the repository list from the list file and from the scan of a throwaway home; the
// real git over fixture repositories through the real dispatcher; and stand-in gits
// first on PATH for the runs that fail.
#include "worktools/commits.hpp"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "shell/command_table.hpp"
#include "shell/dispatch_fixture.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "worktools_fixtures.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::parse_json;

constexpr char kUs = '\x1f';

// The separator goes between parts and never after the last, so three parts give two separators.
// An empty last part still leaves its separator in front, which is how the tables below write an
// empty subject.
std::string fields(std::vector<std::string> parts) {
    std::string line;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) line += kUs;
        line += parts[i];
    }
    return line;
}

// The command runs with an empty argument object; label is the window it claims to come from, and
// the tests of the window rule pass another one.
test::Answer call(std::string_view command, std::string_view label = "main") {
    return test::dispatch_call(dispatch_invoke, std::string(command), std::string(label), Json::object());
}

// A refusal is answered as a bare JSON string, so the expected text needs the quotes and escapes
// that dump adds.
std::string rejection(std::string_view sentence) {
    return Json(std::string(sentence)).dump();
}

TEST(CommitLine, FieldsAreReadByTheRules) {
    const std::string full = "0123456789abcdef0123456789abcdef01234567";
    struct Case {
        const char* name;
        std::string line;
        std::optional<CommitRecord> expected;
    };
    // A hash needs at least seven hex digits and keeps its first eight, in the case it came in:
    // the 40-digit one becomes 01234567. The time may carry a plus sign and spaces around it but
    // must fit 64 unsigned bits, so 2^64 - 1 is read and 2^64 spoils the line. Four fields are
    // required, though the subject may be empty; it loses its tab and leading spaces and is cut at
    // 140 characters.
    const Case cases[] = {
        {"four fields, seven-digit hash", fields({"abcdef0", "42", "Ada", "First"}),
         CommitRecord{"repo", "abcdef0", "Ada", "First", 42}},
        {"a full hash keeps eight", fields({full, "1700000000", "Ada", "Subject"}),
         CommitRecord{"repo", "01234567", "Ada", "Subject", 1'700'000'000}},
        {"upper-case hex", fields({"ABCDEF01", "1", "a", "s"}),
         CommitRecord{"repo", "ABCDEF01", "a", "s", 1}},
        {"six hex digits", fields({"abcdef", "42", "Ada", "First"}), std::nullopt},
        {"a non-hex hash", fields({"abcdefg", "42", "Ada", "First"}), std::nullopt},
        {"trailing space in the hash", fields({"abcdef0 ", "42", "Ada", "First"}), std::nullopt},
        {"time -5", fields({"abcdef0", "-5", "Ada", "First"}), std::nullopt},
        {"a lone +", fields({"abcdef0", "+", "Ada", "First"}), std::nullopt},
        {"+7", fields({"abcdef0", "+7", "Ada", "First"}), CommitRecord{"repo", "abcdef0", "Ada", "First", 7}},
        {"an empty time", fields({"abcdef0", "", "Ada", "First"}), std::nullopt},
        {"spaces around the time", fields({"abcdef0", "  42 ", "Ada", "First"}),
         CommitRecord{"repo", "abcdef0", "Ada", "First", 42}},
        {"2^64 - 1", fields({"abcdef0", "18446744073709551615", "a", "s"}),
         CommitRecord{"repo", "abcdef0", "a", "s", 18'446'744'073'709'551'615ULL}},
        {"2^64", fields({"abcdef0", "18446744073709551616", "a", "s"}), std::nullopt},
        {"two separators", fields({"abcdef0", "42", "Ada"}), std::nullopt},
        {"three separators, empty subject", fields({"abcdef0", "42", "Ada", ""}),
         CommitRecord{"repo", "abcdef0", "Ada", "", 42}},
        {"a fifth field is ignored", fields({"abcdef0", "42", "Ada", "Subject", "rest"}),
         CommitRecord{"repo", "abcdef0", "Ada", "Subject", 42}},
        {"subject with a tab and leading spaces", fields({"abcdef0", "42", "Ada", "  \tfix it"}),
         CommitRecord{"repo", "abcdef0", "Ada", "fix it", 42}},
        {"subject of 200 characters", fields({"abcdef0", "42", "Ada", std::string(200, 's')}),
         CommitRecord{"repo", "abcdef0", "Ada", std::string(140, 's'), 42}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_commit_line("repo", c.line), c.expected) << c.name;
    }
}

TEST(BoundedText, ControlsDropLimitsCountCharactersAndWhiteSpaceTrims) {
    struct Case {
        const char* name;
        // Some inputs below are split into adjacent literals because a hex escape takes every hex
        // digit that follows: "\x85b" in one piece would be read as a single, longer escape.
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    // The order of the steps shows in the first rows: controls are dropped, then the text is cut,
    // then it is trimmed. 48 spaces fill the limit of 48, so the word is cut off and trimming
    // leaves nothing; with 47 spaces one letter fits and "w" remains. Trimming first would give
    // "word" both times. Ten controls before "abc" use up none of the limit of 2.
    const Case cases[] = {
        {"48 spaces and a word at 48", std::string(48, ' ') + "word", 48, ""},
        {"47 spaces and a word at 48", std::string(47, ' ') + "word", 48, "w"},
        {"a tab is dropped", "a\tb", 40, "ab"},
        {"C1 and DEL dropped",
         "a\xC2\x85"
         "b\x7f"
         "c",
         40, "abc"},
        {"controls do not count", std::string(10, '\x01') + "abc", 2, "ab"},
        {"multibyte counted as characters", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
        {"combining marks are characters",
         "e\xCC\x81"
         "e\xCC\x81",
         3,
         "e\xCC\x81"
         "e"},
        {"no-break space trimmed",
         "\xC2\xA0"
         "x\xE3\x80\x80",
         40, "x"},
        {"zero width space kept",
         "\xE2\x80\x8B"
         "x",
         40,
         "\xE2\x80\x8B"
         "x"},
        {"empty", "", 5, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bounded_trimmed_text(c.text, c.limit), c.expected) << c.name;
    }
}

TEST(ProjectHead, TheBranchComesFromTheFirstLine) {
    const std::string name100(100, 'b');
    struct Case {
        const char* name;
        std::string head;
        std::optional<std::string> expected;
    };
    // A name of 100 bytes is the longest taken; one byte more gives no branch at all instead of a
    // shortened name. Only refs/heads/ counts, so a bare hash or a remote ref has no branch, and
    // an empty name or bytes that are not UTF-8 give none either.
    const Case cases[] = {
        {"a branch", "ref: refs/heads/main\n", "main"},
        {"detached", "0123456789abcdef0123456789abcdef01234567\n", std::nullopt},
        {"100 bytes after the prefix", "ref: refs/heads/" + name100 + "\n", name100},
        {"101 bytes after the prefix", "ref: refs/heads/" + name100 + "b\n", std::nullopt},
        {"CRLF", "ref: refs/heads/dev\r\n", "dev"},
        {"spaces around", "   ref: refs/heads/dev  \n", "dev"},
        {"only the first line counts", "ref: refs/heads/one\nref: refs/heads/two\n", "one"},
        {"a remote ref", "ref: refs/remotes/origin/main\n", std::nullopt},
        {"nothing after the prefix", "ref: refs/heads/\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"not UTF-8", "ref: refs/heads/\xFF\n", std::nullopt},
        {"no final line feed", "ref: refs/heads/topic", "topic"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(branch_of_head(c.head), c.expected) << c.name;
    }
}

TEST(CommitOutput, LinesAndTimes) {
    struct LineCase {
        const char* name;
        std::string text;
        std::vector<std::string_view> expected;
    };
    // A line feed ends a line and does not open the next, so "a\nb\n" has two lines, while a lone
    // "\n" is one empty line. A carriage return is removed only directly before a line feed.
    const LineCase cases[] = {
        {"empty", "", {}},
        {"final line feed opens nothing", "a\nb\n", {"a", "b"}},
        {"no final line feed", "a\nb", {"a", "b"}},
        {"CRLF", "a\r\nb\r\n", {"a", "b"}},
        {"a lone CR stays", "a\rb", {"a\rb"}},
        {"an empty line", "\n", {""}},
    };
    for (const LineCase& c : cases) {
        EXPECT_EQ(text_lines(c.text), c.expected) << c.name;
    }

    using std::chrono::system_clock;
    struct TimeCase {
        const char* name;
        system_clock::time_point at;
        std::uint64_t expected;
    };
    // The result is unsigned, so five seconds before 1970 must be held at 0; converted as it is,
    // -5000 would wrap to a huge number. In the last row the 999 microseconds left over are
    // dropped, not rounded up.
    const TimeCase times[] = {
        {"the epoch", system_clock::time_point{}, 0},
        {"before 1970", system_clock::time_point{} - std::chrono::seconds(5), 0},
        {"remainder dropped", system_clock::time_point{} + std::chrono::microseconds(1'700'000'123'999),
         1'700'000'123},
    };
    for (const TimeCase& c : times) {
        EXPECT_EQ(epoch_milliseconds(c.at), c.expected) << c.name;
    }
}

// A throwaway home (HOME set to its canonical path) where entries are planted.
struct Home {
    test::TempDir dir{"selka-commits-home"};
    // Built from dir, so dir must stay declared before it. The path is made canonical because the
    // list rule compares canonical repositories with the home it is given; a temporary folder
    // reached through a link would otherwise make every listed repository look foreign.
    fs::path home = fs::canonical(dir.path()) / "home";
    test::ScopedEnv env;

    Home() {
        fs::create_directories(home);
        env.set("HOME", home.string());
    }

    // A directory that passes for a repository: it has a ".git" directory.
    fs::path repo(const std::string& name) const {
        // The ".git" folder is empty, which is enough for the rules that choose repositories but
        // not for running the real git; tests that need commits use the fixture functions instead.
        fs::create_directories(home / name / ".git");
        return home / name;
    }

    void list(std::string_view text) const { test::write_text(home / kCommitReposFile, text); }
};

std::vector<std::string> names_of(const std::vector<fs::path>& repos) {
    std::vector<std::string> names;
    for (const fs::path& repo : repos)
        names.push_back(repo.filename().string());
    return names;
}

TEST(CommitRepos, TheFallbackScanTakesTheOwnersRepositoriesInNameOrder) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        std::function<void(const Home&)> plant;
        Names expected;
    };
    // Numbers below ten get a leading zero so that name order and number order agree: selka-02
    // sorts before selka-10.
    auto numbered = [](int count) {
        Names names;
        for (int i = 0; i < count; ++i)
            names.push_back((i < 10 ? "selka-0" : "selka-") + std::to_string(i));
        return names;
    };
    // Names are expected in byte order, which puts the capital O of Ormin-tools before the small
    // s. The prefix matches whatever its case, and a name containing tmp or backup is passed over
    // even when its prefix fits.
    const Case cases[] = {
        {"names, skip words and upper case first",
         [](const Home& h) {
             for (const char* name :
                  {"selka-app", "Ormin-tools", "selka-tmp", "selkabackup", "notes", "selka"})
                 h.repo(name);
         },
         {"Ormin-tools", "selka", "selka-app"}},
        {"a link and a linked work tree (its .git a file) are not taken",
         [](const Home& h) {
             // The link points at a folder that does have a ".git" directory, so it is left out
             // for being a link and not for what it leads to.
             fs::create_directory_symlink(h.repo("elsewhere"), h.home / "selka-link");
             test::repo_with_commits(h.home / "origin", 1, 100);
             // In a linked work tree git writes ".git" as a file. Adding one needs an existing
             // commit, so this case builds a real repository first.
             test::run_git(h.home / "origin",
                           {"worktree", "add", "-q", (h.home / "selka-worktree").string()});
             h.repo("selka-real");
         },
         {"selka-real"}},
        {"twelve qualify, ten are taken",
         [&numbered](const Home& h) {
             // Folders are listed in no fixed order, so getting exactly selka-00 to selka-09 shows
             // that names are sorted before the list is cut to ten.
             for (const std::string& name : numbered(12))
                 h.repo(name);
         },
         numbered(10)},
        {"full lower case: the Kelvin sign is a k, a dotted capital I is no i",
         [](const Home& h) {
             h.repo("SEL\xE2\x84\xAA"
                    "A-kelvin");
             h.repo("selka-\xC4\xB0NSPECT");
             h.repo("selka-INSPECT");
             h.repo("\xC4\xB0ORMIN");
         },
         {"SEL\xE2\x84\xAA"
          "A-kelvin",
          "selka-\xC4\xB0NSPECT"}},
        {"no .git, or a file as .git",
         [](const Home& h) {
             fs::create_directories(h.home / "selka-plain");
             test::write_text(h.home / "selka-file", "x");
         },
         {}},
        {"a list file that is not UTF-8 gives the scan",
         [](const Home& h) {
             // The byte 0xFF cannot occur in UTF-8, so the list file does not count as text and
             // the scan takes over. A file that is text but not valid JSON is treated differently:
             // it yields no repositories and no scan.
             h.repo("selka");
             h.list("[\"\xFF\"]");
         },
         {"selka"}},
    };
    for (const Case& c : cases) {
        // Each case gets a home of its own, so nothing planted by one row can be found by the
        // next.
        Home h;
        c.plant(h);
        EXPECT_EQ(names_of(read_commit_repos(h.home)), c.expected) << c.name;
    }

    Home missing;
    EXPECT_TRUE(read_commit_repos(missing.home / "absent").empty()) << "a home that cannot be listed";
}

TEST(CommitRepos, TheListFileNamesCanonicalRepositoriesUnderHome) {
    using Paths = std::vector<std::string>;
    struct Case {
        const char* name;
        std::function<Json(const Home&)> plant; // the list to write; null writes `raw`
        std::string raw;
        std::function<Paths(const Home&)> expected;
        // The home handed to the reader, which is the planted one unless a case spells it
        // differently; the last two cases do.
        std::function<fs::path(const Home&)> home = [](const Home& h) { return h.home; };
    };
    auto none = [](const Home&) { return Paths{}; };
    // Once the list file can be read as text it decides alone. Broken JSON, an object or a string
    // therefore gives an empty result and not an error.
    const Case cases[] = {
        {"[]", nullptr, "[]", none},
        {"{}", nullptr, "{}", none},
        {"not JSON: no scan follows", nullptr, "[\"selka\"", none},
        {"a string, not an array", nullptr, "\"x\"", none},
        {"twelve cut to ten",
         [](const Home& h) {
             // The first ten entries are kept in the order of the list. Sorted by name, r10 and
             // r11 would come before r2 and push r8 and r9 out, so the expected paths also show
             // that no sorting takes place.
             Json list = Json::array();
             for (int i = 0; i < 12; ++i)
                 list.push_back(h.repo("r" + std::to_string(i)).string());
             return list;
         },
         "",
         [](const Home& h) {
             Paths paths;
             for (int i = 0; i < 10; ++i)
                 paths.push_back((h.home / ("r" + std::to_string(i))).string());
             return paths;
         }},
        {"one repository twice, once through a link",
         [](const Home& h) {
             // The link, the plain path and the one ending in "/." all resolve to the same
             // canonical path, which is kept once and under its real name.
             fs::path repo = h.repo("work");
             fs::create_directory_symlink(repo, h.home / "alias");
             return Json::array({(h.home / "alias").string(), repo.string(), (h.home / "work/.").string()});
         },
         "", [](const Home& h) { return Paths{(h.home / "work").string()}; }},
        {"outside HOME, missing, without .git, not a string",
         [](const Home& h) {
             // This folder has a ".git" directory, so only its place beside the home keeps it out.
             // The number and the null are passed over one by one: the good entry after them is
             // still read.
             fs::create_directories(h.dir.path() / "outside" / ".git");
             fs::create_directories(h.home / "plain");
             return Json::array({(h.dir.path() / "outside").string(), (h.home / "absent").string(),
                                 (h.home / "plain").string(), 7, nullptr, h.repo("kept").string()});
         },
         "", [](const Home& h) { return Paths{(h.home / "kept").string()}; }},
        {"a HOME reached through a link is not the canonical one",
         [](const Home& h) {
             // The repository resolves to a path below the real home, while the home passed in is
             // spelled through the link. That home is not resolved first, so nothing lies below
             // it.
             fs::create_directory_symlink(h.home, h.dir.path() / "home-link");
             return Json::array({h.repo("kept").string()});
         },
         "", none, [](const Home& h) { return h.dir.path() / "home-link"; }},
        {"HOME with a trailing separator",
         [](const Home& h) { return Json::array({h.repo("kept").string()}); }, "",
         [](const Home& h) { return Paths{(h.home / "kept").string()}; },
         [](const Home& h) { return fs::path(h.home.string() + "/"); }},
    };
    for (const Case& c : cases) {
        Home h;
        h.repo("selka"); // what a scan would find: it must never show up here
        // A case built with nullptr holds an empty function, which tests false here, so its raw
        // text is written as it stands, even when it is not JSON.
        h.list(c.plant ? c.plant(h).dump() : c.raw);
        Paths got;
        for (const fs::path& repo : read_commit_repos(c.home(h)))
            got.push_back(repo.string());
        EXPECT_EQ(got, c.expected(h)) << c.name;
    }
}

// Five repositories of four commits at the same four times, named in a list file.
struct FiveRepos : Home {
    FiveRepos() {
        Json list = Json::array();
        for (int r = 0; r < 5; ++r) {
            const fs::path repo = home / ("r" + std::to_string(r));
            test::init_repo(repo);
            // Times run from 100 to 400 in every repository, so each time occurs five times and
            // only the tie rule can order those commits.
            for (int i = 1; i <= 4; ++i)
                test::commit(repo, "A" + std::to_string(r), "c" + std::to_string(i),
                             static_cast<std::uint64_t>(100 * i));
            list.push_back(repo.string());
        }
        // The local variable hides the member function of the same name, so the call has to go
        // through this.
        this->list(list.dump());
    }
};

TEST(RecentCommits, TheTwelveNewestInListOrderAtEqualTimes) {
    FiveRepos world;
    test::Answer answer = call("selka_recent_commits");
    ASSERT_TRUE(answer.resolved) << answer.json;
    Json value = parse_json(answer.json);
    EXPECT_EQ(value["schema"], Json("ormin.selka.commits.v1"));
    EXPECT_EQ(value["repos"], Json(5));
    EXPECT_EQ(value["failed"], Json(0));
    EXPECT_GT(value["at"].get<std::uint64_t>(), 0U);
    std::vector<std::string> order;
    // Repository and time are joined into one string, so a single comparison checks the choice of
    // commits and their order.
    for (const Json& commit : value["commits"]) {
        order.push_back(commit["repo"].get<std::string>() + "@" +
                        std::to_string(commit["at"].get<std::uint64_t>()));
        // Git prints full hashes of 40 digits here, so eight shows the shortening. The count of
        // members pins the shape of a commit: repo, hash, author, subject and at, and nothing
        // more.
        EXPECT_EQ(commit["hash"].get<std::string>().size(), 8U);
        EXPECT_EQ(commit.size(), 5U) << commit.dump();
    }
    // Twelve of the twenty commits fit: five at 400, five at 300 and the first two at 200. Equal
    // times keep the order of the list file, which is why r0 and r1 win the last places.
    EXPECT_EQ(order, (std::vector<std::string>{"r0@400", "r1@400", "r2@400", "r3@400", "r4@400", "r0@300",
                                               "r1@300", "r2@300", "r3@300", "r4@300", "r0@200", "r1@200"}));
    EXPECT_EQ(value["commits"][0]["author"], Json("A0"));
    EXPECT_EQ(value["commits"][0]["subject"], Json("c4"));
}

TEST(ProjectExplorer, EntriesKeepGitsOrderAndSortByTheirFirstCommit) {
    Home world;
    const fs::path older = world.home / "older";
    test::init_repo(older);
    // Author times out of order: git prints the last commit first, whatever its time.
    test::commit(older, "Zo\xC3\xAB\x01 \xE2\x84\xA6\x7f x", "first", 500);
    test::commit(older, "B", "second", 100);
    test::commit(older, "C", std::string(200, 's'), 300);
    const fs::path newer = world.home / "newer";
    test::repo_with_commits(newer, 1, 400);
    const fs::path empty = world.home / "empty";
    test::init_repo(empty);
    // The list order is empty, older, newer, and the answer must turn it round by latest time:
    // 400, 300, then 0 for the repository without commits.
    world.list(Json::array({empty.string(), older.string(), newer.string()}).dump());

    test::Answer answer = call("selka_project_explorer");
    ASSERT_TRUE(answer.resolved) << answer.json;
    Json value = parse_json(answer.json);
    EXPECT_EQ(value["schema"], Json("ormin.selka.project_explorer.v1"));
    // In the repository without commits git log ends with an error and prints nothing. That is
    // still a finished run with no lines, so the project is listed with an empty array and not
    // counted as failed.
    EXPECT_EQ(value["failed"], Json(0));
    EXPECT_FALSE(value.contains("repos"));
    ASSERT_EQ(value["projects"].size(), 3U) << answer.json;
    const Json& first = value["projects"][0];
    EXPECT_EQ(first["repo"], Json("newer"));
    EXPECT_EQ(first["latest"], Json(400));
    const Json& second = value["projects"][1];
    EXPECT_EQ(second["repo"], Json("older"));
    EXPECT_EQ(second["path"], Json(older.string()));
    EXPECT_EQ(second["branch"], Json("main"));
    // The time comes from the first commit git prints, which was made last at 300. Taking the
    // largest time would give 500 and put this project ahead of the newer one.
    EXPECT_EQ(second["latest"], Json(300));
    ASSERT_EQ(second["commits"].size(), 3U);
    EXPECT_EQ(second["commits"][0]["subject"], Json(std::string(140, 's')));
    EXPECT_EQ(second["commits"][1]["at"], Json(100));
    // The control bytes 0x01 and 0x7F in the author are gone, while the letters of two and three
    // bytes and the single spaces remain.
    EXPECT_EQ(second["commits"][2]["author"], Json("Zo\xC3\xAB \xE2\x84\xA6 x"));
    // The repository is named once on the project, so its commits leave out the field that the
    // recent commits carry.
    EXPECT_FALSE(second["commits"][0].contains("repo"));
    const Json& last = value["projects"][2];
    EXPECT_EQ(last["repo"], Json("empty"));
    EXPECT_EQ(last["latest"], Json(0));
    EXPECT_EQ(last["commits"], Json::array());
    EXPECT_EQ(last["branch"], Json("main"));
}

TEST(WorkTools, BothCommandsNeedAnAbsoluteHomeAndTheMainWindow) {
    struct Case {
        const char* name;
        const char* command;
        const char* label;
        std::optional<std::string> home; // none: unset
        std::string answer;
    };
    // An empty or relative HOME is refused like a missing one. The window label has to match
    // exactly, so neither "mainx" nor "Main" passes; those rows use "/" as an absolute home, which
    // leaves the window as the only reason for the refusal.
    const Case cases[] = {
        {"commits, HOME unset", "selka_recent_commits", "main", std::nullopt, rejection(kNoHomeDirectory)},
        {"commits, HOME relative", "selka_recent_commits", "main", "home/owner", rejection(kNoHomeDirectory)},
        {"commits, HOME empty", "selka_recent_commits", "main", "", rejection(kNoHomeDirectory)},
        {"explorer, HOME unset", "selka_project_explorer", "main", std::nullopt, rejection(kNoHomeDirectory)},
        {"explorer, HOME relative", "selka_project_explorer", "main", "./h", rejection(kNoHomeDirectory)},
        {"commits from another window", "selka_recent_commits", "mainx", "/",
         rejection(kCommitsWindowRefusal)},
        {"explorer from another window", "selka_project_explorer", "Main", "/",
         rejection(kExplorerWindowRefusal)},
    };
    for (const Case& c : cases) {
        test::ScopedEnv env;
        if (c.home)
            env.set("HOME", *c.home);
        else
            env.unset("HOME");
        test::Answer answer = call(c.command, c.label);
        EXPECT_FALSE(answer.resolved) << c.name;
        EXPECT_EQ(answer.json, c.answer) << c.name;
    }
}

TEST(WorkTools, AnEmptyListAnswersNothingRead) {
    Home world;
    world.list("[]");
    test::Answer commits = call("selka_recent_commits");
    Json value = parse_json(commits.json);
    EXPECT_EQ(value["repos"], Json(0)) << commits.json;
    EXPECT_EQ(value["failed"], Json(0));
    // The member has to be there as an empty array; a missing one or a null would not be equal to
    // it.
    EXPECT_EQ(value["commits"], Json::array());
    test::Answer projects = call("selka_project_explorer");
    EXPECT_EQ(parse_json(projects.json)["projects"], Json::array()) << projects.json;
}

// Three repositories named in the list, and a PATH whose first entry is `bin`.
struct FailingGit : Home {
    fs::path bin = dir.path() / "bin";
    FailingGit() {
        fs::create_directories(bin);
        Json list = Json::array();
        for (const char* name : {"a", "b", "c"}) {
            // Making commits runs the real git, so the repositories have to be finished before
            // PATH is changed below.
            test::repo_with_commits(home / name, 1, 100);
            list.push_back((home / name).string());
        }
        this->list(list.dump());
        // From here on a git is found only if a test writes one into bin, which is how a single
        // case can have no git at all.
        env.set("PATH", bin.string());
    }
};

TEST(GitRuns, EveryFailedRunCountsAndLeavesNoProcess) {
    // Each of the six runs of a git that never ends waits out the run time, so the
    // commands get a short one through the application state. It doubles only when a
    // run ended before its git had started (a loaded machine), so that every run tried
    // met a git of its own; the last is longer than the commands' own.
    constexpr auto kFirstRunTime = 250ms;
    constexpr auto kLastRunTime = 4000ms;
    static_assert(kLastRunTime > GitRunLimits{}.run_time);
    struct Case {
        const char* name;
        const char* stand_in; // none: no git on PATH at all
        bool starts;
    };
    const Case cases[] = {
        {"no git on PATH", nullptr, false},
        {"git that never ends", "exec sleep 600", true},
    };
    for (const Case& c : cases) {
        const std::size_t expected_starts = c.starts ? 6U : 0U;
        bool every_run_started = false;
        // Doubling from 250 ms gives at most five attempts: 250, 500, 1000, 2000 and 4000 ms.
        for (auto run_time = kFirstRunTime; run_time <= kLastRunTime; run_time *= 2) {
            SCOPED_TRACE(run_time.count());
            // A new world for every attempt starts the count of runs at zero again, and its folder
            // holds no starts left over from a shorter attempt.
            FailingGit world;
            if (c.stand_in) test::write_stand_in(world.bin, "git", c.stand_in);
            const shell::AppHandle app = shell::AppHandle::detached();
            // The commands take their limits from the application state. Only the run time is
            // replaced; the polling interval stays at its default.
            app.state().manage(GitRunLimits{run_time, GitRunLimits{}.exit_poll});
            const auto call_with_limits = [&app](std::string_view command) {
                return test::dispatch_call(dispatch_invoke, std::string(command), "main", Json::object(),
                                           app);
            };
            Json commits = parse_json(call_with_limits("selka_recent_commits").json);
            EXPECT_EQ(commits["repos"], Json(3)) << c.name;
            // A repository whose run failed still counts among those read, and it is counted as
            // failed. The project list leaves it out, unlike a repository that merely has no
            // commits.
            EXPECT_EQ(commits["failed"], Json(3)) << c.name;
            EXPECT_EQ(commits["commits"], Json::array()) << c.name;
            Json projects = parse_json(call_with_limits("selka_project_explorer").json);
            EXPECT_EQ(projects["failed"], Json(3)) << c.name;
            EXPECT_EQ(projects["projects"], Json::array()) << c.name;
            const auto starts = test::stand_in_starts(world.bin, "git");
            for (pid_t group : starts)
                EXPECT_TRUE(test::poll_until([group] { return test::group_gone(group); }))
                    << c.name << ": " << group;
            every_run_started = starts.size() == expected_starts;
            // Fewer starts than runs only when a deadline came before its git started.
            if (every_run_started || starts.size() > expected_starts) break;
        }
        // This fails both when the longest run time was still too short for six starts and when
        // there were more starts than runs, since the loop stops in that case with the flag false.
        EXPECT_TRUE(every_run_started) << c.name;
    }
}

TEST(GitRuns, OutputIsTakenOnlyAfterGitEnds) {
    // A git that ends gets all the time a loaded machine may need; only the one that
    // cannot end meets the deadline.
    const GitRunLimits patient{30s, 15ms};
    struct Case {
        const char* name;
        std::string body;
        tl::expected<std::string, std::string> expected;
    };
    const std::string line = fields({"abcdef0", "42", "Ada", "Subject"}) + "\n";
    // The exit status does not matter, only that git ended: exit 3 still gives its line. Output is
    // cut at 32768 bytes before it is checked as UTF-8, so 32767 letters and a two-byte character
    // lose the last byte, and the whole text then reads as empty. 40000 bytes are over the bound
    // but fit in a default Linux pipe, so that git can finish. In the last row a background sleep
    // keeps the pipe open, so waiting for its end would hang long after git is gone.
    const Case cases[] = {
        {"printed, then ended with an error", "printf '" + line + "'; exit 3", line},
        {"not UTF-8 reads as empty", "printf 'abc\\377\\n'", std::string()},
        {"a character cut by the bound", "head -c 32767 /dev/zero | tr '\\0' a; printf '\\303\\251'",
         std::string()},
        {"exactly the bound", "head -c 32768 /dev/zero | tr '\\0' a", std::string(32768, 'a')},
        {"more than the bound is cut", "head -c 40000 /dev/zero | tr '\\0' a", std::string(32768, 'a')},
        {"a child left holding the pipe", "printf 'x'; (sleep 600 &) ; exit 0", std::string("x")},
    };
    for (const Case& c : cases) {
        FailingGit world;
        test::write_stand_in(world.bin, "git", c.body);
        EXPECT_EQ(run_git_log(world.home / "a", 4, patient), c.expected) << c.name;
        for (pid_t group : test::stand_in_starts(world.bin, "git"))
            EXPECT_TRUE(test::poll_until([group] { return test::group_gone(group); })) << c.name;
    }

    // More than the pipe holds: git cannot end. The run time starts short and doubles
    // only when the run ended before git had started, so the deadline met is its own.
    constexpr auto kFirstRunTime = 250ms;
    constexpr auto kLastRunTime = 4000ms;
    bool started = false;
    for (auto run_time = kFirstRunTime; !started && run_time <= kLastRunTime; run_time *= 2) {
        FailingGit world;
        test::write_stand_in(world.bin, "git", "head -c 300000 /dev/zero; exit 0");
        EXPECT_EQ(run_git_log(world.home / "a", 4, GitRunLimits{run_time, patient.exit_poll}),
                  tl::make_unexpected(std::string(kGitTookTooLong)))
            << run_time.count();
        const auto starts = test::stand_in_starts(world.bin, "git");
        for (pid_t group : starts)
            EXPECT_TRUE(test::poll_until([group] { return test::group_gone(group); }));
        started = !starts.empty();
    }
    EXPECT_TRUE(started) << "git never started within the run time";
}

TEST(GitRuns, TheArgumentsAndEnvironmentAreExact) {
    FailingGit world;
    // The script prints its arguments one per line and then the three variables. The shell reads
    // the last part from left to right, so "input" appears if standard input is a terminal or a
    // line can be read from it. The expected text has no such line, which shows that git gets an
    // input that ends at once and cannot wait for an answer.
    test::write_stand_in(world.bin, "git",
                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done; "
                         "printf '%s|%s|%s\\n' \"$GIT_TERMINAL_PROMPT\" \"$GIT_OPTIONAL_LOCKS\" "
                         "\"$GIT_CONFIG_NOSYSTEM\"; "
                         "[ -t 0 ] || read -r x && printf 'input\\n'");
    auto printed = run_git_log(world.home / "a", 8);
    // The test has to stop here on a failed run, because the next check reads the value, and a
    // failed run has none.
    ASSERT_TRUE(printed) << printed.error();
    // The second argument, 8, arrives as the value after -n. The format puts %x1f between hash,
    // author time, author name and subject, the same separator and field order that the commit
    // lines above are parsed by. The options before log apply to git itself and must come before
    // the subcommand.
    EXPECT_EQ(
        *printed,
        "-C\n" + (world.home / "a").string() +
            "\n--no-optional-locks\n-c\ncore.fsmonitor=false\n-c\ncore.hooksPath=/dev/null\nlog\n-n\n8\n"
            "--no-color\n--no-show-signature\n--format=%H%x1f%at%x1f%an%x1f%s\n0|0|1\n");
}

} // namespace
} // namespace selka
