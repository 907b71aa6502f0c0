// The office adapter: the reading rules and the setup gate through the real dispatcher,
// the defaults reader and the file check as tables over temporary configuration
// directories, the defaults written byte for byte, and the launch road with stand-in
// office programs (small scripts) in a launch description of the test's own.
#include "worktools/office_adapter.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core_setup/core_dispatch.hpp"
#include "core_setup/core_setup.hpp"
#include "core_setup/core_setup_fixtures.hpp"
#include "platform/json_full.hpp"
#include "platform/shell/ipc_request.hpp"
#include "shell/command_table.hpp"
#include "shell/dispatch_fixture.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "worktools/commits.hpp"
#include "worktools_fixtures.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::CallProbe;
using test::parse_json;

// The two type names form one pair: the reader tests further down count the word processor as set
// only when both the older and the newer type name this handler.
constexpr std::string_view kWord = "application/msword";
constexpr std::string_view kWordX = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr std::string_view kWriter = "libreoffice-writer.desktop";

// Order and punctuation count here, because whole files are compared with this text. Each entry
// ends in a semicolon and a line feed, and tests cut pieces out of it: dropping everything up to
// the first line feed leaves the five entries after msword.
const std::string kSixDefaults =
    "application/msword=libreoffice-writer.desktop;\n"
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document=libreoffice-writer.desktop;\n"
    "application/vnd.ms-excel=libreoffice-calc.desktop;\n"
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet=libreoffice-calc.desktop;\n"
    "application/vnd.ms-powerpoint=libreoffice-impress.desktop;\n"
    "application/"
    "vnd.openxmlformats-officedocument.presentationml.presentation=libreoffice-impress.desktop;\n";

// A refused call answers with its sentence as a JSON string, so the expected text carries the
// quotes and escapes that dump() adds.
std::string rejection(std::string_view sentence) {
    return Json(std::string(sentence)).dump();
}

// A fingerprint for "nothing touched this path". The inode changes when a file is replaced by a
// new one, the nanosecond mtime when it is rewritten in place, even with equal bytes. lstat
// describes a link itself instead of its target, and contents are read for regular files only,
// since reading a FIFO without a writer would block.
std::string file_state(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return "absent";
    std::string state = std::to_string(info.st_ino) + " " + std::to_string(info.st_mode) + " " +
                        std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    if (S_ISREG(info.st_mode)) state += " " + test::read_file(path);
    return state;
}

// A configuration directory of its own (XDG_CONFIG_HOME), and an application whose core
// setup lives in a data directory of its own.
struct OfficeWorld {
    // Members are initialised in the order they are declared, so the directory must stay ahead of
    // the paths and the core setup built from it.
    test::TempDir dir{"selka-office"};
    fs::path config = dir.path() / "config";
    fs::path mimeapps = config / "mimeapps.list";
    test::ScopedEnv env;
    shell::AppHandle app = shell::AppHandle::detached();
    CoreSetup core = core_setup_in(dir.path() / "data");

    // The configuration directory is created but mimeapps.list is not, so a test starts from "no
    // file" unless it plants one. The application gets a copy of the core setup, while `core`
    // stays here for complete_setup to use.
    OfficeWorld() {
        fs::create_directories(config);
        env.set("XDG_CONFIG_HOME", config.string());
        app.state().manage(CoreSetup{core});
    }

    // Saves a finished setup record into the core directory after the application already holds
    // its copy, so the setup gate has to find it through that directory. The assertion returns
    // from this helper only; the calling test goes on after a failure.
    void complete_setup() const {
        auto saved = save_core_record(
            core.dir, test::state_in_phase(Phase::Complete, {test::module_record("weather")}));
        ASSERT_TRUE(saved) << saved.error();
    }

    // Wraps the request under the "request" key and sends it through dispatch_invoke, so a test
    // sees the same reading, window check and setup gate as a dispatched command. The label is the
    // name of the calling window.
    test::Answer call(const Json& request, std::string_view label = "main") const {
        return test::dispatch_call(dispatch_invoke, "selka_office", std::string(label),
                                   Json{{"request", request}}, app);
    }
};

// The complete answer to `state`, compared as dumped text, so an extra or missing member fails the
// test too. Only the three defaults and `installed` vary; `launch_verified` stays false even where
// LibreOffice is installed.
Json state_with(bool word, bool excel, bool powerpoint, bool installed = false) {
    return Json{{"schema", "SELKA_OFFICE_LOCAL_V1"},
                {"libreoffice", {{"installed", installed}, {"launch_verified", false}}},
                {"microsoft", {{"mode", "WEB_ACCOUNT"}, {"launch_verified", false}}},
                {"defaults", {{"word", word}, {"excel", excel}, {"powerpoint", powerpoint}}},
                {"authority_effect", "NONE"},
                {"provider_credentials_collected", false}};
}

// Looks at the program path of a default launch description, so expected answers follow the
// machine the test runs on. stat follows links, so a link to an existing program counts as
// installed and a dangling one does not.
bool libreoffice_installed() {
    struct stat info {};
    return ::stat(OfficeLaunchDescription{}.office_program.c_str(), &info) == 0;
}

// No case completes the setup, which brings out the order of the checks. A malformed `defaults` is
// answered as not understood, a well-formed one as setup incomplete, so the request is read before
// the gate is asked. `state` passes without any setup.
TEST(OfficeCommand, RequestsAreReadStrictlyAndTheGateComesFirst) {
    const std::string not_understood = rejection(kOfficeNotUnderstood);
    const std::string setup_first = rejection(kOfficeSetupIncomplete);
    const std::string state = state_with(false, false, false, libreoffice_installed()).dump();
    struct Case {
        const char* name;
        std::string label;
        Json request;
        bool resolves;
        std::string answer;
    };
    // A request may be an object with named members or an array with the same values by position:
    // ["state"] equals {"action":"state"}. Both forms are exact, so a surplus element or key, a
    // missing suite, a wrong type or different letter case is refused. The label "mainx" shows
    // that beginning with "main" is not enough.
    const Case cases[] = {
        {"state", "main", Json{{"action", "state"}}, true, state},
        {"state as an array", "main", Json::array({"state"}), true, state},
        {"[\"state\",\"writer\"]", "main", Json::array({"state", "writer"}), false, not_understood},
        {"state with a further key", "main", Json{{"action", "state"}, {"suite", "writer"}}, false,
         not_understood},
        {"\"Writer\"", "main", Json{{"action", "open"}, {"suite", "Writer"}}, false, not_understood},
        {"open without suite", "main", Json{{"action", "open"}}, false, not_understood},
        {"[\"open\"]", "main", Json::array({"open"}), false, not_understood},
        {"[\"open\",\"writer\",1]", "main", Json::array({"open", "writer", 1}), false, not_understood},
        {"a number", "main", Json(7), false, not_understood},
        {"null", "main", Json(nullptr), false, not_understood},
        {"an empty array", "main", Json::array(), false, not_understood},
        {"an action in upper case", "main", Json{{"action", "STATE"}}, false, not_understood},
        {"an action that is no text", "main", Json{{"action", 1}}, false, not_understood},
        {"defaults with a further key", "main", Json{{"action", "defaults"}, {"x", 1}}, false,
         not_understood},
        {"suite that is no text", "main", Json{{"action", "open"}, {"suite", Json::array({"writer"})}}, false,
         not_understood},
        {"defaults before setup", "main", Json{{"action", "defaults"}}, false, setup_first},
        {"open before setup", "main", Json::array({"open", "writer"}), false, setup_first},
        {"web page before setup", "main", Json{{"action", "open"}, {"suite", "microsoft"}}, false,
         setup_first},
        {"another window", "mainx", Json{{"action", "state"}}, false, rejection(kOfficeWindowRefusal)},
    };
    for (const Case& c : cases) {
        // A new world for each case, so a file written by one request could not hide behind the
        // next.
        OfficeWorld world;
        test::Answer answer = world.call(c.request, c.label);
        EXPECT_EQ(answer.resolved, c.resolves) << c.name << ": " << answer.json;
        EXPECT_EQ(answer.json, c.answer) << c.name;
        // Neither a refusal nor a `state` request may create the settings file.
        EXPECT_EQ(file_state(world.mimeapps), "absent") << c.name;
    }
}

// The bodies are raw text because a Json object cannot hold the same key twice, so building them
// the usual way would lose the repetition. The argument reader refuses them even when both values
// agree, as in the first body.
TEST(OfficeCommand, ARequestWithARepeatedMemberNeverReachesTheCommand) {
    for (const char* body : {R"({"request":{"action":"defaults","action":"defaults"}})",
                             R"({"request":{"action":"open","suite":"writer","suite":"calc"}})"}) {
        auto args = shell::read_ipc_arguments(body);
        EXPECT_FALSE(args) << body;
    }
}

// Runs one world through the whole sequence: the first `defaults` writes the file, the second
// finds it configured, and `state` then reports all three suites as set.
TEST(OfficeCommand, WithSetupCompleteDefaultsAreWrittenAndOpenTriesTheDesktopsProgram) {
    OfficeWorld world;
    world.complete_setup();
    test::Answer applied = world.call(Json{{"action", "defaults"}});
    EXPECT_EQ(applied.json, R"({"applied":true,"authority_effect":"NONE","document_or_license_sent":false})");
    EXPECT_EQ(test::read_file(world.mimeapps), "[Default Applications]\n" + kSixDefaults);
    test::Answer again = world.call(Json::array({"defaults"}));
    EXPECT_EQ(again.json,
              R"({"already_configured":true,"authority_effect":"NONE","document_or_license_sent":false})");
    EXPECT_EQ(world.call(Json{{"action", "state"}}).json,
              state_with(true, true, true, libreoffice_installed()).dump());

    // Comes after the checks on the defaults, so these still run on a machine with LibreOffice.
    // Past this point the description's program is known to be absent, which makes the refusal
    // below predictable.
    if (libreoffice_installed())
        GTEST_SKIP() << "LibreOffice is installed here: it is never started by a test";
    test::Answer opened = world.call(Json{{"action", "open"}, {"suite", "writer"}});
    EXPECT_FALSE(opened.resolved);
    EXPECT_EQ(opened.json, rejection(kOfficeNotOpened));
}

// Both types must have the wanted handler first in their list, inside a single default section. A
// second handler after it does no harm; one before it does. Blanks around a whole line are
// ignored, but a blank beside the equals sign breaks the match, and a repeated key or section
// spoils the result even when it says the same thing.
TEST(OfficeDefaults, TheSectionIsReadByTheRules) {
    const std::string header = "[Default Applications]\n";
    const std::string pair = std::string(kWord) + "=" + std::string(kWriter) + "\n" + std::string(kWordX) +
                             "=" + std::string(kWriter) + "\n";
    // Fills a valid section with one comment line up to an exact size. Header and pair take 168
    // bytes and "#" one more, so for 262,144 the filler is 262,144 - 169 - 1 = 261,974 characters,
    // and the final line feed completes the total. The two size cases thus differ by a single byte
    // of comment, which pins the limit as inclusive.
    auto padded = [&](std::size_t total) {
        std::string text = header + pair + "#";
        text += std::string(total - text.size() - 1, 'x');
        return text + "\n";
    };
    struct Case {
        const char* name;
        std::string text;
        bool expected;
    };
    const Case cases[] = {
        {"both set", header + pair, true},
        {"262,144 bytes", padded(262'144), true},
        {"262,145 bytes", padded(262'145), false},
        {"a NUL", header + pair + std::string(1, '\0'), false},
        {"CRLF",
         "[Default Applications]\r\n" + std::string(kWord) + "=" + std::string(kWriter) + "\r\n" +
             std::string(kWordX) + "=" + std::string(kWriter) + "\r\n",
         true},
        {"only the older type", header + std::string(kWord) + "=" + std::string(kWriter) + "\n", false},
        {"two sections", header + pair + header, false},
        {"handler then another",
         header + std::string(kWord) + "=" + std::string(kWriter) + ";other.desktop\n" + std::string(kWordX) +
             "=" + std::string(kWriter) + ";\n",
         true},
        {"another handler first",
         header + std::string(kWord) + "=x.desktop;" + std::string(kWriter) + "\n" + std::string(kWordX) +
             "=" + std::string(kWriter) + "\n",
         false},
        {"a blank before the handler",
         header + std::string(kWord) + "= " + std::string(kWriter) + "\n" + std::string(kWordX) + "=" +
             std::string(kWriter) + "\n",
         false},
        {"a blank before the equals sign",
         header + std::string(kWord) + " =" + std::string(kWriter) + "\n" + std::string(kWordX) + "=" +
             std::string(kWriter) + "\n",
         false},
        {"the same key twice", header + pair + std::string(kWord) + "=" + std::string(kWriter) + "\n", false},
        {"in another section", "[Added Associations]\n" + pair, false},
        {"after another section", header + "[Added Associations]\n" + pair, false},
        {"indented lines and blank lines",
         "  [Default Applications]  \n\n   " + std::string(kWord) + "=" + std::string(kWriter) + "\t\n" +
             std::string(kWordX) + "=" + std::string(kWriter) + "\n",
         true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_default_applications(c.text, kWord, kWordX, kWriter), c.expected) << c.name;
    }
}

// Every case has its setup complete, so the refusals come from the directory or the file and not
// from the gate. `state` still resolves and reports nothing as set, while `defaults` refuses and
// leaves the path as it was.
TEST(OfficeDefaults, TheConfigurationDirectoryAndTheFileAreChecked) {
    struct Case {
        const char* name;
        std::function<void(OfficeWorld&)> plant;
        std::string defaults_answer; // what `defaults` rejects with
    };
    // The two sentences divide the cases: "unavailable" where no usable directory can be named or
    // found, "held" where something is there but has the wrong kind, size or content.
    const std::string unavailable = rejection(kOfficeSettingsUnavailable);
    const std::string held = rejection(kOfficeSettingsHeld);
    const Case cases[] = {
        {"XDG_CONFIG_HOME relative", [](OfficeWorld& w) { w.env.set("XDG_CONFIG_HOME", "config"); },
         unavailable},
        {"XDG_CONFIG_HOME empty", [](OfficeWorld& w) { w.env.set("XDG_CONFIG_HOME", ""); }, unavailable},
        {"XDG_CONFIG_HOME missing",
         [](OfficeWorld& w) { w.env.set("XDG_CONFIG_HOME", (w.dir.path() / "absent").string()); },
         unavailable},
        {"XDG_CONFIG_HOME a file",
         [](OfficeWorld& w) {
             // The path exists here but is no directory, so the answer is "held", unlike the
             // missing path in the case before.
             test::write_text(w.dir.path() / "file", "x");
             w.env.set("XDG_CONFIG_HOME", (w.dir.path() / "file").string());
         },
         held},
        {"XDG_CONFIG_HOME a symlink",
         [](OfficeWorld& w) {
             // The link leads to the valid configuration directory, so only its being a link can
             // cause the refusal.
             fs::create_directory_symlink(w.config, w.dir.path() / "link");
             w.env.set("XDG_CONFIG_HOME", (w.dir.path() / "link").string());
         },
         held},
        {"unset, HOME relative",
         [](OfficeWorld& w) {
             // HOME is consulted only once XDG_CONFIG_HOME is unset, so this case and the next
             // must remove that variable first.
             w.env.unset("XDG_CONFIG_HOME");
             w.env.set("HOME", "home");
         },
         unavailable},
        {"unset, HOME unset",
         [](OfficeWorld& w) {
             w.env.unset("XDG_CONFIG_HOME");
             w.env.unset("HOME");
         },
         unavailable},
        {"a symlinked mimeapps.list",
         [](OfficeWorld& w) {
             // The target holds all six defaults. If the link were followed, `state` would report
             // three times true and `defaults` would answer already configured.
             test::write_text(w.dir.path() / "real.list", "[Default Applications]\n" + kSixDefaults);
             fs::create_symlink(w.dir.path() / "real.list", w.mimeapps);
         },
         held},
        {"a directory mimeapps.list", [](OfficeWorld& w) { fs::create_directories(w.mimeapps); }, held},
        {"a FIFO mimeapps.list", [](OfficeWorld& w) { ASSERT_EQ(::mkfifo(w.mimeapps.c_str(), 0600), 0); },
         held},
        {"262,145 bytes", [](OfficeWorld& w) { test::write_text(w.mimeapps, std::string(262'145, '#')); },
         held},
        {"two default sections",
         [](OfficeWorld& w) {
             // All six entries are correct, yet the second, empty section makes the file
             // ambiguous, so it is neither believed nor edited.
             test::write_text(w.mimeapps,
                              "[Default Applications]\n" + kSixDefaults + "[Default Applications]\n");
         },
         held},
        {"not UTF-8", [](OfficeWorld& w) { test::write_text(w.mimeapps, "# caf\xE9\n"); }, held},
    };
    for (const Case& c : cases) {
        OfficeWorld world;
        world.complete_setup();
        c.plant(world);
        // Taken after planting, so the comparison covers whatever the case put there. Where only
        // the environment was changed this is "absent", and the last check then shows that no file
        // was made in the unused directory.
        const std::string before = file_state(world.mimeapps);
        EXPECT_EQ(world.call(Json{{"action", "state"}}).json,
                  state_with(false, false, false, libreoffice_installed()).dump())
            << c.name;
        test::Answer defaults = world.call(Json{{"action", "defaults"}});
        EXPECT_FALSE(defaults.resolved) << c.name;
        EXPECT_EQ(defaults.json, c.defaults_answer) << c.name;
        EXPECT_EQ(file_state(world.mimeapps), before) << c.name << ": changed";
    }
}

// The check returns the file's contents, or one of two sentences: unavailable for a missing file,
// invalid for a link, a directory or a file above 262,144 bytes. An empty file is a success with
// empty text, not an error.
TEST(OfficeDefaults, TheFileCheckHasItsOwnSentences) {
    test::TempDir dir("selka-office-file");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        tl::expected<std::string, std::string> expected;
    };
    const Case cases[] = {
        {"absent", [](const fs::path&) {}, tl::make_unexpected(std::string(kOfficeFileUnavailable))},
        {"a link",
         [&dir](const fs::path& p) {
             // The target is a small regular file that would pass by itself, so the refusal is
             // owed to the link.
             test::write_text(dir.path() / "target", "x");
             fs::create_symlink(dir.path() / "target", p);
         },
         tl::make_unexpected(std::string(kOfficeFileInvalid))},
        {"a directory", [](const fs::path& p) { fs::create_directories(p); },
         tl::make_unexpected(std::string(kOfficeFileInvalid))},
        {"262,144 bytes", [](const fs::path& p) { test::write_text(p, std::string(262'144, 'a')); },
         std::string(262'144, 'a')},
        {"262,145 bytes", [](const fs::path& p) { test::write_text(p, std::string(262'145, 'a')); },
         tl::make_unexpected(std::string(kOfficeFileInvalid))},
        {"empty", [](const fs::path& p) { test::write_text(p, ""); }, std::string()},
    };
    int n = 0;
    for (const Case& c : cases) {
        // All cases share one directory, so each gets its own name, f0 to f5, and the "absent"
        // case cannot meet an earlier file.
        const fs::path path = dir.path() / ("f" + std::to_string(n++));
        c.plant(path);
        EXPECT_EQ(check_office_file(path.string()), c.expected) << c.name;
    }
}

// Applying edits only the six entries. Comments, other types, other sections and the line endings
// have to come back byte for byte, whatever shape the file had before.
TEST(OfficeDefaults, ApplyingKeepsEveryOtherByte) {
    // Added lines take the ending the file already uses, so the CRLF case needs the same six
    // entries with CRLF.
    const std::string six_crlf = [] {
        std::string text;
        for (std::string_view line : text_lines(kSixDefaults))
            text += std::string(line) + "\r\n";
        return text;
    }();
    struct Case {
        const char* name;
        std::optional<std::string> before; // none: no file
        std::string after;
    };
    // An entry already present is rewritten where it stands, and its old handlers go:
    // `abiword.desktop;x.desktop;` becomes the one writer handler. The other five follow at the
    // end of the section, ahead of the blank line before the next one. Of two ms-excel lines the
    // first is rewritten and the second dropped. A last line without a line feed gets one before
    // anything is added after it.
    const Case cases[] = {
        {"no file", std::nullopt, "[Default Applications]\n" + kSixDefaults},
        {"an empty file", "", "[Default Applications]\n" + kSixDefaults},
        {"other sections only, no final line feed", "[Added Associations]\ntext/plain=gedit.desktop;",
         "[Added Associations]\ntext/plain=gedit.desktop;\n[Default Applications]\n" + kSixDefaults},
        {"the section with other types, settings and comments",
         "# mine\n[Default "
         "Applications]\ntext/html=firefox.desktop\napplication/msword=abiword.desktop;x.desktop;\n"
         "\n[Added Associations]\ntext/plain=gedit.desktop;\n",
         "# mine\n[Default "
         "Applications]\ntext/html=firefox.desktop\napplication/msword=libreoffice-writer.desktop;\n" +
             kSixDefaults.substr(kSixDefaults.find('\n') + 1) +
             "\n[Added Associations]\ntext/plain=gedit.desktop;\n"},
        {"CRLF lines stay CRLF", "[Default Applications]\r\ntext/html=firefox.desktop\r\n",
         "[Default Applications]\r\ntext/html=firefox.desktop\r\n" + six_crlf},
        {"a repeated type is set once",
         "[Default Applications]\napplication/vnd.ms-excel=a.desktop\napplication/vnd.ms-excel=b.desktop\n",
         "[Default Applications]\napplication/vnd.ms-excel=libreoffice-calc.desktop;\n" +
             kSixDefaults.substr(0, kSixDefaults.find("application/vnd.ms-excel")) +
             kSixDefaults.substr(
                 kSixDefaults.find("application/vnd.openxmlformats-officedocument.spreadsheetml"))},
        {"the header as the last line", "x=y\n[Default Applications]",
         "x=y\n[Default Applications]\n" + kSixDefaults},
    };
    for (const Case& c : cases) {
        OfficeWorld world;
        if (c.before) test::write_text(world.mimeapps, *c.before, 0644);
        // Called directly, not through the dispatcher, so the setup gate plays no part and no
        // setup has to be completed. The file is found through the XDG_CONFIG_HOME that the world
        // has set.
        auto answer = office_defaults_state();
        ASSERT_TRUE(answer) << c.name << ": " << answer.error();
        EXPECT_EQ(answer->dump(),
                  R"({"applied":true,"authority_effect":"NONE","document_or_license_sent":false})")
            << c.name;
        EXPECT_EQ(test::read_file(world.mimeapps), c.after) << c.name;
        struct stat info {};
        ASSERT_EQ(::stat(world.mimeapps.c_str(), &info), 0);
        // An existing file keeps its permissions; a new one is readable and writable by its owner
        // only.
        EXPECT_EQ(info.st_mode & 0777, c.before ? 0644U : 0600U) << c.name << ": mode";
        // Reads the result back through the adapter's own reader, so what `defaults` writes is
        // also what `state` accepts.
        auto state = office_state();
        EXPECT_EQ(state["defaults"], Json({{"word", true}, {"excel", true}, {"powerpoint", true}})) << c.name;
        // Counts whatever lies beside mimeapps.list in the directory; after a successful write
        // there must be nothing.
        std::size_t entries = 0;
        for (const auto& entry : fs::directory_iterator(world.config))
            entries += entry.path().filename() == "mimeapps.list" ? 0 : 1;
        EXPECT_EQ(entries, 0U) << c.name << ": a temporary file stayed";
    }
}

// Three ways to end without a write: nothing to do, a result that would be too large, and a lock
// whose earlier holder failed.
TEST(OfficeDefaults, AlreadyConfiguredOversizeAndABusyLockWriteNothing) {
    {
        OfficeWorld world;
        // The header ends in CRLF and the entries in a plain line feed. All six are set, so the
        // file has to stay as it is, mixed endings included, instead of being tidied.
        test::write_text(world.mimeapps, "[Default Applications]\r\n" + kSixDefaults);
        const std::string before = file_state(world.mimeapps);
        auto answer = office_defaults_state();
        ASSERT_TRUE(answer);
        EXPECT_EQ(
            answer->dump(),
            R"({"already_configured":true,"authority_effect":"NONE","document_or_license_sent":false})");
        EXPECT_EQ(file_state(world.mimeapps), before);
    }
    {
        OfficeWorld world;
        // The file has 1 + 262,000 + 1 = 262,002 bytes and is still within the reading limit. The
        // missing section would add 23 bytes of header and 452 of entries, giving 262,477, which
        // is above 262,144. The size of the result therefore has to be checked before writing, or
        // the adapter would produce a file it then refuses to read.
        test::write_text(world.mimeapps, "#" + std::string(262'000, 'x') + "\n");
        const std::string before = file_state(world.mimeapps);
        EXPECT_EQ(office_defaults_state(), tl::make_unexpected(std::string(kOfficeSettingsHeld)))
            << "oversize";
        EXPECT_EQ(file_state(world.mimeapps), before) << "oversize";
    }
    {
        OfficeWorld world;
        OfficeSettingsLock lock;
        try {
            // The guard is destroyed as the exception leaves the block, so the lock is no longer
            // held when the next request comes. The expected "busy" means it remembers that a
            // holder ended by an exception. The lock is local, so that condition ends with this
            // block.
            auto guard = lock.lock();
            throw std::runtime_error("a holder failed");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(office_defaults_state(lock), tl::make_unexpected(std::string(kOfficeSettingsBusy)));
        EXPECT_EQ(file_state(world.mimeapps), "absent");
    }
}

// Both requests are dispatched before either answer is awaited. If reading and writing were not
// one step under the lock, both could find the defaults missing and both report `applied`.
TEST(OfficeDefaults, TwoRequestsAtOnceAreSerialised) {
    OfficeWorld world;
    world.complete_setup();
    test::write_text(world.mimeapps, "[Added Associations]\ntext/plain=gedit.desktop;\n", 0644);
    CallProbe first{"selka_office", "main", Json{{"request", Json{{"action", "defaults"}}}}, world.app};
    CallProbe second{"selka_office", "main", Json{{"request", Json{{"action", "defaults"}}}}, world.app};
    ASSERT_TRUE(dispatch_invoke(first.invoke()));
    ASSERT_TRUE(dispatch_invoke(second.invoke()));
    auto a = first.answer();
    auto b = second.answer();
    ASSERT_TRUE(a && b);
    // A multiset, because either request may win. The first key tells the outcome: `applied` and
    // `already_configured` both stand before `authority_effect`, in written as well as in
    // alphabetical order.
    std::multiset<std::string> outcomes{parse_json(a->json).begin().key(), parse_json(b->json).begin().key()};
    EXPECT_EQ(outcomes, (std::multiset<std::string>{"already_configured", "applied"})) << a->json << b->json;
    // The section appears once, so the second request saw the finished file of the first.
    EXPECT_EQ(test::read_file(world.mimeapps),
              "[Added Associations]\ntext/plain=gedit.desktop;\n[Default Applications]\n" + kSixDefaults);
}

// Stand-in office programs in `bin`, and a launch description naming them.
struct LaunchWorld {
    test::TempDir dir{"selka-office-launch"};
    fs::path bin = dir.path() / "bin";
    OfficeLaunchDescription launch;

    // Both paths point into `bin` whether or not a script is put there, so no real office program
    // or address opener is started, and leaving the script out gives the missing-program case.
    LaunchWorld() {
        fs::create_directories(bin);
        launch.office_program = (bin / "soffice").string();
        launch.address_opener = (bin / "opener").string();
    }
};

// An early exit decides the answer: status 0 counts as opened, while another status, death by a
// signal or a program that cannot be started gives the same refusal. Suites go to the office
// program as one option; web pages go to the address opener as the word "open" and the address,
// two separate arguments.
TEST(OfficeOpen, TheProcessIsStartedAsTheOwnersOwnAndWatched) {
    struct Case {
        const char* name;
        const char* program; // the stand-in's name in the description
        std::string body;    // none written: missing
        Json request;
        tl::expected<Json, std::string> expected;
        std::string arguments; // what the stand-in was given, one per line
    };
    const Json opened =
        Json{{"requested", true}, {"opened_by_owner_request", true}, {"document_or_license_sent", false}};
    const auto not_opened = tl::make_unexpected(std::string(kOfficeNotOpened));
    // `$0` is the script's own path, so the log lands beside it as `<name>.args`. Writing one
    // argument per line shows where each begins and ends. The closing "; " lets a case append its
    // own ending; without one, the script ends with the loop's success.
    const std::string log_arguments = "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.args\"; done; ";
    const Case cases[] = {
        {"writer exits 0", "soffice", log_arguments + "exit 0", Json::array({"open", "writer"}), opened,
         "--writer\n"},
        {"calc exits 3", "soffice", log_arguments + "exit 3", Json{{"action", "open"}, {"suite", "calc"}},
         not_opened, "--calc\n"},
        {"impress killed by a signal", "soffice", log_arguments + "kill -9 $$",
         Json::array({"open", "impress"}), not_opened, "--impress\n"},
        {"a missing program", "soffice", "", Json::array({"open", "writer"}), not_opened, ""},
        {"the web home page", "opener", log_arguments, Json::array({"open", "microsoft"}), opened,
         "open\nhttps://www.microsoft365.com/\n"},
        {"the licence page", "opener", log_arguments, Json::array({"open", "microsoft_license"}), opened,
         "open\nhttps://www.microsoft365.com/setup\n"},
        {"the download page", "opener", log_arguments, Json::array({"open", "libreoffice_download"}), opened,
         "open\nhttps://www.libreoffice.org/download/download-libreoffice/\n"},
    };
    for (const Case& c : cases) {
        LaunchWorld world;
        // An empty body leaves the program out altogether; a script with an empty body would exit
        // 0 and count as opened.
        if (!c.body.empty()) test::write_stand_in(world.bin, c.program, c.body);
        EXPECT_EQ(handle_office_request("main", c.request, true, world.launch), c.expected) << c.name;
        const fs::path args = world.bin / (std::string(c.program) + ".args");
        EXPECT_EQ(fs::exists(args) ? test::read_file(args) : "", c.arguments) << c.name;
    }
}

TEST(OfficeOpen, ItsSessionAndDescriptorsAreItsOwn) {
    LaunchWorld world;
    // Field 6 of /proc/<pid>/stat is the session id. `$$` remains the script's own pid inside the
    // command substitution, so the links read are the script's descriptors and not the pipe of the
    // substitution. The values are collected before printf's output is redirected.
    test::write_stand_in(
        world.bin, "soffice",
        "seen=\"$(cut -d' ' -f6 /proc/$$/stat; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\"; "
        "printf '%s\\n' \"$seen\" > \"$0.seen\"");
    ASSERT_TRUE(
        open_office_application(OfficeProcess{world.launch.office_program, {"--writer"}}, world.launch));
    const std::vector<pid_t> starts = test::stand_in_starts(world.bin, "soffice");
    ASSERT_EQ(starts.size(), 1U);
    // The session is the program's own, and its standard descriptors are /dev/null.
    EXPECT_EQ(test::read_file(world.bin / "soffice.seen"),
              std::to_string(starts[0]) + "\n/dev/null\n/dev/null\n/dev/null\n");
}

TEST(OfficeOpen, AProgramStillRunningIsHandedOverAndReapedLater) {
    LaunchWorld world;
    const fs::path release = world.dir.path() / "release";
    test::write_stand_in(world.bin, "soffice",
                         "while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done; exit 0");
    auto answer = handle_office_request("main", Json::array({"open", "writer"}), true, world.launch);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["opened_by_owner_request"], Json(true));
    const std::vector<pid_t> starts = test::stand_in_starts(world.bin, "soffice");
    ASSERT_EQ(starts.size(), 1U);
    const pid_t program = starts[0];
    // Answered while the program still runs: the waiter has it now.
    EXPECT_FALSE(test::process_dead(program));
    test::write_text(release, "");
    // An exited child that nobody has waited for still answers signal 0, so `reaped` becomes true
    // only after the waiter has collected it. Exit and collection take a moment, hence the
    // polling.
    EXPECT_TRUE(test::poll_until([program] { return test::reaped(program); })) << "left as a zombie";
}

// The counterpart of the skip in the command test: it runs only where LibreOffice exists, and it
// asks for the state without starting the program.
TEST(OfficeOpen, TheDesktopsLibreOfficeIsSeenWhereInstalled) {
    if (!libreoffice_installed()) GTEST_SKIP() << "no LibreOffice at the desktop's path here";
    // An empty configuration directory keeps the user's own mimeapps.list out of the answer.
    test::TempDir config("selka-office-installed");
    test::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", config.path().string());
    EXPECT_EQ(office_state()["libreoffice"]["installed"], Json(true));
}

} // namespace
} // namespace selka
