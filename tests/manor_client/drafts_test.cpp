#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "custody_fixtures.hpp"
#include "manor_client/drafts.hpp"
#include "manor_client/identity.hpp"
#include "manor_client/sealed_store.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "probe_process.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::IsolatedUser;

constexpr std::string_view kNewId = "<new id>";

using test::span_of;

Json parse(std::string_view text) {
    auto value = read_json(text);
    if (!value) throw std::invalid_argument("bad JSON in a test: " + value.error().message);
    return std::move(*value);
}

void seed_drafts(const fs::path& data_dir, std::string_view payload) {
    auto written = write_private_store((data_dir / "drafts.json").string(), span_of(payload));
    if (!written) throw std::runtime_error("write_private_store: " + written.error().text());
}

std::string drafts_payload(const fs::path& data_dir) {
    auto payload = read_private_store((data_dir / "drafts.json").string());
    if (!payload) throw std::runtime_error("read_private_store: " + payload.error().text());
    return {reinterpret_cast<const char*>(payload->data()), payload->size()};
}

using test::FileSnapshot;
using test::snapshot;

// A data folder as the identity step leaves it: owner-only, present.
fs::path make_data_dir(const IsolatedUser& user, std::string_view name = "app") {
    fs::path dir = user.root() / std::string(name);
    test::make_dir(dir);
    return dir;
}

std::string outcome(const tl::expected<void, ManorError>& result) {
    if (result) return "ok";
    return result.error().kind() == ManorError::Kind::Local ? result.error().text()
                                                            : "not LOCAL: " + result.error().display();
}

std::string outcome(const tl::expected<bool, ManorError>& result) {
    if (result) return *result ? "true" : "false";
    return result.error().kind() == ManorError::Kind::Local ? result.error().text()
                                                            : "not LOCAL: " + result.error().display();
}

// Compares a list with an expected one in which a client_msg_id of "<new id>" stands for
// a freshly made id (16 lower-case hex digits). "" when they match, else why not.
std::string compare_with_new_ids(const Json& actual, Json expected) {
    if (!actual.is_array() || actual.size() != expected.size())
        return "expected " + write_sorted_compact(expected) + ", got " + write_sorted_compact(actual);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        Json& want = expected[i];
        if (!want.is_object() || !want.contains("client_msg_id") || want["client_msg_id"] != kNewId) continue;
        const Json& got = actual[i];
        if (!got.is_object() || !got.contains("client_msg_id") || !got["client_msg_id"].is_string() ||
            !is_lower_hex(got["client_msg_id"].get<std::string>(), 16))
            return "entry " + std::to_string(i) + " has no fresh id: " + write_sorted_compact(got);
        want["client_msg_id"] = got["client_msg_id"];
    }
    if (!json_equal(actual, expected))
        return "expected " + write_sorted_compact(expected) + ", got " + write_sorted_compact(actual);
    return "";
}

// ---- saving -------------------------------------------------------------------------

TEST(QueueOutboxDraft, FirstSaveCreatesTheFileWithOneEntryInMemberOrder) {
    IsolatedUser user;
    const fs::path data_dir = make_data_dir(user);
    auto seconds_now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const auto earliest = seconds_now();
    ASSERT_EQ(outcome(queue_outbox_draft(data_dir.string(), "hello")), "ok");
    const auto latest = seconds_now();

    const std::string payload = drafts_payload(data_dir);
    const Json drafts = parse(payload);
    ASSERT_TRUE(drafts.is_array() && drafts.size() == 1) << payload;
    const std::string id = drafts[0].value("client_msg_id", "");
    EXPECT_TRUE(is_lower_hex(id, 16)) << id;
    ASSERT_TRUE(drafts[0]["saved_at"].is_number_integer()) << payload;
    const auto saved_at = drafts[0]["saved_at"].get<std::int64_t>();
    EXPECT_GE(saved_at, earliest);
    EXPECT_LE(saved_at, latest);
    const std::string expected = fmt::format(R"([
  {{
    "client_msg_id": "{}",
    "saved_at": {},
    "state": "LOCAL_DRAFT_NOT_SENT",
    "text": "hello"
  }}
])",
                                             id, saved_at);
    EXPECT_EQ(payload, expected);
    EXPECT_EQ(test::permissions_of(data_dir / "drafts.json"), 0600u);
    EXPECT_TRUE(fs::exists(data_dir / ".drafts.lock"));
}

TEST(QueueOutboxDraft, AppendsTextsUnchangedOldestFirst) {
    IsolatedUser user;
    const fs::path data_dir = make_data_dir(user);
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"empty", ""},
        {"surrounding blanks", "  padded \n"},
        {"quote and backslash", "say \"hi\" \\ bye"},
        {"non-ASCII", "ünïcödé ✓"},
        {"control character", std::string("a\x01z")},
    };
    for (const auto& c : cases)
        ASSERT_EQ(outcome(queue_outbox_draft(data_dir.string(), c.text)), "ok") << c.name;

    const Json listed = load_local_drafts(data_dir.string());
    auto strict = read_drafts_file(data_dir.string());
    ASSERT_TRUE(strict.has_value()) << strict.error().text();
    EXPECT_TRUE(json_equal(*strict, listed));
    ASSERT_EQ(listed.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(listed[i].value("text", "<none>"), cases[i].text) << cases[i].name;
        EXPECT_EQ(listed[i].value("state", ""), kDraftStateLocal) << cases[i].name;
        EXPECT_EQ(listed[i].size(), 4u) << cases[i].name;
    }
}

TEST(QueueOutboxDraft, KeepsEveryOtherElementOfTheList) {
    IsolatedUser user;
    const fs::path data_dir = make_data_dir(user);
    const std::string existing =
        R"([1,"loose text",null,{"zeta":{"b":1,"a":2},"text":"t","client_msg_id":"a","state":"X"}])";
    seed_drafts(data_dir, existing);
    ASSERT_EQ(outcome(queue_outbox_draft(data_dir.string(), "new")), "ok");

    const Json drafts = parse(drafts_payload(data_dir));
    ASSERT_EQ(drafts.size(), 5u);
    const Json before = parse(existing);
    for (std::size_t i = 0; i < before.size(); ++i)
        EXPECT_TRUE(json_equal(drafts[i], before[i]))
            << "element " << i << ": " << write_sorted_compact(drafts[i]);
    EXPECT_EQ(drafts[4].value("text", ""), "new");
}

TEST(QueueOutboxDraft, RefusesASaveBeyondTheSealedBoundAndKeepsTheFile) {
    IsolatedUser user;
    const fs::path data_dir = make_data_dir(user);
    ASSERT_EQ(outcome(queue_outbox_draft(data_dir.string(), "small")), "ok");
    const FileSnapshot before = snapshot(data_dir / "drafts.json");
    EXPECT_EQ(outcome(queue_outbox_draft(data_dir.string(), std::string(kSealedPayloadBound, 'x'))),
              "private payload exceeds bound");
    EXPECT_TRUE(snapshot(data_dir / "drafts.json") == before);
}

// ---- discarding ---------------------------------------------------------------------

TEST(DeleteOutboxDraft, RemovesOnlyTheFirstExactMatchAndOtherwiseWritesNothing) {
    IsolatedUser user;
    const std::string fixture = R"([
        {"client_msg_id":"aaaa","saved_at":1,"state":"LOCAL_DRAFT_NOT_SENT","text":"first"},
        {"client_msg_id":5,"text":"numeric id"},
        7,
        {"client_msg_id":"dup","text":"dup one"},
        {"client_msg_id":"dup","text":"dup two","extra":[1]}
    ])";
    auto without = [&fixture](std::size_t index) {
        Json list = parse(fixture);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
        return list;
    };
    struct Case {
        const char* name;
        std::string id;
        bool removed;
        Json remaining{}; // when removed
    };
    const Case cases[] = {
        {"unknown id", "zzzz", false},
        {"numeric id never matches", "5", false},
        {"id in another case", "AAAA", false},
        {"empty id", "", false},
        {"plain match", "aaaa", true, without(0)},
        {"first of two with one id", "dup", true, without(3)},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path data_dir = make_data_dir(user, "app-" + std::to_string(n++));
        seed_drafts(data_dir, fixture);
        const FileSnapshot before = snapshot(data_dir / "drafts.json");
        auto removed = delete_outbox_draft(data_dir.string(), c.id);
        ASSERT_EQ(outcome(removed), c.removed ? "true" : "false") << c.name;
        if (!c.removed) {
            EXPECT_TRUE(snapshot(data_dir / "drafts.json") == before) << c.name << ": the file was written";
            continue;
        }
        EXPECT_EQ(compare_with_new_ids(parse(drafts_payload(data_dir)), c.remaining), "") << c.name;
    }
}

TEST(DeleteOutboxDraft, DiscardingTheOnlyDraftLeavesAnEmptyList) {
    IsolatedUser user;
    const fs::path data_dir = make_data_dir(user);
    ASSERT_EQ(outcome(queue_outbox_draft(data_dir.string(), "only")), "ok");
    const std::string id = load_local_drafts(data_dir.string())[0].value("client_msg_id", "");
    ASSERT_EQ(outcome(delete_outbox_draft(data_dir.string(), id)), "true");
    EXPECT_EQ(drafts_payload(data_dir), "[]");
}

TEST(DeleteOutboxDraft, FindsNothingToRemoveWithoutADraftsFile) {
    IsolatedUser user;
    const fs::path data_dir = make_data_dir(user);
    EXPECT_EQ(outcome(delete_outbox_draft(data_dir.string(), "aaaa")), "false");
    EXPECT_FALSE(fs::exists(data_dir / "drafts.json"));
    EXPECT_TRUE(load_local_drafts(data_dir.string()).empty());
}

// ---- a file that cannot be used -----------------------------------------------------

TEST(DraftsFile, RefusesAnUnusableFileWithoutTouchingItAndListsNothing) {
    IsolatedUser user;
    struct Case {
        const char* name;
        bool sealed;
        std::string content;
        std::string expected; // exact text, or a prefix when it ends with ": "
    };
    const Case cases[] = {
        {"not JSON", true, "nope", "invalid drafts.json: "},
        {"an object", true, R"({"text":"a"})", "invalid drafts.json: "},
        {"two arrays", true, "[][]", "invalid drafts.json: "},
        {"invalid UTF-8", true, "[\"\xff\"]", "invalid drafts.json: "},
        {"in clear", false, "[]", "private store is not DPAPI sealed"},
        {"damaged seal", false, "<damaged>", "CryptUnprotectData: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path data_dir = make_data_dir(user, "app-" + std::to_string(n++));
        const fs::path file = data_dir / "drafts.json";
        if (c.sealed) {
            seed_drafts(data_dir, c.content);
        } else if (c.content == "<damaged>") {
            seed_drafts(data_dir, "[]");
            std::string bytes = test::read_file(file);
            bytes.back() ^= 0x01;
            test::write_file(file, bytes);
        } else {
            test::write_file(file, c.content);
        }
        const FileSnapshot before = snapshot(file);
        auto matches = [&c](const std::string& text) {
            return c.expected.ends_with(": ") ? text.starts_with(c.expected) : text == c.expected;
        };
        const std::string queued = outcome(queue_outbox_draft(data_dir.string(), "x"));
        EXPECT_TRUE(matches(queued)) << c.name << ": save gave " << queued;
        const std::string deleted = outcome(delete_outbox_draft(data_dir.string(), "x"));
        EXPECT_TRUE(matches(deleted)) << c.name << ": discard gave " << deleted;
        const std::string migrated = outcome(migrate_legacy_drafts(data_dir.string()));
        EXPECT_TRUE(matches(migrated)) << c.name << ": conversion gave " << migrated;
        auto strict = read_drafts_file(data_dir.string());
        ASSERT_FALSE(strict.has_value()) << c.name;
        EXPECT_TRUE(matches(strict.error().text())) << c.name << ": read gave " << strict.error().text();
        const Json listed = load_local_drafts(data_dir.string());
        EXPECT_TRUE(listed.is_array() && listed.empty()) << c.name;
        EXPECT_TRUE(snapshot(file) == before) << c.name << ": the file was written";
    }
}

TEST(DraftsFile, EveryChangeFailsWhenTheDataFolderIsMissing) {
    IsolatedUser user;
    const fs::path data_dir = user.root() / "gone";
    EXPECT_EQ(outcome(queue_outbox_draft(data_dir.string(), "x")), "CUSTODY_MISSING");
    EXPECT_EQ(outcome(delete_outbox_draft(data_dir.string(), "x")), "CUSTODY_MISSING");
    EXPECT_EQ(outcome(migrate_legacy_drafts(data_dir.string())), "CUSTODY_MISSING");
    EXPECT_TRUE(load_local_drafts(data_dir.string()).empty());
    EXPECT_FALSE(fs::exists(data_dir));
}

TEST(DraftsFile, ChangesFailBusyWhileAnotherProcessHoldsTheDraftsLock) {
    IsolatedUser user;
    const fs::path data_dir = make_data_dir(user);
    ASSERT_EQ(outcome(queue_outbox_draft(data_dir.string(), "kept")), "ok");
    const FileSnapshot before = snapshot(data_dir / "drafts.json");
    test::ProbeLockHolder holder(data_dir, kDraftsLockName);
    ASSERT_TRUE(holder.holding()) << holder.failure();

    EXPECT_EQ(outcome(queue_outbox_draft(data_dir.string(), "x")), "CUSTODY_BUSY");
    EXPECT_EQ(outcome(delete_outbox_draft(data_dir.string(), "x")), "CUSTODY_BUSY");
    EXPECT_EQ(outcome(migrate_legacy_drafts(data_dir.string())), "CUSTODY_BUSY");
    auto started = ensure_device_identity(data_dir.string());
    ASSERT_FALSE(started.has_value()) << "the start-up conversion needs the drafts lock too";
    EXPECT_EQ(started.error().text(), "CUSTODY_BUSY");
    // The display list takes no lock.
    const Json listed = load_local_drafts(data_dir.string());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].value("text", ""), "kept");
    EXPECT_TRUE(snapshot(data_dir / "drafts.json") == before);

    test::ProbeRun released = holder.release();
    ASSERT_TRUE(released.succeeded()) << released.describe();
    EXPECT_EQ(outcome(queue_outbox_draft(data_dir.string(), "after")), "ok");
}

// ---- converting drafts saved without an id -------------------------------------------

TEST(MigrateLegacyDrafts, GivesEntriesWithoutAStringIdAFreshOneOrRefusesTheWholeFile) {
    IsolatedUser user;
    enum class Expect { Converted, Untouched, Refused };
    struct Case {
        const char* name;
        std::string file;
        Expect expect;
        std::string converted{}; // for Converted, with "<new id>" for each fresh id
    };
    const Case cases[] = {
        {"text only", R"([{"text":"a"}])", Expect::Converted,
         R"([{"client_msg_id":"<new id>","state":"LEGACY_DELIVERY_UNKNOWN","text":"a"}])"},
        {"numeric id", R"([{"client_msg_id":5,"state":"LOCAL_DRAFT_NOT_SENT","text":"b","saved_at":9}])",
         Expect::Converted,
         R"([{"client_msg_id":"<new id>","state":"LEGACY_DELIVERY_UNKNOWN","text":"b","saved_at":9}])"},
        {"null id", R"([{"client_msg_id":null,"text":""}])", Expect::Converted,
         R"([{"client_msg_id":"<new id>","state":"LEGACY_DELIVERY_UNKNOWN","text":""}])"},
        {"mixed, extra members kept",
         R"([{"client_msg_id":"keep","state":"ANY","text":"k"},{"text":"c","extra":{"z":1,"a":[true]}}])",
         Expect::Converted,
         R"([{"client_msg_id":"keep","state":"ANY","text":"k"},)"
         R"({"client_msg_id":"<new id>","state":"LEGACY_DELIVERY_UNKNOWN","text":"c","extra":{"a":[true],"z":1}}])"},
        {"empty list", "[]", Expect::Untouched},
        {"all with ids",
         R"([{"client_msg_id":"x","text":"t"},{"client_msg_id":"y","state":"ODD","text":"u"}])",
         Expect::Untouched},
        {"an id but no text, after one to convert", R"([{"text":"a"},{"client_msg_id":"x"}])",
         Expect::Refused},
        {"a number after one to convert", R"([{"text":"a"},7])", Expect::Refused},
        {"a bare string", R"(["just text"])", Expect::Refused},
        {"text a number", R"([{"text":5}])", Expect::Refused},
        {"text null", R"([{"client_msg_id":"x","text":null}])", Expect::Refused},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path data_dir = make_data_dir(user, "app-" + std::to_string(n++));
        seed_drafts(data_dir, c.file);
        const FileSnapshot before = snapshot(data_dir / "drafts.json");
        const std::string result = outcome(migrate_legacy_drafts(data_dir.string()));
        switch (c.expect) {
        case Expect::Converted:
            EXPECT_EQ(result, "ok") << c.name;
            EXPECT_EQ(compare_with_new_ids(parse(drafts_payload(data_dir)), parse(c.converted)), "")
                << c.name;
            break;
        case Expect::Untouched:
            EXPECT_EQ(result, "ok") << c.name;
            EXPECT_TRUE(snapshot(data_dir / "drafts.json") == before) << c.name << ": the file was written";
            break;
        case Expect::Refused:
            EXPECT_EQ(result, "legacy draft missing text") << c.name;
            EXPECT_TRUE(snapshot(data_dir / "drafts.json") == before) << c.name << ": the file was written";
            break;
        }
    }
}

TEST(MigrateLegacyDrafts, DoesNothingWithoutADraftsFile) {
    IsolatedUser user;
    const fs::path data_dir = make_data_dir(user);
    EXPECT_EQ(outcome(migrate_legacy_drafts(data_dir.string())), "ok");
    EXPECT_FALSE(fs::exists(data_dir / "drafts.json"));
}

// The identity step converts at every start, not only the first, and a refused
// conversion stops the start.
TEST(MigrateLegacyDrafts, RunsAtEveryStartAndARefusalStopsTheStart) {
    IsolatedUser user;
    const fs::path data_dir = user.root() / "app";
    {
        auto first = ensure_device_identity(data_dir.string());
        ASSERT_TRUE(first.has_value()) << first.error().display();
    }
    seed_drafts(data_dir, R"([{"text":"from the old client"}])");
    {
        auto second = ensure_device_identity(data_dir.string());
        ASSERT_TRUE(second.has_value()) << second.error().display();
    }
    EXPECT_EQ(
        compare_with_new_ids(
            parse(drafts_payload(data_dir)),
            parse(
                R"([{"client_msg_id":"<new id>","state":"LEGACY_DELIVERY_UNKNOWN","text":"from the old client"}])")),
        "");

    seed_drafts(data_dir, R"([{"text":"fine"},{"client_msg_id":"x"}])");
    const FileSnapshot before = snapshot(data_dir / "drafts.json");
    auto refused = ensure_device_identity(data_dir.string());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ManorError::Kind::Local);
    EXPECT_EQ(refused.error().text(), "legacy draft missing text");
    EXPECT_TRUE(snapshot(data_dir / "drafts.json") == before);
}

// ---- the composer's unsent text ------------------------------------------------------

std::string outcome(const tl::expected<std::string, ManorError>& result) {
    if (result) return "text:" + *result;
    return result.error().kind() == ManorError::Kind::Local ? result.error().text()
                                                            : "not LOCAL: " + result.error().display();
}

// Kept sealed and owner-only, replaced whole by the next keep, gone with an empty one, and
// read back as kept; the drafts beside it are never touched.
TEST(UnsentText, IsKeptSealedOwnerOnlyReplacedWholeAndGoneWhenEmpty) {
    IsolatedUser user;
    const fs::path data_dir = make_data_dir(user);
    const fs::path file = data_dir / std::string(kUnsentFileName);
    EXPECT_EQ(outcome(read_unsent_text(data_dir.string())), "text:");
    ASSERT_EQ(outcome(queue_outbox_draft(data_dir.string(), "a draft")), "ok");
    const FileSnapshot drafts = snapshot(data_dir / "drafts.json");

    const std::string words = "Half a thought \u00e9\n and a second line";
    struct Step {
        const char* name;
        std::string keep;
        std::string read; // what is read back afterwards
        bool file;        // whether the file is there afterwards
    };
    const Step steps[] = {
        {"first words", words, "text:" + words, true},
        {"a longer text", words + words, "text:" + words + words, true},
        {"at the bound", std::string(kUnsentTextBound, 'w'), "text:" + std::string(kUnsentTextBound, 'w'),
         true},
        {"beyond the bound", std::string(kUnsentTextBound + 1, 'w'),
         "text:" + std::string(kUnsentTextBound, 'w'), true},
        {"cleared", "", "text:", false},
        {"cleared again", "", "text:", false},
        {"typed again", "x", "text:x", true},
    };
    for (const Step& step : steps) {
        const std::string kept = outcome(keep_unsent_text(data_dir.string(), step.keep));
        EXPECT_EQ(kept, step.keep.size() > kUnsentTextBound ? "unsent text exceeds 1 MiB" : "ok")
            << step.name;
        EXPECT_EQ(outcome(read_unsent_text(data_dir.string())), step.read) << step.name;
        EXPECT_EQ(fs::exists(file), step.file) << step.name;
        if (step.file) {
            EXPECT_EQ(test::permissions_of(file), 0600u) << step.name;
            // Sealed: the words are nowhere in the file's bytes.
            EXPECT_EQ(test::read_file(file).find("Half a thought"), std::string::npos) << step.name;
        }
        // Written atomically: no temporary file of a writer is left beside it.
        for (const auto& entry : fs::directory_iterator(data_dir))
            EXPECT_EQ(entry.path().filename().string().find("selka-tmp"), std::string::npos)
                << step.name << ": " << entry.path();
    }
    EXPECT_TRUE(snapshot(data_dir / "drafts.json") == drafts);
}

// A writer killed between its temporary's write and the rename leaves a sealed copy of
// the words. A clear leaves none of them, and a keep none that is stale, even one named
// with this process's id (a new process can be given the id of the one killed); what is
// no temporary of the composer's file, or no plain file of this user, stays.
TEST(UnsentText, AClearOrAKeepLeavesNoCopyOfEarlierWordsBehind) {
    IsolatedUser user;
    const fs::path data_dir = make_data_dir(user);
    const fs::path file = data_dir / std::string(kUnsentFileName);
    const fs::path outside = user.root() / "outside";
    test::write_file(outside, "not ours to remove");
    const pid_t dead = test::gone_pid();
    const std::vector<std::string> kept_apart = {
        fmt::format(".drafts.json.selka-tmp-{}-0", ::getpid()), // another store's, of a live writer
        fmt::format(".composer.json.selka-tmp-{}-1", dead),     // a link
        fmt::format(".composer.json.selka-tmp-{}-2", dead),     // a directory
        fmt::format(".composer.json.selka-tmp-{}-3x", dead),    // no temporary's name
    };
    test::write_file(data_dir / kept_apart[0], "drafts");
    test::make_symlink(outside, data_dir / kept_apart[1]);
    test::make_dir(data_dir / kept_apart[2]);
    test::write_file(data_dir / kept_apart[3], "other");

    const struct {
        const char* name;
        std::string keep;
        bool file; // whether the file is there afterwards
    } steps[] = {{"cleared", "", false}, {"kept anew", "new words", true}};
    for (const auto& step : steps) {
        ASSERT_EQ(outcome(keep_unsent_text(data_dir.string(), "words to forget")), "ok") << step.name;
        const std::string sealed = test::read_file(file);
        const std::vector<std::string> copies = {
            fmt::format(".composer.json.selka-tmp-{}-0", dead),
            fmt::format(".composer.json.selka-tmp-{}-7", ::getpid()),
            fmt::format(".composer.json.selka-publish-{}-1-2", dead),
        };
        for (const std::string& copy : copies)
            test::write_file(data_dir / copy, sealed);

        ASSERT_EQ(outcome(keep_unsent_text(data_dir.string(), step.keep)), "ok") << step.name;
        EXPECT_EQ(fs::exists(file), step.file) << step.name;
        EXPECT_EQ(outcome(read_unsent_text(data_dir.string())), "text:" + step.keep) << step.name;
        for (const std::string& copy : copies)
            EXPECT_FALSE(fs::exists(fs::symlink_status(data_dir / copy))) << step.name << ": " << copy;
        for (const std::string& other : kept_apart)
            EXPECT_TRUE(fs::exists(fs::symlink_status(data_dir / other))) << step.name << ": " << other;
        EXPECT_EQ(test::read_file(outside), "not ours to remove") << step.name;
    }
}

// A file that is not a sealed {"text": string} within the bound is refused, not shown.
TEST(UnsentText, RefusesAnUnusableFile) {
    IsolatedUser user;
    const struct {
        const char* name;
        bool sealed;
        std::string content;
        std::string expected; // exact text, or a prefix when it ends with ": "
    } cases[] = {
        {"not JSON", true, "nope", "invalid composer.json: "},
        {"an array", true, R"(["a"])", "invalid composer.json: expected a text"},
        {"a number for text", true, R"({"text":7})", "invalid composer.json: expected a text"},
        {"beyond the bound", true, R"({"text":")" + std::string(kUnsentTextBound + 1, 'w') + R"("})",
         "invalid composer.json: text exceeds 1 MiB"},
        {"in clear", false, R"({"text":"a"})", "private store is not DPAPI sealed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path data_dir = make_data_dir(user, "unsent-" + std::to_string(n++));
        const fs::path file = data_dir / std::string(kUnsentFileName);
        if (c.sealed) {
            auto written = write_private_store(file.string(), span_of(c.content));
            ASSERT_TRUE(written) << c.name;
        } else {
            test::write_file(file, c.content);
        }
        const std::string read = outcome(read_unsent_text(data_dir.string()));
        const bool matches = c.expected.ends_with(": ") ? read.starts_with(c.expected) : read == c.expected;
        EXPECT_TRUE(matches) << c.name << ": " << read.substr(0, 120);
    }
}

// The outgoing editor's words are kept the same way in a file of their own: sealed,
// owner-only, replaced whole, bounded, gone when cleared; the composer's words beside
// them are neither read nor touched, and an unusable file is refused under its own name.
TEST(UnsentText, TheOutgoingEditorsWordsAreKeptApartFromTheComposersTheSameWay) {
    IsolatedUser user;
    const fs::path data_dir = make_data_dir(user);
    const std::string dir = data_dir.string();
    const fs::path file = data_dir / std::string(kOutgoingUnsentFileName);
    const auto read_outgoing = [&] { return outcome(read_unsent_text(dir, kOutgoingUnsentFileName)); };
    EXPECT_EQ(read_outgoing(), "text:");
    ASSERT_EQ(outcome(keep_unsent_text(dir, "the composer's words")), "ok");
    const FileSnapshot composer = snapshot(data_dir / std::string(kUnsentFileName));

    const std::string reply = R"({"kind":"REPLY","body":"Saturday w\u00f6rks","to":"s@example.com"})";
    const std::string big(kUnsentTextBound, 'w');
    const struct {
        const char* name;
        std::string keep;
        std::string kept; // what the keep answers
        std::string read; // what is read back afterwards
        bool file;        // whether the file is there afterwards
    } steps[] = {
        {"a half-typed reply", reply, "ok", "text:" + reply, true},
        {"at the bound", big, "ok", "text:" + big, true},
        {"beyond the bound", big + "w", "unsent text exceeds 1 MiB", "text:" + big, true},
        {"typed on", reply + " ", "ok", "text:" + reply + " ", true},
        {"sent or discarded", "", "ok", "text:", false},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(outcome(keep_unsent_text(dir, step.keep, kOutgoingUnsentFileName)), step.kept) << step.name;
        EXPECT_EQ(read_outgoing(), step.read) << step.name;
        EXPECT_EQ(fs::exists(file), step.file) << step.name;
        if (step.file) {
            EXPECT_EQ(test::permissions_of(file), 0600u) << step.name;
            EXPECT_EQ(test::read_file(file).find("Saturday"), std::string::npos) << step.name << ": in clear";
        }
        for (const auto& entry : fs::directory_iterator(data_dir))
            EXPECT_EQ(entry.path().filename().string().find("selka-tmp"), std::string::npos)
                << step.name << ": " << entry.path();
        EXPECT_TRUE(snapshot(data_dir / std::string(kUnsentFileName)) == composer) << step.name;
        EXPECT_EQ(outcome(read_unsent_text(dir)), "text:the composer's words") << step.name;
    }

    ASSERT_TRUE(write_private_store(file.string(), span_of(std::string_view(R"(["a"])"))));
    EXPECT_EQ(read_outgoing(), "invalid outgoing-editor.json: expected a text");
    test::ProbeLockHolder holder(data_dir, kDraftsLockName);
    ASSERT_TRUE(holder.holding()) << holder.failure();
    EXPECT_EQ(outcome(keep_unsent_text(dir, "x", kOutgoingUnsentFileName)), "CUSTODY_BUSY");
    EXPECT_EQ(read_outgoing(), "CUSTODY_BUSY");
    ASSERT_TRUE(holder.release().succeeded());
}

// Keeping and reading both wait for the drafts lock that another process holds.
TEST(UnsentText, WaitsForTheDraftsLockAndFailsBusyWhileAnotherProcessHoldsIt) {
    IsolatedUser user;
    const fs::path data_dir = make_data_dir(user);
    ASSERT_EQ(outcome(keep_unsent_text(data_dir.string(), "kept")), "ok");
    const FileSnapshot before = snapshot(data_dir / std::string(kUnsentFileName));
    test::ProbeLockHolder holder(data_dir, kDraftsLockName);
    ASSERT_TRUE(holder.holding()) << holder.failure();
    EXPECT_EQ(outcome(keep_unsent_text(data_dir.string(), "x")), "CUSTODY_BUSY");
    EXPECT_EQ(outcome(keep_unsent_text(data_dir.string(), "")), "CUSTODY_BUSY");
    EXPECT_EQ(outcome(read_unsent_text(data_dir.string())), "CUSTODY_BUSY");
    EXPECT_TRUE(snapshot(data_dir / std::string(kUnsentFileName)) == before);
    test::ProbeRun released = holder.release();
    ASSERT_TRUE(released.succeeded()) << released.describe();
    EXPECT_EQ(outcome(read_unsent_text(data_dir.string())), "text:kept");
}

} // namespace
} // namespace selka
