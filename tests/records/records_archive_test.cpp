// The records runner against real children: the shipped records-store script under the
// real python3 on archives the fixture writer made, and stand-in python3 programs first
// on PATH for every way a child can misbehave. Each answer must be its sentence, come
// within the run time, and leave no process of the child's group behind.
#include "records/records_archive.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "records_fixtures.hpp"
#include "selka_tree_paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::conversation_id_of;
using test::poll_until;

// Children that answer get all the time a loaded machine may need to start python3; the
// cases that must meet the deadline choose short ones of their own.
const RecordsRunLimits kTestLimits{std::chrono::seconds(120), std::chrono::milliseconds(10)};

std::string sha256_hex_of(std::string_view text) {
    return hex_lower(sha256(text));
}

// An archive beside a store location that points at the shipped script.
struct Archive {
    // Declared first because members are initialised in declaration order and location below reads
    // dir.path(). Swapping the two would use dir before it is constructed.
    test::TempDir dir{"selka-records"};
    RecordsStoreLocation location{SELKA_RECORDS_STORE_SCRIPT, (dir.path() / "archive").string()};

    // The location already names the archive directory by now; the body fills it, so a test can
    // use location as soon as the constructor returns.
    explicit Archive(const Json& description) {
        test::write_records_archive(dir.path() / "archive", description);
    }
};

// One entry for the "conversations" list of an archive description. The digit stands for a whole
// id through conversation_id_of, and a test that needs optional fields such as privacy_scope adds
// them to the returned object.
Json conversation(char digit, std::string start, std::string text) {
    return Json{{"conversation_id", conversation_id_of(digit)},
                {"start_utc", std::move(start)},
                {"text", std::move(text)}};
}

TEST(RecordsStoreScript, CatalogueListsEveryConversationByStartWithItsDigest) {
    // The rows go in as c, a, b and must come out as b, a, c, so neither insertion order nor id
    // order passes. The half second matters too: '.' sorts before 'Z' as text, so comparing the
    // raw strings would put 07:00:00.5Z ahead of 07:00:00Z, while by time it is later.
    Json rows = Json::array({conversation('c', "2026-02-01T08:00:00Z", "third"),
                             conversation('a', "2026-02-01T07:00:00.5Z", "second"),
                             conversation('b', "2026-02-01T07:00:00Z", "first")});
    // Conversation a gets a privacy scope, b gets the redacted mark and c gets neither. The
    // expected rows carry a field just where it was set, so a default filled in by the script
    // would fail the comparison.
    rows[1]["privacy_scope"] = "OWNER_VISIBLE";
    rows[2]["redacted"] = true;
    Archive archive(Json{
        {"snapshot_id", "snap-1"}, {"captured_at_utc", "2026-02-02T00:00:00Z"}, {"conversations", rows}});
    // Taken before the first read and compared again at the end: asking the store a question must
    // not change the archive directory.
    const auto before = test::archive_state(archive.location.store_dir);

    RecordsAnswer catalog = read_local_records_catalog(archive.location, kTestLimits);
    ASSERT_TRUE(catalog) << catalog.error();
    const Json expected_rows = Json::array(
        {Json{{"conversation_id", conversation_id_of('b')},
              {"redacted", true},
              {"start_utc", "2026-02-01T07:00:00Z"}},
         Json{{"conversation_id", conversation_id_of('a')},
              {"privacy_scope", "OWNER_VISIBLE"},
              {"start_utc", "2026-02-01T07:00:00.5Z"}},
         Json{{"conversation_id", conversation_id_of('c')}, {"start_utc", "2026-02-01T08:00:00Z"}}});
    // The whole answer is compared, so an unexpected extra field fails as well. The digest is
    // taken over the sorted compact text of the rows array, which makes it depend on the order of
    // the rows as well as their content.
    EXPECT_EQ(
        write_sorted_compact(*catalog),
        write_sorted_compact(Json{{"captured_at_utc", "2026-02-02T00:00:00Z"},
                                  {"catalog_sha256", sha256_hex_of(write_sorted_compact(expected_rows))},
                                  {"conversations", expected_rows},
                                  {"snapshot_id", "snap-1"}}));
    EXPECT_EQ(test::archive_state(archive.location.store_dir), before);
}

TEST(RecordsStoreScript, CursorPagesWalkTheIndexOnceInIdOrder) {
    // Seven conversations share one start time and are inserted in scrambled order, so the order
    // seen below can come from the ids alone.
    Json rows = Json::array();
    for (char digit : std::string("e3a9b0c"))
        rows.push_back(conversation(digit, "2026-01-01T00:00:00Z", "x"));
    Archive archive(Json{{"conversations", rows}});
    const auto before = test::archive_state(archive.location.store_dir);

    struct Case {
        const char* name;
        std::uint64_t limit;
        std::vector<std::size_t> page_sizes;
    };
    const Case cases[] = {
        {"pages of three", 3, {3, 3, 1}},
        {"the largest page", 100, {7}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> seen;
        std::vector<std::size_t> sizes;
        // Empty for the first page, then the next_after of the page before. An id returned twice
        // or skipped at a page edge would show up in seen.
        std::optional<std::string> after;
        // Ten rounds are more than either case needs; the bound stops the walk if the cursor never
        // becomes null, and the sizes check then reports it.
        for (int page = 0; page < 10; ++page) {
            RecordsAnswer answer = list_local_records(archive.location, c.limit, after, kTestLimits);
            ASSERT_TRUE(answer) << c.name << ": " << answer.error();
            sizes.push_back((*answer)["conversations"].size());
            for (const Json& row : (*answer)["conversations"])
                seen.push_back(row["conversation_id"].get<std::string>());
            // A null cursor ends the walk. With a limit of three the seven rows come as 3, 3 and
            // 1, and the last page has to carry the null itself, since a further empty page would
            // add a 0 to sizes.
            if ((*answer)["next_after"].is_null()) break;
            after = (*answer)["next_after"].get<std::string>();
        }
        EXPECT_EQ(sizes, c.page_sizes) << c.name;
        std::vector<std::string> expected;
        // The inserted digits e3a9b0c in ascending order, digits before letters.
        for (char digit : std::string("039abce"))
            expected.push_back(conversation_id_of(digit));
        EXPECT_EQ(seen, expected) << c.name;
    }
    EXPECT_EQ(test::archive_state(archive.location.store_dir), before);
}

TEST(RecordsStoreScript, ReadsCutAtCharacterBoundariesWithExactOffsets) {
    // 1-, 2-, 3- and 4-byte characters, each meeting a page edge at some offset.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
                             "b\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9";
    // The text is 20 bytes long, two halves of 10. Its literal is split before the "b" because a
    // hex escape takes in all hex digits that follow, and b is one of them.
    Archive archive(Json{{"conversations", Json::array({conversation('d', "2026-01-01T00:00:00Z", text)})}});
    const auto before = test::archive_state(archive.location.store_dir);

    struct Case {
        const char* name;
        std::uint64_t limit;
    };
    // Four bytes is the least that can hold the longest UTF-8 character, so a smaller limit could
    // leave a page unable to move on. From offset 0 a page of four can hold at most "a" and the
    // two-byte character, 3 bytes, as the three-byte one would take it to 6.
    const Case cases[] = {{"the smallest page", 4}, {"six", 6}, {"all at once", 262'144}};
    for (const Case& c : cases) {
        std::string joined;
        std::string digest;
        std::uint64_t offset = 0;
        // Each page but the last must advance by at least one byte, so 20 bytes of text can never
        // need 64 pages.
        for (int page = 0; page < 64; ++page) {
            RecordsAnswer answer =
                read_local_record(archive.location, conversation_id_of('d'), offset, c.limit, kTestLimits);
            ASSERT_TRUE(answer) << c.name << " at " << offset << ": " << answer.error();
            const Json& slice = *answer;
            const std::string piece = slice["text"].get<std::string>();
            const auto end = slice["end_offset"].get<std::uint64_t>();
            EXPECT_EQ(slice["offset"], Json(offset)) << c.name;
            // Offsets count bytes, not characters: a page with "a" and the two-byte character
            // moves the offset by 3.
            EXPECT_EQ(end - offset, piece.size()) << c.name << " at " << offset;
            EXPECT_LE(piece.size(), c.limit) << c.name;
            EXPECT_EQ(text.substr(offset, piece.size()), piece) << c.name << " at " << offset;
            EXPECT_EQ(slice["source_pointer"]["conversation_id"], Json(conversation_id_of('d'))) << c.name;
            // The first page sets the digest and later pages must repeat it. After the loop it is
            // compared with the hash of the full text, so a digest of the single page would fail
            // when the text takes several pages.
            if (digest.empty()) digest = slice["source_pointer"]["sha256"].get<std::string>();
            EXPECT_EQ(slice["source_pointer"]["sha256"], Json(digest))
                << c.name << ": one digest per conversation";
            joined += piece;
            // The last page has a null next_offset; the others must give their own end_offset
            // there, which is where the next read starts.
            if (slice["eof"] == Json(true)) {
                EXPECT_TRUE(slice["next_offset"].is_null()) << c.name;
                break;
            }
            ASSERT_FALSE(piece.empty()) << c.name << " at " << offset << ": a page must move on";
            EXPECT_EQ(slice["next_offset"], Json(end)) << c.name;
            offset = end;
        }
        EXPECT_EQ(joined, text) << c.name;
        EXPECT_EQ(digest, sha256_hex_of(text)) << c.name;
    }
    EXPECT_EQ(test::archive_state(archive.location.store_dir), before);
}

TEST(RecordsStoreScript, QuestionsTheStoreCannotAnswerAreHeld) {
    // The text is 5 bytes long: a two-byte character, "t", and the same two-byte character.
    // Reading may start at 0, 2, 3 or 5, so offset 1 falls inside a character and 6 lies past the
    // end.
    Archive archive(Json{
        {"conversations", Json::array({conversation('d', "2026-01-01T00:00:00Z", "\xC3\xA9t\xC3\xA9")})}});
    test::TempDir other("selka-records-broken");
    // The file has the name the store is looked up by, so the runner finds a store file and it is
    // the script that has to turn it down.
    test::write_text_file(other.path() / "records.sqlite3", "this is not a database", 0600);
    test::TempDir foreign("selka-records-foreign");
    test::write_records_archive(foreign.path(), Json{{"schema", "another.store.v9"}});

    struct Case {
        const char* name;
        std::string store_dir;
        std::string conversation;
        std::uint64_t offset;
    };
    const Case cases[] = {
        {"no such conversation", archive.location.store_dir, conversation_id_of('e'), 0},
        {"an offset inside a character", archive.location.store_dir, conversation_id_of('d'), 1},
        {"an offset past the end", archive.location.store_dir, conversation_id_of('d'), 6},
        {"a store that is no database", other.path().string(), conversation_id_of('d'), 0},
        {"a store of another schema", foreign.path().string(), conversation_id_of('d'), 0},
    };
    for (const Case& c : cases) {
        RecordsStoreLocation location{SELKA_RECORDS_STORE_SCRIPT, c.store_dir};
        RecordsAnswer answer = read_local_record(location, c.conversation, c.offset, 16, kTestLimits);
        ASSERT_FALSE(answer) << c.name;
        // All five failures share one sentence, the same one a child that exits with 1 gets in the
        // runner cases below, so a caller cannot tell them apart by it.
        EXPECT_EQ(answer.error(), kRecordsCheckHeld) << c.name;
    }
    // The end itself is a place to read from: nothing more, and the end of the text.
    RecordsAnswer at_end = read_local_record(archive.location, conversation_id_of('d'), 5, 16, kTestLimits);
    ASSERT_TRUE(at_end) << at_end.error();
    EXPECT_EQ((*at_end)["text"], Json(""));
    EXPECT_EQ((*at_end)["eof"], Json(true));
}

TEST(RecordsStoreScript, ATenThousandConversationCatalogueFitsTheBound) {
    Archive archive(Json{{"generate", Json{{"count", 10'000}, {"privacy_scope", "OWNER_VISIBLE"}}}});
    RecordsAnswer catalog = read_local_records_catalog(archive.location, kTestLimits);
    ASSERT_TRUE(catalog) << catalog.error();
    EXPECT_EQ((*catalog)["conversations"].size(), 10'000U);
    EXPECT_LE(write_sorted_compact(*catalog).size(), kRecordsOutputBound);
}

// --- stand-in python3 programs ---

struct FakePythonWorld {
    test::TempDir dir{"selka-records-fake"};
    fs::path bin = dir.path() / "bin";
    test::ScopedEnv env;
    RecordsStoreLocation location{SELKA_RECORDS_STORE_SCRIPT, (dir.path() / "archive").string()};

    explicit FakePythonWorld(std::string_view body) {
        test::write_fake_python(bin, body);
        test::write_records_archive(dir.path() / "archive", Json::object());
        const char* path = std::getenv("PATH");
        env.set("PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    }
};

TEST(RecordsRunner, EveryMisbehavingChildGetsItsSentenceAndLeavesNothingOfItsGroup) {
    const std::string json_of_2_mib =
        "exec " SELKA_PYTHON3 " -c 'import sys; sys.stdout.write(\"\\\"\" + \"x\" * 2097150 + \"\\\"\")'";
    // One letter more gives 2,097,153 bytes that are still valid JSON, so size alone can be the
    // reason for refusing it.
    const std::string json_over_2_mib =
        "exec " SELKA_PYTHON3 " -c 'import sys; sys.stdout.write(\"\\\"\" + \"x\" * 2097151 + \"\\\"\")'";
    struct Case {
        const char* name;
        std::string body;
        bool resolves;
        std::string expected; // the sentence, or the answer's compact JSON
    };
    // The cases also fix which finding wins: a failing exit status outweighs valid JSON already
    // printed, while a clean exit with no output, or with two values, is an invalid result.
    const Case cases[] = {
        {"floods its output without end", "exec yes flood", false, std::string(kRecordsOutputOversize)},
        {"prints exactly 2,097,152 bytes", json_of_2_mib, true, "\"" + std::string(2'097'150, 'x') + "\""},
        {"prints 2,097,153 bytes", json_over_2_mib, false, std::string(kRecordsOutputOversize)},
        {"exits 1 after valid JSON", "printf '{\"ok\":true}'; exit 1", false, std::string(kRecordsCheckHeld)},
        {"exits 0 silent", "exit 0", false, std::string(kRecordsResultInvalid)},
        {"answers an array", "printf '[1,\"a\",null]'", true, "[1,\"a\",null]"},
        {"answers a number with white space around it", "printf ' 7\\n'", true, "7"},
        {"answers a text", "printf '\"t\"'", true, "\"t\""},
        {"answers two values", "printf '1 2'", false, std::string(kRecordsResultInvalid)},
        {"writes to its error output only", "echo '{\"a\":1}' >&2; exit 0", false,
         std::string(kRecordsResultInvalid)},
        {"is killed by a signal", "kill -9 $$", false, std::string(kRecordsCheckHeld)},
    };
    for (const Case& c : cases) {
        // A fresh world for each case keeps its start log separate, so the single start expected
        // below is this case's own child and a second attempt by the runner would be noticed.
        FakePythonWorld world(c.body);
        RecordsAnswer answer = read_local_records_catalog(world.location, kTestLimits);
        if (c.resolves) {
            ASSERT_TRUE(answer) << c.name << ": " << answer.error();
            EXPECT_EQ(write_sorted_compact(*answer), c.expected) << c.name;
        } else {
            ASSERT_FALSE(answer) << c.name;
            EXPECT_EQ(answer.error(), c.expected) << c.name;
        }
        const std::vector<pid_t> starts = test::fake_python_starts(world.bin);
        ASSERT_EQ(starts.size(), 1U) << c.name;
        // The logged pid also serves as the process group id. The check polls because the group's
        // processes may take a moment to disappear after the answer has come.
        EXPECT_TRUE(poll_until([&] { return test::group_gone(starts.front()); }))
            << c.name << ": its group lives on";
    }
}

// The children that only the run time stops. The run time starts short and doubles only
// while the child had not yet got to what the case tries by the time the answer came (a
// loaded machine was still starting it), so the deadline met is always the child's own.
TEST(RecordsRunner, AChildThatOutlivesTheRunTimeGetsItsSentenceAndLeavesNothingOfItsGroup) {
    constexpr auto kFirstRunTime = std::chrono::milliseconds(250);
    constexpr auto kLastRunTime = std::chrono::milliseconds(16000);
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
        // Whether the child had got to its misbehaviour before the deadline.
        bool (*got_there)(const FakePythonWorld& world, const RecordsAnswer& answer);
    };
    const Case cases[] = {
        {"never exits", "exec sleep 1000", std::string(kRecordsRunFailed),
         [](const FakePythonWorld& world, const RecordsAnswer&) {
             // A logged start is enough here, since the body's one step is to become a sleep that
             // far outlasts the longest run time.
             return !test::fake_python_starts(world.bin).empty();
         }},
        // A leader still running at the deadline answers that it never ended; the case
        // is the leader that ended while its grandchild kept the pipe open.
        {"leaves a grandchild holding the pipe", "sleep 1000 &\nexit 0", std::string(kRecordsOutputFailed),
         [](const FakePythonWorld&, const RecordsAnswer& answer) {
             // Any other answer, even a successful one, means the leader had ended. A success
             // therefore stops the retries and fails the ASSERT_FALSE below instead of being tried
             // again.
             return answer || answer.error() != kRecordsRunFailed;
         }},
    };
    for (const Case& c : cases) {
        bool got_there = false;
        // The run times tried are 250, 500, 1000, 2000, 4000, 8000 and 16000 ms, seven at most,
        // ending at the first one in which the child got there.
        for (auto run_time = kFirstRunTime; !got_there && run_time <= kLastRunTime; run_time *= 2) {
            FakePythonWorld world(c.body);
            const RecordsAnswer answer =
                read_local_records_catalog(world.location, RecordsRunLimits{run_time, kTestLimits.exit_poll});
            got_there = c.got_there(world, answer);
            const std::vector<pid_t> starts = test::fake_python_starts(world.bin);
            ASSERT_LE(starts.size(), 1U) << c.name;
            if (!starts.empty()) {
                // Checked for tries that were too short as well: a child stopped early must leave
                // nothing either. In the second case the group includes the background sleep,
                // which has to go although its leader ended by itself.
                EXPECT_TRUE(poll_until([&] { return test::group_gone(starts.front()); }))
                    << c.name << ": its group lives on";
            }
            if (!got_there) continue;
            ASSERT_FALSE(answer) << c.name;
            EXPECT_EQ(answer.error(), c.expected) << c.name;
            ASSERT_EQ(starts.size(), 1U) << c.name;
        }
        EXPECT_TRUE(got_there) << c.name << ": the child never got there within the run time";
    }
}

TEST(RecordsRunner, TheChildGetsTheArgumentsAndEnvironmentOfTheRecordsStore) {
    FakePythonWorld world("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv\"; "
                          "printf '%s' \"$PYTHONDONTWRITEBYTECODE\" > \"$(dirname \"$0\")/bytecode\"; "
                          "ls /proc/self/fd > \"$(dirname \"$0\")/fds\"; printf '{}'");
    RecordsAnswer answer = list_local_records(world.location, 100, conversation_id_of('0'), kTestLimits);
    ASSERT_TRUE(answer) << answer.error();
    // One argument per line, so order and count are both fixed: the interpreter's -B, the script,
    // the store file, then the command with its options. The runner adds records.sqlite3 to the
    // store directory itself.
    EXPECT_EQ(test::read_file(world.bin / "argv"),
              std::string("-B\n") + SELKA_RECORDS_STORE_SCRIPT + "\n--store\n" + world.location.store_dir +
                  "/records.sqlite3\nlist\n--limit\n100\n--after\n" + conversation_id_of('0') + "\n");
    // Set in addition to -B; either one tells Python not to write bytecode files.
    EXPECT_EQ(test::read_file(world.bin / "bytecode"), "1");
    // The standard three and the one ls opens to list them: nothing else came along.
    EXPECT_EQ(test::read_file(world.bin / "fds"), "0\n1\n2\n3\n");
}

TEST(RecordsRunner, AReaderThatCannotStartFailsTheTaskAndTheChildGoes) {
    FakePythonWorld world("exec sleep 1000");
    RecordsRunLimits impossible = kTestLimits;
    // 2 to the power of 46 is 64 TiB. The failure has to surface as an exception and not as one of
    // the answer sentences.
    impossible.reader_stack_bytes = std::size_t{1} << 46; // more address space than a thread can reserve
    EXPECT_THROW((void)read_local_records_catalog(world.location, impossible), std::runtime_error);
    // The child is stopped as soon as the reader fails, so on a busy machine it may go
    // before its first line logs the start: then no process may still run the fake.
    const std::vector<pid_t> starts = test::fake_python_starts(world.bin);
    ASSERT_LE(starts.size(), 1U);
    EXPECT_TRUE(poll_until([&] {
        return (starts.empty() || test::group_gone(starts.front())) &&
               !test::any_process_runs(world.bin.string());
    }));
}

TEST(RecordsRunner, NothingStartsWithoutATrustedScriptAndAStoreFile) {
    FakePythonWorld world("printf '{}'");
    const fs::path writable_script = world.dir.path() / "open_script.py";
    test::write_text_file(writable_script, "", 0666);
    // The mode given at creation can be narrowed by the umask, for example 0666 to 0644 under 022,
    // which would take away the very permission this case is about. chmod is not subject to the
    // umask.
    ASSERT_EQ(::chmod(writable_script.c_str(), 0666), 0);
    test::TempDir empty("selka-records-empty");
    fs::create_directory(empty.path() / "records.sqlite3");

    struct Case {
        const char* name;
        std::string script;
        std::string store_dir;
    };
    // Each case spoils one half and keeps the other half good, so the refusal can be put down to
    // the script or to the store file alone.
    const Case cases[] = {
        {"no script", (world.dir.path() / "missing.py").string(), world.location.store_dir},
        {"a script others may change", writable_script.string(), world.location.store_dir},
        {"a script that is a directory", world.dir.path().string(), world.location.store_dir},
        {"no store file", SELKA_RECORDS_STORE_SCRIPT, (world.dir.path() / "nowhere").string()},
        {"a store file that is a directory", SELKA_RECORDS_STORE_SCRIPT, empty.path().string()},
    };
    for (const Case& c : cases) {
        RecordsAnswer answer =
            read_local_records_catalog(RecordsStoreLocation{c.script, c.store_dir}, kTestLimits);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), kRecordsArchiveUnavailable) << c.name;
    }
    EXPECT_TRUE(test::fake_python_starts(world.bin).empty());
}

TEST(RecordsRunner, WithoutPython3OnThePathTheReaderIsUnavailable) {
    Archive archive(Json::object());
    test::ScopedEnv env;
    // PATH now names just a directory that holds the archive and no python3. The script and store
    // file are in order, so the answer must be the reader's sentence and not the archive's. The
    // archive is built first, while the full PATH is still in place.
    env.set("PATH", archive.dir.path().string());
    RecordsAnswer answer = read_local_records_catalog(archive.location, kTestLimits);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kRecordsReaderUnavailable);
}

} // namespace
} // namespace selka
