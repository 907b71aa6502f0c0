// The family store on temporary directories: the first save, the size bounds, the
// refusals of damaged, foreign and misplaced files (each leaving the file exactly as it
// was), the root's custody, the lock file held by another process, the poisoned family
// mutex, the migration's re-bind, and a state read back by a second process.
#include "family/family_store.hpp"

#include <cstdio>
#include <future>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "family/family_state.hpp"
#include "manor_client/custody_fixtures.hpp"
#include "platform/json_full.hpp"
#include "selka_tree_paths.hpp"
#include "support/lock_holder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

// Drives the family store against files on disk and checks error codes, returned states and stored
// bytes. envelope_text builds the bytes that are planted or expected, the fixture puts them under
// a temporary root, and its load and save each open a fresh store, so a later load sees what
// reached the disk. Tests of a refusal take a snapshot first and compare it after the call. The
// migration check works on text alone, so it is handed the same bytes directly.
constexpr std::string_view kOwner = "dev-00112233445566aa";
constexpr std::string_view kOtherOwner = "dev-ffeeddccbbaa9988";
// Short enough for a test, long enough that a free lock is always taken.
constexpr std::chrono::milliseconds kShortLockWait{200};

// The owner goes in as its digest, not as the text itself. Members of extra with the names data or
// owner are overwritten, and the sorted writer fixes the order of the rest, so the result can be
// compared byte by byte with a stored file.
std::string envelope_text(const Json& data, std::string_view owner, const Json& extra = Json::object()) {
    Json envelope = extra;
    envelope["data"] = data;
    envelope["owner"] = family_owner_digest(owner);
    return write_sorted_compact(envelope);
}

// A state whose encoded envelope (at generation `generation`) is exactly `size` bytes,
// padded by a member of its own that no family operation names.
Json state_of_envelope_size(std::size_t size, std::uint64_t generation) {
    Json state = default_family_state();
    // Set before the measuring below, because its digits count towards the size: 10 takes one byte
    // more than 9.
    state["generation"] = generation;
    state["padding"] = "";
    const std::size_t bare = envelope_text(state, kOwner).size();
    // The bare text already holds the member's name and quotes, and each p adds one byte without
    // escaping, so size - bare letters hit the size exactly. The size must be at least the bare
    // length, since the unsigned subtraction would wrap.
    state["padding"] = std::string(size - bare, 'p');
    return state;
}

// What tells whether anything at the store name was touched: for a file its bytes, inode
// and modification time; for a directory or a link what it is, its inode and time.
test::FileSnapshot snapshot_of(const fs::path& path) {
    // symlink_status does not follow a link, so a link to a regular file is described as a link
    // and not by its target's bytes.
    const auto kind = fs::symlink_status(path);
    if (fs::is_regular_file(kind)) return test::snapshot(path);
    struct stat st = test::lstat_of(path);
    // Whatever is neither a regular file nor a link is called a directory, which covers the kinds
    // the tests plant.
    const std::string what =
        fs::is_symlink(kind) ? "link to " + fs::read_symlink(path).string() : "a directory";
    return {what, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// Folds success and refusal into one text, so a table row can expect "ok" and a code in the same
// way.
std::string code_of(const FamilyResult<Json>& result) {
    return result ? "ok" : std::string(result.error());
}

// The root is a subdirectory that does not exist at first; opening a store or planting a file
// makes it. This leaves room beside it in the temporary directory for link targets, moved roots
// and second links, which must not lie inside the root.
class FamilyStoreTest : public ::testing::Test {
protected:
    fs::path root() const { return dir_.path() / "app"; }
    fs::path file() const { return root() / "family.json"; }

    FamilyStore open() {
        auto store = open_family_store(root().string(), kShortLockWait);
        // The ASSERT macros return without a value and cannot be used in a function that returns a
        // store, so a failed open is thrown and fails the test. Tests that expect a refusal call
        // open_family_store themselves.
        if (!store) throw std::runtime_error(std::string(store.error()));
        return std::move(*store);
    }

    // Loads through a fresh store, as one operation would.
    FamilyResult<Json> load(std::string_view owner = kOwner) {
        FamilyStore store = open();
        return load_family_state(store, owner);
    }

    // A success is not the bare state that load gives: it is an object with ok and data, where
    // data is the state as stored, with its generation raised.
    FamilyResult<Json> save(const Json& state, std::string_view owner = kOwner) {
        FamilyStore store = open();
        return save_family_state(store, owner, state);
    }

    // Writes past the store and its checks, which is how damaged content gets to the store name.
    // The root is made only when missing, so a test can plant repeatedly.
    void plant(std::string_view bytes) {
        if (!fs::exists(root())) test::make_dir(root());
        test::write_file(file(), bytes);
    }

    test::TempDir dir_{"selka-family"};
};

TEST_F(FamilyStoreTest, NoFileLoadsTheDefaultAndTheFirstSaveWritesGenerationOne) {
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(json_equal(*loaded, default_family_state()));
    EXPECT_FALSE(fs::exists(file())) << "a load writes nothing";
    EXPECT_EQ(test::permissions_of(root()), 0700U);

    auto saved = save(*loaded);
    ASSERT_TRUE(saved) << saved.error();
    // The generation is the one member a save changes, so the default with generation 1 is both
    // the expected answer and the expected file content.
    Json expected_data = default_family_state();
    expected_data["generation"] = 1;
    EXPECT_TRUE(json_equal(*saved, Json{{"ok", true}, {"data", expected_data}})) << saved->dump();
    EXPECT_EQ(test::read_file(file()), envelope_text(expected_data, kOwner));
    EXPECT_TRUE(test::read_file(file()).starts_with("{\"data\":{"));
    EXPECT_EQ(test::permissions_of(file()), 0600U);
    EXPECT_TRUE(fs::exists(root() / ".family.lock"));
    EXPECT_EQ(test::permissions_of(root() / ".family.lock"), 0600U);

    auto again = load();
    ASSERT_TRUE(again);
    EXPECT_TRUE(json_equal(*again, expected_data));
    ASSERT_TRUE(save(*again));
    // The second save started from the loaded generation 1, so the file now has to hold 2.
    EXPECT_EQ(non_negative_integer(load()->at("generation")), 2U);
}

// Unknown members are treated differently by place: inside data they survive a load and a save,
// beside data they are dropped, because a save builds the envelope anew.
TEST_F(FamilyStoreTest, UnknownStateAndEnvelopeMembers) {
    Json state = default_family_state();
    state["later_member"] = Json{{"kept", true}};
    plant(envelope_text(state, kOwner, Json{{"signature", "from a later version"}}));
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(json_equal(*loaded, state)) << "a third envelope member is ignored";
    ASSERT_TRUE(save(*loaded));
    // Parsed directly, since a load returns only the data and would hide what else the envelope
    // holds.
    auto envelope = read_json(test::read_file(file()));
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->size(), 2U) << "only data and owner are written back";
    EXPECT_TRUE(json_equal((*envelope)["data"]["later_member"], Json{{"kept", true}}));
}

TEST_F(FamilyStoreTest, FilesUpTo4MiBLoadAndOneByteMoreIsRefused) {
    const std::string exact = envelope_text(state_of_envelope_size(kFamilyStoreBound, 0), kOwner);
    ASSERT_EQ(exact.size(), kFamilyStoreBound);
    plant(exact);
    EXPECT_EQ(code_of(load()), "ok");
    // A file at the very bound can still be re-bound, so swapping the owner digest must not
    // lengthen the text.
    EXPECT_TRUE(check_family_store_for_migration(exact, kOwner, kOtherOwner));

    const std::string over = envelope_text(state_of_envelope_size(kFamilyStoreBound + 1, 0), kOwner);
    ASSERT_EQ(over.size(), kFamilyStoreBound + 1);
    plant(over);
    const test::FileSnapshot before = test::snapshot(file());
    // The same bytes get different codes by path: a load refuses the file as unsafe, while the
    // migration check, which sees only text, answers FAMILY_LIMIT.
    EXPECT_EQ(code_of(load()), "FAMILY_UNSAFE_FILE");
    EXPECT_EQ(test::snapshot(file()), before);
    auto migrated = check_family_store_for_migration(over, kOwner, kOtherOwner);
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error(), "FAMILY_LIMIT");
}

TEST_F(FamilyStoreTest, SavesUpTo4MiBAndRefusesOneByteMoreLeavingTheFile) {
    // The bound applies to the bytes written, which carry the raised generation. Starting from 9
    // would write 10 and end one byte over.
    ASSERT_TRUE(save(state_of_envelope_size(kFamilyStoreBound, 1)).has_value()) << "1 becomes 2: same length";
    EXPECT_EQ(fs::file_size(file()), kFamilyStoreBound);
    // The snapshot holds inode and modification time as well as bytes, so a rewrite with the same
    // content would show too.
    const test::FileSnapshot before = test::snapshot(file());
    auto refused = save(state_of_envelope_size(kFamilyStoreBound + 1, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "FAMILY_LIMIT");
    EXPECT_EQ(test::snapshot(file()), before);
}

TEST_F(FamilyStoreTest, RefusesDamagedOrForeignFilesAndLeavesThemAsTheyWere) {
    const Json good = default_family_state();
    // Replaces one member of a sound state, so that each row built this way breaks a single rule.
    const auto with = [&](const char* key, Json value) {
        Json state = good;
        state[key] = std::move(value);
        return envelope_text(state, kOwner);
    };
    const auto without = [&](const char* key) {
        Json state = good;
        state.erase(key);
        return envelope_text(state, kOwner);
    };
    Json many_events = Json::array();
    // The ids run from 0 to 2000, which makes 2001 elements; dropping the last leaves the 2000
    // that are still accepted.
    for (int i = 0; i < 2001; ++i)
        many_events.push_back(Json{{"id", std::to_string(i)}});
    Json full_events = many_events;
    full_events.erase(full_events.size() - 1);
    struct Case {
        std::string name;
        std::string bytes;
        std::string code;
    };
    // Needed as text for the rows written by hand, which a Json value could not produce:
    // 18446744073709551616 is one more than a 64-bit integer holds, and an object cannot carry the
    // same member twice.
    const std::string owner_digest = family_owner_digest(kOwner);
    // Text that does not parse, a repeated member, or a state member that is missing, misshapen or
    // too long gives FAMILY_CORRUPT. Text that parses but has the wrong owner, data, schema or
    // generation, or is a list, gives FAMILY_OWNER_OR_SCHEMA. A generation must be an integer: 1.0
    // is refused like 1.5.
    const Case cases[] = {
        {"written under another owner", envelope_text(good, kOtherOwner), "FAMILY_OWNER_OR_SCHEMA"},
        {"no owner", write_sorted_compact(Json{{"data", good}}), "FAMILY_OWNER_OR_SCHEMA"},
        {"owner not a text", write_sorted_compact(Json{{"data", good}, {"owner", 1}}),
         "FAMILY_OWNER_OR_SCHEMA"},
        {"a list", "[]", "FAMILY_OWNER_OR_SCHEMA"},
        {"another schema", with("schema", "ormin.selka.family.v2"), "FAMILY_OWNER_OR_SCHEMA"},
        {"no data", write_sorted_compact(Json{{"owner", owner_digest}}), "FAMILY_OWNER_OR_SCHEMA"},
        {"generation -1", with("generation", -1), "FAMILY_OWNER_OR_SCHEMA"},
        {"generation 1.5", with("generation", 1.5), "FAMILY_OWNER_OR_SCHEMA"},
        {"generation 1.0", with("generation", 1.0), "FAMILY_OWNER_OR_SCHEMA"},
        {"generation \"3\"", with("generation", "3"), "FAMILY_OWNER_OR_SCHEMA"},
        {"generation 2^64",
         "{\"data\":{\"generation\":18446744073709551616,\"schema\":\"ormin.selka.family.v1\"},"
         "\"owner\":\"" +
             owner_digest + "\"}",
         "FAMILY_OWNER_OR_SCHEMA"},
        {"not JSON", "{\"data\":", "FAMILY_CORRUPT"},
        {"empty", "", "FAMILY_CORRUPT"},
        {"a duplicate member", "{\"owner\":\"" + owner_digest + "\",\"owner\":\"" + owner_digest + "\"}",
         "FAMILY_CORRUPT"},
        {"events with 2001 elements", with("events", many_events), "FAMILY_CORRUPT"},
        {"mobile missing", without("mobile"), "FAMILY_CORRUPT"},
        {"messages an object", with("messages", Json::object()), "FAMILY_CORRUPT"},
        {"a queue element that is a text", with("queue", Json::array({"item"})), "FAMILY_CORRUPT"},
        {"policy a list", with("policy", Json::array()), "FAMILY_CORRUPT"},
        {"policy missing", without("policy"), "FAMILY_CORRUPT"},
        {"an interest without provenance", with("interests", Json::array({Json{{"id", "i"}}})),
         "FAMILY_CORRUPT"},
        {"an interest with a text provenance",
         with("interests", Json::array({Json{{"id", "i"}, {"provenance", "mail"}}})), "FAMILY_CORRUPT"},
    };
    for (const Case& c : cases) {
        plant(c.bytes);
        const test::FileSnapshot before = test::snapshot(file());
        EXPECT_EQ(code_of(load()), c.code) << c.name;
        EXPECT_EQ(test::snapshot(file()), before) << c.name;
        // The migration check must judge the bytes as a load does, so both are held to the same
        // code.
        auto migrated = check_family_store_for_migration(c.bytes, kOwner, kOtherOwner);
        EXPECT_EQ(migrated ? "ok" : std::string(migrated.error()), c.code) << c.name << " (migration)";
    }
    // Shows that the row with 2001 events fails by its count and not by the form of its elements.
    plant(with("events", full_events));
    EXPECT_EQ(code_of(load()), "ok") << "2000 events";
}

TEST_F(FamilyStoreTest, TheLastGenerationLoadsButCannotBeRaised) {
    Json state = default_family_state();
    // One more than this value would wrap to 0, so a save has no next generation to write and must
    // refuse, though reading the state is still fine.
    state["generation"] = std::numeric_limits<std::uint64_t>::max();
    plant(envelope_text(state, kOwner));
    const test::FileSnapshot before = test::snapshot(file());
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error();
    auto saved = save(*loaded);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "FAMILY_GENERATION");
    EXPECT_EQ(test::snapshot(file()), before);
}

TEST_F(FamilyStoreTest, RefusesWhatIsNoPlainOwnFileAtTheStoreName) {
    ASSERT_TRUE(save(default_family_state()));
    // Sound content for the rows below, so that a refusal can come only from the kind, links, mode
    // or owner of the file.
    const std::string saved_bytes = test::read_file(file());
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string load_code;
        std::string save_code;
    };
    const Case cases[] = {
        {"a directory", [&] { test::make_dir(file()); }, "FAMILY_UNSAFE_FILE", "FAMILY_WRITE"},
        {"a symbolic link to a good file",
         [&] {
             test::write_file(dir_.path() / "elsewhere.json", saved_bytes);
             test::make_symlink(dir_.path() / "elsewhere.json", file());
         },
         "FAMILY_UNSAFE_FILE", "FAMILY_WRITE"},
        {"a second hard link",
         [&] {
             test::write_file(file(), saved_bytes);
             test::make_hard_link(file(), dir_.path() / "second-link.json");
         },
         "FAMILY_UNSAFE_FILE", "FAMILY_WRITE"},
        {"group-readable", [&] { test::write_file(file(), saved_bytes, 0640); }, "FAMILY_UNSAFE_FILE",
         "FAMILY_WRITE"},
        {"another user's",
         [&] {
             test::write_file(file(), saved_bytes);
             test::set_owner(file(), test::kNobody);
         },
         "FAMILY_UNSAFE_FILE", "FAMILY_WRITE"},
    };
    for (const Case& c : cases) {
        // Clears what the row before left, be it a directory, a link or a file. For a link this
        // removes the link and not its target.
        fs::remove_all(file());
        fs::remove_all(dir_.path() / "second-link.json");
        c.plant();
        const test::FileSnapshot before = snapshot_of(file());
        EXPECT_EQ(code_of(load()), c.load_code) << c.name;
        // A save must not replace what it finds there either; it answers with a code of its own,
        // FAMILY_WRITE.
        EXPECT_EQ(code_of(save(default_family_state())), c.save_code) << c.name;
        EXPECT_EQ(snapshot_of(file()), before) << c.name;
    }
}

TEST_F(FamilyStoreTest, RefusesARootThatIsNotPrivateOrIsReplaced) {
    const fs::path real = dir_.path() / "real";
    test::make_dir(real);
    // The target is made like the roots that open without trouble, so the link alone is the reason
    // for the refusal.
    test::make_symlink(real, dir_.path() / "linked");
    auto linked = open_family_store((dir_.path() / "linked").string(), kShortLockWait);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "FAMILY_UNSAFE_ROOT");

    test::make_dir(dir_.path() / "shared", 0770);
    auto shared = open_family_store((dir_.path() / "shared").string(), kShortLockWait);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error(), "FAMILY_UNSAFE_ROOT");
    // The mode has to be checked before the lock file is made, or a refused directory would be
    // left with a new file in it.
    EXPECT_FALSE(fs::exists(dir_.path() / "shared" / ".family.lock"));

    // This store stays open across the rename. A fresh open would simply accept the new directory,
    // whereas the open one has to notice that its path now leads to another.
    FamilyStore store = open();
    test::rename_path(root(), dir_.path() / "moved");
    test::make_dir(root());
    EXPECT_EQ(code_of(load_family_state(store, kOwner)), "FAMILY_ROOT_CHANGED");
    EXPECT_EQ(code_of(save_family_state(store, kOwner, default_family_state())), "FAMILY_ROOT_CHANGED");
    // The refused save may write neither into the new directory at the old path nor into the moved
    // one.
    EXPECT_FALSE(fs::exists(root() / "family.json"));
    EXPECT_FALSE(fs::exists(dir_.path() / "moved" / "family.json"));
}

TEST_F(FamilyStoreTest, WaitsForTheLockFileUntilItsDeadline) {
    { FamilyStore first = open(); } // makes the root and its lock file
    test::LockHeldElsewhere holder(root() / ".family.lock");
    auto refused = open_family_store(root().string(), kShortLockWait);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "FAMILY_LOCK");

    auto waiting = std::async(std::launch::async, [this] { return open_family_store(root().string()); });
    // A zero wait only asks whether the call has ended; while the other process holds the lock it
    // cannot have succeeded.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // Has to come before get, which blocks until the open returns; with the lock still held the
    // open would run into its deadline and be refused.
    holder.release();
    auto proceeded = waiting.get();
    ASSERT_TRUE(proceeded) << proceeded.error();
}

TEST(FamilyMutex, APoisonedMutexAnswersFamilyLock) {
    // A mutex of its own, so that the poisoning does not reach the process-wide one.
    FamilyMutex mutex;
    // This guard is dropped in the normal way, which does not poison: the next lock succeeds.
    ASSERT_TRUE(lock_family_mutex(mutex));
    try {
        auto guard = lock_family_mutex(mutex);
        ASSERT_TRUE(guard);
        // The guard is destroyed while the exception unwinds the block, and that is what marks the
        // mutex as poisoned.
        throw std::runtime_error("an operation stopped half-way");
    } catch (const std::runtime_error&) {
    }
    auto poisoned = lock_family_mutex(mutex);
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error(), "FAMILY_LOCK");
    EXPECT_TRUE(lock_family_mutex()) << "the process-wide mutex is another one";
}

TEST_F(FamilyStoreTest, MigrationReBindsTheOtherDevicesFileWithItsGeneration) {
    Json state = default_family_state();
    state["generation"] = 41;
    state["accounts"] = Json::array({Json{{"id", "account-1"}, {"address", "ada@example.org"}}});
    const std::string source = envelope_text(state, kOtherOwner, Json{{"extra", 1}});

    // The second argument is the owner the file must belong to, the third the one it is bound to.
    // This source belongs to the other owner, so naming kOwner as its present owner is refused.
    auto refused_here = check_family_store_for_migration(source, kOwner, kOwner);
    ASSERT_FALSE(refused_here);
    EXPECT_EQ(refused_here.error(), "FAMILY_OWNER_OR_SCHEMA");

    auto rebound = check_family_store_for_migration(source, kOtherOwner, kOwner);
    ASSERT_TRUE(rebound) << rebound.error();
    // The extra envelope member is gone and the generation is still 41: a re-bind is not a save
    // and does not raise it.
    EXPECT_EQ(*rebound, envelope_text(state, kOwner));
    plant(*rebound);
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(json_equal(*loaded, state));

    // Numbers written in a shorter form than ours come back longer (1e2 as 100.0); a
    // re-bound file past the bound would be refused by every load, so it is not made.
    Json grown = default_family_state();
    grown["numbers"] = Json::array();
    for (int i = 0; i < 10; ++i)
        grown["numbers"].push_back(100.0);
    grown["padding"] = "";
    const std::size_t bare = envelope_text(grown, kOtherOwner).size();
    // Aims 10 bytes past the bound with the numbers in their long form. Each of the ten then
    // shrinks from five bytes to three, 20 in all, which leaves the source 10 bytes under the
    // bound.
    grown["padding"] = std::string(kFamilyStoreBound + 10 - bare, 'p');
    std::string short_numbers = envelope_text(grown, kOtherOwner);
    // Ends because the replacement does not contain the text searched for, and the padding of p
    // cannot match it.
    for (auto at = short_numbers.find("100.0"); at != std::string::npos; at = short_numbers.find("100.0"))
        short_numbers.replace(at, 5, "1e2");
    ASSERT_EQ(short_numbers.size(), kFamilyStoreBound - 10);
    // The source itself fits, so the refusal comes from the rewritten text, which is back at 10
    // bytes over.
    auto too_long = check_family_store_for_migration(short_numbers, kOtherOwner, kOwner);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "FAMILY_LIMIT");
}

// A state saved here is read back by another process, under a clean HOME.
TEST(FamilyStoreProcesses, ASecondProcessReadsWhatWasSaved) {
    test::IsolatedUser user("selka-family-home");
    auto roaming = roaming_app_data_dir();
    ASSERT_TRUE(roaming);
    const std::string root = *roaming + "/org.ormin.selka.sprig";
    Json state = default_family_state();
    state["memories"] =
        Json::array({Json{{"id", "m1"}, {"title", "Piano"}, {"text", "Tuesdays \xE2\x99\xAA"}}});
    {
        // Opening needs the lock file, so the block closes this store before the probe opens the
        // same root.
        auto store = open_family_store(root);
        ASSERT_TRUE(store) << store.error();
        ASSERT_TRUE(save_family_state(*store, kOwner, state));
    }
    // The save raised the generation in the file, not in this local copy, so the copy is brought
    // level before comparing.
    state["generation"] = 1;
    // The command passes through a shell; the quotes keep a root with spaces in it one argument.
    const std::string command =
        std::string(SELKA_FAMILY_STORE_PROBE) + " '" + root + "' " + std::string(kOwner);
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    // fread returns 0 at the end of the output, which ends the loop.
    while (std::size_t count = std::fread(buffer, 1, sizeof buffer, child))
        output.append(buffer, count);
    // Called after the output is read to its end. It waits for the probe and gives its status; on
    // a refusal the probe prints the code and exits with 1, so the output explains the failure.
    ASSERT_EQ(::pclose(child), 0) << output;
    // Both processes use the same sorted writer, so equal states give equal text; the newline is
    // the one the probe prints.
    EXPECT_EQ(output, write_sorted_compact(state) + "\n");
}

} // namespace
} // namespace selka
