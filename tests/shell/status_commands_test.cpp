// The shell's status commands through the real dispatcher, without a window: what
// `app_state` reports for each standing of the device identity, the hold of a poisoned
// hub session, the owner stop that has no route here, and the owner's display name read
// from the profile file under the user's data home.
#include "shell/command_table.hpp"
#include "shell/status_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "command/dispatcher.hpp"
#include "dispatch_fixture.hpp"
#include "manor_client/drafts.hpp"
#include "manor_client/identity.hpp"
#include "platform/json_full.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::CallProbe;
using test::IsolatedUser;
using test::parse_json;

// Replies are compared as text, so the member order and the lack of spaces here are part of the
// expectation.
constexpr std::string_view kChannelProfile =
    R"({"app_id":"org.ormin.selka.sprig","authority_writer":"EXISTING_LOCAL_MANOR","channel":"sprig",)"
    R"("product_tier":"sprig","starts_authority_service":false,"xel_cloud_enabled":false,)"
    R"("xel_default_mode":"SHADOW"})";

// A pinned Manor key as the Manor presented it. Its fingerprint is that of this text,
// a932-a868-d195-dec2, not that of the key bytes it decodes to (b2c6-82d5-da73-445a).
constexpr std::string_view kManorKeyText = "O2onvM62pC1io6jhKWcyt9Pd2Q4MXgXvHnGmR6Hn3Ig=";

// Sends one command with an empty argument object through the dispatcher. A missing answer is
// recorded as a failure and replaced by a default one, so the caller can go on comparing. The
// default app handle has no Manor under management.
test::Answer call(std::string_view command, std::string_view label,
                  shell::AppHandle app = shell::AppHandle::detached()) {
    CallProbe probe{std::string(command), std::string(label), Json::object(), std::move(app)};
    EXPECT_TRUE(dispatch_invoke(probe.invoke())) << command;
    auto answer = probe.answer();
    EXPECT_TRUE(answer) << command << ": no answer";
    return answer.value_or(test::Answer{});
}

// An application whose hub session holds a device identity freshly made in the
// isolated user's configuration folder.
struct ManagedManor {
    // The members are initialised before this body runs, so app is ready to take the session. The
    // identity must exist first, because the Manor is made from its client. The pointer kept in
    // shared leads to the same mutex the commands lock, which lets a test edit or poison the
    // session behind the dispatcher's back.
    explicit ManagedManor(const IsolatedUser& user) : data_dir(user.config_home() / "org.ormin.selka.sprig") {
        auto client = ensure_device_identity(data_dir.string());
        if (!client) throw std::runtime_error("ensure_device_identity: " + client.error().display());
        app.state().manage(make_manor(std::move(*client)));
        shared = app.state().try_get<Manor>()->shared;
    }

    // The guard ends on return, which leaves the lock free for the next command; use the reference
    // only between commands. A poisoned session throws here, so tests of poisoning go through
    // shared instead.
    Store& store() {
        auto guard = shared->lock();
        if (!guard) throw std::logic_error("the hub session is poisoned");
        return (*guard)->store();
    }

    fs::path data_dir;
    shell::AppHandle app = shell::AppHandle::detached();
    std::shared_ptr<ManorMutex> shared;
};

// --- app_state ---

TEST(AppState, ReportsTheStandingOfTheDeviceIdentityFromTheRecordAlone) {
    struct Case {
        const char* name;
        // A plain function pointer, so the edits below are lambdas without captures and reach the
        // session only through their argument.
        void (*edit)(Store&);
        // Spliced into the expected JSON unchanged: either the bare word null or a string with its
        // own quotes.
        std::string_view approval_code; // as written
        std::string_view conn;
        std::string_view manor; // the Manor members as written
    };
    constexpr std::string_view kNoManor = R"("manor_fingerprint":null,"manor_id":null,"manor_url":null)";
    constexpr std::string_view kPinnedManor =
        R"("manor_fingerprint":"a932-a868-d195-dec2","manor_id":"manor-home",)"
        R"("manor_url":"http://127.0.0.1:7433")";
    const Case cases[] = {
        {"fresh", [](Store&) {}, "null", "Unpaired", kNoManor},
        {"pairing shows the approval code",
         [](Store& store) {
             store.pairing_id = "pair-1";
             store.approval_code = "482-913";
         },
         R"("482-913")", "Pairing", kNoManor},
        {"paired with a credential",
         [](Store& store) {
             store.manor_url = "http://127.0.0.1:7433";
             store.manor_id = "manor-home";
             store.manor_pubkey_b64 = std::string(kManorKeyText);
             store.credential = parse_json(R"({"token":"t-1"})");
         },
         "null", "Connected", kPinnedManor},
        {"revoked while still holding a credential",
         [](Store& store) {
             store.manor_url = "http://127.0.0.1:7433";
             store.manor_id = "manor-home";
             store.manor_pubkey_b64 = std::string(kManorKeyText);
             store.credential = parse_json(R"({"token":"t-1"})");
             store.pairing_id = "pair-2";
             // Revocation outranks both the credential and the pairing id set above, yet the
             // pinned Manor is still reported.
             store.revoked = true;
         },
         "null", "Revoked", kPinnedManor},
    };
    for (const Case& c : cases) {
        // Each case gets its own user folder and a new identity, so no edit carries over into the
        // next case.
        IsolatedUser user;
        ManagedManor manor(user);
        c.edit(manor.store());
        test::Answer answer = call("app_state", "main", manor.app);
        EXPECT_TRUE(answer.resolved) << c.name;
        // The members stand in alphabetical order. The device id is made anew for each case, so it
        // is read from the store instead of being written out.
        const std::string expected = R"({"approval_code":)" + std::string(c.approval_code) + R"(,"client":)" +
                                     std::string(kChannelProfile) + R"(,"conn":")" + std::string(c.conn) +
                                     R"(","core_build":false,"device_id":")" + manor.store().device_id +
                                     R"(","drafts":[],)" + std::string(c.manor) + "}";
        EXPECT_EQ(answer.json, expected) << c.name;
    }
}

TEST(AppState, ListsTheLocalDraftsAsStored) {
    IsolatedUser user;
    ManagedManor manor(user);
    // The draft is queued through the folder alone, without touching the session; the command has
    // to find it there.
    ASSERT_TRUE(queue_outbox_draft(manor.data_dir.string(), "first words"));
    test::Answer answer = call("app_state", "main", manor.app);
    ASSERT_TRUE(answer.resolved);
    Json reply = parse_json(answer.json);
    // When this command refuses or holds it still resolves, with ok set to false, so the absence
    // of that member marks a real state reply.
    EXPECT_FALSE(reply.contains("ok"));
    ASSERT_EQ(reply["drafts"].size(), 1U);
    EXPECT_EQ(reply["drafts"][0]["text"], "first words");
    EXPECT_EQ(reply["drafts"], load_local_drafts(manor.data_dir.string()));
}

TEST(AppState, HoldsWhenTheHubSessionIsPoisonedAndLeavesItPoisoned) {
    IsolatedUser user;
    ManagedManor manor(user);
    try {
        auto guard = manor.shared->lock();
        ASSERT_TRUE(guard);
        // The exception leaves the scope while the guard is still held, and that is what poisons
        // the mutex. A guard released normally would leave it usable.
        throw std::runtime_error("a holder stopped half-way through a change");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(manor.shared->is_poisoned());
    test::Answer answer = call("app_state", "main", manor.app);
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.json, R"({"code":"LOCAL_STATE_POISONED",)"
                           R"("error":"Native routing state is held. Your draft stays here.","ok":false})");
    // Reporting the hold must not clear it: the half-made change is still there for the next
    // caller.
    EXPECT_TRUE(manor.shared->is_poisoned());
}

TEST(AppState, NeedsTheHubSessionToBeManaged) {
    // No handle is passed, so the default detached one is used. Unlike the poisoned case this is a
    // rejection, and its JSON is a bare string, hence the inner quotes.
    test::Answer answer = call("app_state", "main");
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.json, R"("state `ormin_selka::Manor` is not managed for command `app_state`")");
}

// --- the main-window rule and the owner stop ---

TEST(StatusCommands, RefuseEveryWindowButTheMainOneInTheirOwnForm) {
    IsolatedUser user;
    // With the session managed, app_state cannot fail for want of it, so the refusal must come
    // from the window label.
    ManagedManor manor(user);
    // A valid name on disk: the refusal is not for want of one.
    fs::create_directories(user.data_home() / "selka");
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the first command runs.
    std::ofstream(user.data_home() / "selka" / "owner-profile.json") << R"({"display_name":"Ada"})";
    struct Case {
        const char* command;
        bool resolved;
        std::string_view json;
    };
    // The forms differ by command: app_state resolves with an object whose ok is false, while the
    // other two reject with a plain string.
    const Case cases[] = {
        {"app_state", true,
         R"({"error":"This command is available only in the main Selka window.","ok":false})"},
        {"ormin_kill", false, R"("Owner stop is available only in the main window.")"},
        {"selka_owner_display_name", false,
         R"("The owner name is available only in the main Selka window.")"},
    };
    for (const Case& c : cases) {
        // The label must equal main exactly: a capital, an extra letter, a trailing blank, another
        // window and an empty label are each refused.
        for (std::string_view label : {"Main", "mainx", "main ", "approval", ""}) {
            test::Answer answer = call(c.command, label, manor.app);
            EXPECT_EQ(answer.resolved, c.resolved) << c.command << " from [" << label << "]";
            EXPECT_EQ(answer.json, c.json) << c.command << " from [" << label << "]";
        }
    }
    // The counterpart to the refusals: with the same file and app, the right label alone brings
    // the name back.
    EXPECT_EQ(call("selka_owner_display_name", "main", manor.app).json, R"({"display_name":"Ada"})");
}

TEST(OrminKill, FromTheMainWindowRejectsWithTheMissingStopRoute) {
    test::Answer answer = call("ormin_kill", "main");
    EXPECT_FALSE(answer.resolved);
    // The rejection is the text of refuse_local_stop encoded as a JSON string, so it carries
    // quotes that the direct call below does not.
    EXPECT_EQ(answer.json, R"("Local stop route requires Linux systemd.")");
    EXPECT_EQ(refuse_local_stop(), "Local stop route requires Linux systemd.");
}

TEST(OrminKillReady, AnswersFalseToEveryWindow) {
    // Unlike the commands above, this one has no main-window rule and answers the approval window
    // too.
    for (std::string_view label : {"main", "approval"})
        EXPECT_EQ(call("ormin_kill_ready", label).json, "false") << label;
}

// --- the display name rules ---

std::string repeated(std::string_view unit, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += unit;
    return text;
}

TEST(ValidateDisplayName, AcceptsOnlyNamesThatKeepEveryRule) {
    struct Case {
        const char* name;
        // Holds its own length, so the U+0000 case keeps all five bytes instead of ending after
        // Ada.
        std::string text;
        bool accepted;
    };
    // The limit counts code points, not bytes: 64 of U+00E9 take 128 bytes and 64 of U+1D49C take
    // 256, and both pass, while 65 plain letters fail at 65 bytes. Blanks matter at the ends only,
    // so U+00A0 fails in front of Ada but passes between two words. Control characters and angle
    // brackets fail inside the name as well.
    const Case cases[] = {
        {"a plain name", "Ada Lovelace", true},
        {"64 letters", repeated("a", 64), true},
        {"65 letters", repeated("a", 65), false},
        {"64 two-byte characters", repeated("\u00e9", 64), true},
        {"65 two-byte characters", repeated("\u00e9", 65), false},
        {"64 four-byte characters", repeated("\U0001D49C", 64), true},
        {"65 four-byte characters", repeated("\U0001D49C", 65), false},
        {"empty", "", false},
        {"a leading blank", " Ada", false},
        {"a trailing blank", "Ada ", false},
        {"a leading no-break space", "\u00a0Ada", false},
        {"a trailing ideographic space", "Ada\u3000", false},
        {"blanks only", "   ", false},
        {"a tab inside", "Ada\tLovelace", false},
        {"a line feed inside", "Ada\nLovelace", false},
        {"U+0000 inside", std::string("Ada\0L", 5), false},
        {"U+001F inside", "Ada\x1f", false},
        {"U+007F inside", "Ada\x7fL", false},
        {"U+0085 inside", "Ada\u0085L", false},
        {"U+009F inside", "Ada\u009fL", false},
        {"U+00A0 inside is kept", "Ada\u00a0Lovelace", true},
        {"a less-than sign", "Ada <3", false},
        {"a greater-than sign", "Ada>", false},
        {"a markup tag", "<b>Ada</b>", false},
        {"not UTF-8", "Ada\xff", false},
    };
    for (const Case& c : cases) {
        auto validated = validate_display_name(c.text);
        EXPECT_EQ(validated.has_value(), c.accepted) << c.name;
        if (validated) {
            EXPECT_EQ(*validated, c.text) << c.name << ": never shortened or cleaned";
        }
    }
}

// --- the owner profile file ---

fs::path write_profile(const fs::path& data_home, std::string_view content) {
    // The data home is a parameter so that a test can fill the XDG folder or the one under HOME.
    fs::create_directories(data_home / "selka");
    fs::path file = data_home / "selka" / "owner-profile.json";
    // Binary mode keeps the bytes and so the exact size, and truncation lets a later call replace
    // an earlier profile.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return file;
}

// {"display_name":"Ada"} padded with white space after the object to `size` bytes.
std::string padded_profile(std::size_t size) {
    std::string text = R"({"display_name":"Ada"})";
    // The object itself takes 22 bytes, so a size of 4,096 adds 4,074 blanks. A size below 22
    // would cut the object short.
    text.resize(size, ' ');
    return text;
}

TEST(ReadOwnerDisplayName, TakesOnlyAStringNameFromOneStrictJsonObject) {
    struct Case {
        const char* name;
        std::string content;
        // An empty value stands for every kind of refusal alike; the reader does not tell a broken
        // file from a forbidden name.
        std::optional<std::string> expected;
    };
    // Raw literals leave escapes such as \t undecoded, so the file holds them as JSON escapes. The
    // name rules apply to the decoded text, which is why an escaped tab fails although the JSON is
    // valid. The two padded files hold the same object and differ by one blank, so the file size
    // alone decides between them.
    const Case cases[] = {
        {"a valid name", R"({"display_name":"Ada"})", "Ada"},
        {"other members are ignored", R"({"avatar":[1],"display_name":"Ada","email":null})", "Ada"},
        {"multi-byte name", R"({"display_name":"\u00c9lodie \u00d8sterg\u00e5rd"})",
         "\u00c9lodie \u00d8sterg\u00e5rd"},
        {"64 characters", R"({"display_name":")" + repeated("\u00e9", 64) + R"("})", repeated("\u00e9", 64)},
        {"65 characters", R"({"display_name":")" + repeated("\u00e9", 65) + R"("})", std::nullopt},
        {"the name breaks a rule", R"({"display_name":" Ada"})", std::nullopt},
        {"an escaped tab", R"({"display_name":"Ada\tL"})", std::nullopt},
        {"an escaped U+0085", R"({"display_name":"Ada\u0085"})", std::nullopt},
        {"a number", R"({"display_name":42})", std::nullopt},
        {"null", R"({"display_name":null})", std::nullopt},
        {"no such member", R"({"name":"Ada"})", std::nullopt},
        {"a top-level array", R"([{"display_name":"Ada"}])", std::nullopt},
        {"a top-level string", R"("Ada")", std::nullopt},
        {"trailing garbage", R"({"display_name":"Ada"} x)", std::nullopt},
        {"two documents", R"({"display_name":"Ada"}{})", std::nullopt},
        {"a repeated member", R"({"display_name":"Ada","display_name":"Eve"})", std::nullopt},
        {"broken JSON", R"({"display_name":"Ada")", std::nullopt},
        {"an empty file", "", std::nullopt},
        {"white space after the object", "{\"display_name\":\"Ada\"}\n\t ", "Ada"},
        {"exactly 4,096 bytes", padded_profile(4'096), "Ada"},
        {"4,097 bytes", padded_profile(4'097), std::nullopt},
    };
    for (const Case& c : cases) {
        IsolatedUser user;
        write_profile(user.data_home(), c.content);
        EXPECT_EQ(read_owner_display_name(), c.expected) << c.name;
    }
}

TEST(ReadOwnerDisplayName, FindsTheDataHomeFromAnAbsoluteXdgDataHomeOrElseHome) {
    IsolatedUser user;
    // The two files hold different names, so each result below tells which folder was read.
    write_profile(user.data_home(), R"({"display_name":"From XDG"})");
    write_profile(user.home() / ".local" / "share", R"({"display_name":"From HOME"})");
    EXPECT_EQ(read_owner_display_name(), "From XDG");

    user.env().set("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(read_owner_display_name(), "From HOME") << "a relative XDG_DATA_HOME is not used";

    // An empty value counts as unset; it does not turn into a path relative to the working
    // directory.
    user.env().set("XDG_DATA_HOME", "");
    EXPECT_EQ(read_owner_display_name(), "From HOME");

    user.env().unset("XDG_DATA_HOME");
    EXPECT_EQ(read_owner_display_name(), "From HOME");

    // XDG_DATA_HOME is still unset from the step above, so removing HOME leaves no base folder at
    // all.
    user.env().unset("HOME");
    EXPECT_EQ(read_owner_display_name(), std::nullopt) << "no data home, no name";
}

TEST(ReadOwnerDisplayName, FollowsALinkToARegularFileAndNothingElse) {
    IsolatedUser user;
    fs::create_directories(user.data_home() / "selka");
    const fs::path profile = user.data_home() / "selka" / "owner-profile.json";

    fs::path target = user.root() / "elsewhere.json";
    std::ofstream(target) << R"({"display_name":"Linked"})";
    // The link is followed, so what counts is the kind of file at its end.
    fs::create_symlink(target, profile);
    EXPECT_EQ(read_owner_display_name(), "Linked");

    // Removes the target only; the link stays and now points to nothing.
    fs::remove(target);
    EXPECT_EQ(read_owner_display_name(), std::nullopt) << "a dangling link";

    // Acts on the link itself, which frees the path for the directory; creating it over the link
    // would fail.
    fs::remove(profile);
    fs::create_directory(profile);
    EXPECT_EQ(read_owner_display_name(), std::nullopt) << "a directory";
    fs::remove(profile);

    // This device opens normally and never reaches an end of file, so a reader that waited for the
    // end would not return.
    fs::create_symlink("/dev/zero", profile);
    EXPECT_EQ(read_owner_display_name(), std::nullopt) << "a link to a device";
}

TEST(SelkaOwnerDisplayName, AnswersNullWithoutWaitingForAFifoAtTheProfilePath) {
    IsolatedUser user;
    fs::create_directories(user.data_home() / "selka");
    const fs::path profile = user.data_home() / "selka" / "owner-profile.json";
    // Mode 0600 lets the user read and write the FIFO, so a lack of permission is not what keeps
    // the name away.
    ASSERT_EQ(::mkfifo(profile.c_str(), 0600), 0);
    // Nobody ever opens the other end: a blocking open or read would never return, and
    // the call would get no answer.
    test::Answer answer = call("selka_owner_display_name", "main");
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.json, R"({"display_name":null})");
}

TEST(SelkaOwnerDisplayName, ResolvesTheValidatedNameOrNull) {
    IsolatedUser user;
    // The detached app has no hub session, so this command works without one. A missing file is an
    // ordinary answer of null, not a rejection.
    EXPECT_EQ(call("selka_owner_display_name", "main").json, R"({"display_name":null})") << "no file";
    // The angle brackets break a name rule; the answer is the same null as for no file, with no
    // cleaned-up name in its place.
    write_profile(user.data_home(), R"({"display_name":"Ada <script>"})");
    EXPECT_EQ(call("selka_owner_display_name", "main").json, R"({"display_name":null})");
    // Replaces the refused profile, and the next call sees it: the file is read anew for each
    // command.
    write_profile(user.data_home(), R"({"display_name":"Ada Lovelace"})");
    test::Answer answer = call("selka_owner_display_name", "main");
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.json, R"({"display_name":"Ada Lovelace"})");
}

} // namespace
} // namespace selka
