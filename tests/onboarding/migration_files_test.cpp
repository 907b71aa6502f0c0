// The migration's file layer over temporary trees: whole-file reads and writes in
// owner-only custody, path classification, the one-level entry copy with its quarantine
// of differing destination files, the other edition's sealed device store and records
// directory. Every operation that reads a source tree must leave it exactly as it was.

#include "onboarding/migration_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "manor_client/custody_fixtures.hpp"
#include "manor_client/digests.hpp"
#include "manor_client/identity.hpp"
#include "manor_client/sealed_store.hpp"
#include "platform/json_full.hpp"
#include "source_tree.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::make_dir;
using test::make_fifo;
using test::make_hard_link;
using test::make_symlink;
using test::read_file;
using test::set_mode;
using test::set_owner;
using test::snapshot_tree;
using test::span_of;
using test::tree_changes;
using test::write_file;

// Stands for another user's id in the tables below, where set_owner hands it a file or directory
// that the migration must then refuse.
constexpr std::uint32_t kNobody = test::kNobody;

// Rebuilds the name a saved-aside copy is expected to have from the bytes the destination held
// before the copy ran. It does not shorten the name, so it fits short names;
// ALongNameIsSavedAsideUnderItsStartBeforeItIsOverwritten covers a name that has to be cut.
std::string premig_name(std::string_view name, std::string_view old_bytes) {
    return std::string(name) + ".premig-" + wire_sha256_hex(old_bytes);
}

// A source and a destination directory, both owner-only, in a fresh temporary tree.
struct CopyPlace {
    // Must stay the first member: source and dest are built from root.path(), and members are
    // initialised in the order they are declared.
    test::TempDir root{"selka-migration"};
    fs::path source = root.path() / "source";
    fs::path dest = root.path() / "dest";
    CopyPlace() {
        make_dir(source);
        make_dir(dest);
    }
};

// Folds the result into one text, so a single comparison checks success and the count together, as
// in "ok:3", or shows the error code when the copy failed.
std::string outcome(const MigrationResult<std::uint64_t>& result) {
    return result ? "ok:" + std::to_string(*result) : result.error();
}

// A missing directory counts as an empty one. The Outcomes table needs this, because one of its
// cases removes the destination and contents_in lists that directory before the copy has created
// it again.
std::set<std::string> names_in(const fs::path& dir) {
    return fs::exists(dir) ? test::entries_of(dir) : std::set<std::string>{};
}

// The bytes of every plain file in the directory, by name.
std::map<std::string, std::string> contents_in(const fs::path& dir) {
    std::map<std::string, std::string> contents;
    // symlink_status looks at the entry itself and does not follow a link, so links, directories
    // and FIFOs are left out and read_file is not called on them.
    for (const std::string& name : names_in(dir))
        if (fs::is_regular_file(fs::symlink_status(dir / name))) contents[name] = read_file(dir / name);
    return contents;
}

// Runs one copy over a source that mixes new, equal, differing, skipped, lock and link entries,
// then runs it again over its own result. The first run shows what is brought over and counted,
// the second that a finished copy can be repeated without any effect.
TEST(MigrationEntryCopy, BringsEveryPlainFileOverOnceAndLeavesTheSourceAsItWas) {
    CopyPlace place;
    write_file(place.source / "notes.txt", "plain notes");
    write_file(place.source / "settings.json", "{\"a\":1}");
    write_file(place.source / "same.txt", "already here");
    write_file(place.source / "collide.txt", "the new bytes");
    write_file(place.source / "kept-back.json", "skipped by name");
    for (const char* lock :
         {".device.lock", ".drafts.lock", ".forever.lock", ".authority.lock", ".channel-migration.lock"})
        write_file(place.source / lock, "");
    make_symlink(place.source / "notes.txt", place.source / "link-to-notes");
    // Both kinds of link are planted, one to a file and one to a directory. They are passed over
    // without an error, unlike the FIFO or the file with a second name in the Outcomes table,
    // which fail the copy.
    make_symlink("/etc", place.source / "link-to-dir");
    write_file(place.dest / "same.txt", "already here");
    write_file(place.dest / "collide.txt", "the owner's older bytes");
    // Taken before the copy, because comparing the bytes afterwards could not tell an untouched
    // file from one rewritten with the same contents.
    const test::TreeEntry same_before = test::tree_entry_of(place.dest / "same.txt");

    // Must come after the last planted file and before the copy. Taken earlier, it would report
    // the planting itself as a change to the source.
    const test::TreeSnapshot source_before = snapshot_tree(place.source);
    std::vector<std::string> quarantined;
    const std::string_view skip[] = {"kept-back.json"};
    // The third argument lists names to leave out, and quarantined receives the names whose old
    // destination file was saved aside. The final empty list names the subdirectories that may be
    // present if they are empty; this source has no subdirectories.
    auto copied = copy_migration_entry(place.source.string(), place.dest.string(), skip, quarantined, {});
    // The three counted files are notes.txt, settings.json and collide.txt. The file that was
    // already equal, the name on the skip list, the five lock files and the two links add nothing
    // to the count.
    ASSERT_EQ(outcome(copied), "ok:3");

    EXPECT_EQ(tree_changes(source_before, snapshot_tree(place.source)), "");
    EXPECT_EQ(quarantined, std::vector<std::string>{"collide.txt"});
    // The digest in the name is that of the replaced bytes, not of the incoming ones, so the
    // copy's name tells which contents it holds.
    const std::string saved_aside = premig_name("collide.txt", "the owner's older bytes");
    // The full set is compared, so a lock file, a link, the skipped name or a leftover temporary
    // file in the destination would fail here.
    EXPECT_EQ(names_in(place.dest),
              (std::set<std::string>{"notes.txt", "settings.json", "same.txt", "collide.txt", saved_aside}));
    EXPECT_EQ(read_file(place.dest / "notes.txt"), "plain notes");
    EXPECT_EQ(read_file(place.dest / "settings.json"), "{\"a\":1}");
    EXPECT_EQ(read_file(place.dest / "collide.txt"), "the new bytes");
    EXPECT_EQ(read_file(place.dest / saved_aside), "the owner's older bytes");
    EXPECT_EQ(test::tree_entry_of(place.dest / "same.txt"), same_before) << "an equal file was rewritten";
    // This loop also reaches the saved-aside copy and the file that was left alone, so the
    // owner-only mode holds for the five entries, not just the newly written ones.
    for (const auto& name : names_in(place.dest))
        EXPECT_EQ(test::permissions_of(place.dest / name), 0600u) << name;

    // A second run finds everything in place: nothing written, counted or saved aside.
    const test::TreeSnapshot dest_before = snapshot_tree(place.dest);
    // A fresh list, so that an entry in it can only come from the second run. By then collide.txt
    // holds the source's bytes, and there is no difference left to save aside.
    std::vector<std::string> again_quarantined;
    auto again =
        copy_migration_entry(place.source.string(), place.dest.string(), skip, again_quarantined, {});
    EXPECT_EQ(outcome(again), "ok:0");
    EXPECT_TRUE(again_quarantined.empty());
    EXPECT_EQ(tree_changes(dest_before, snapshot_tree(place.dest)), "");
    EXPECT_EQ(tree_changes(source_before, snapshot_tree(place.source)), "");
}

// Runs one copy per case in a fresh CopyPlace and checks the result, the names left in the
// destination, and what was quarantined or held. The source must be unchanged after failures as
// well as successes.
TEST(MigrationEntryCopy, Outcomes) {
    struct Case {
        std::string name;
        // Sets up the case before the snapshots are taken, and may change or remove either
        // directory itself.
        std::function<void(const CopyPlace&)> plant;
        std::string expected;
        // The complete set of names expected afterwards, including files the case planted there.
        // An empty set on a failing case shows that the copy left nothing behind.
        std::set<std::string> dest_after;
        std::vector<std::string> quarantined = {};
        // Subdirectories with these names are tolerated while they are empty. Members are filled
        // by position, so a case that sets held has to write this list out again, as the last one
        // does.
        std::vector<std::string_view> allowed_empty = {"route-receipts", "experiments"};
        std::vector<std::string> held = {}; // "<name> <copy name> <reason>"
    };
    // Declared before the table because the case initialisers build names from it, and two of the
    // plant functions keep a reference to it, so it must outlive their calls.
    const std::string old_bytes = "older";
    const Case cases[] = {
        {"an allowed empty subdirectory is passed over",
         [](const CopyPlace& p) {
             // The empty directory is neither counted nor created in the destination: the result
             // is "ok:1" for a.txt, and a.txt is the only name expected there.
             make_dir(p.source / "route-receipts");
             write_file(p.source / "a.txt", "a");
         },
         "ok:1",
         {"a.txt"}},
        {"an allowed subdirectory holding a file needs the typed import",
         [](const CopyPlace& p) {
             make_dir(p.source / "route-receipts");
             write_file(p.source / "route-receipts" / "r.json", "{}");
         },
         std::string(kMigrationTypedImportRequired),
         {}},
        {"an allowed subdirectory holding an empty folder needs the typed import",
         [](const CopyPlace& p) {
             make_dir(p.source / "experiments");
             // The inner folder holds no file, yet its presence alone makes the outer directory
             // count as not empty. A check that looked for files only would let this case through.
             make_dir(p.source / "experiments" / "inner");
         },
         std::string(kMigrationTypedImportRequired),
         {}},
        {"any other subdirectory needs the typed import, even empty",
         [](const CopyPlace& p) { make_dir(p.source / "records"); },
         std::string(kMigrationTypedImportRequired),
         {}},
        {"lock files are never copied",
         [](const CopyPlace& p) {
             // These locks have contents, unlike the empty ones in the first test, so it is the
             // name and not the size that keeps them out of the copy.
             for (const char* lock : {".device.lock", ".drafts.lock", ".forever.lock", ".authority.lock",
                                      ".channel-migration.lock"})
                 write_file(p.source / lock, "held");
         },
         "ok:0",
         {}},
        {"other dot files are copied like any file",
         [](const CopyPlace& p) { write_file(p.source / ".profile.lock", "x"); },
         "ok:1",
         {".profile.lock"}},
        {"a missing source directory is unsafe",
         [](const CopyPlace& p) { fs::remove(p.source); },
         std::string(kMigrationUnsafe),
         {}},
        {"a source directory readable by others is unsafe",
         [](const CopyPlace& p) { set_mode(p.source, 0755); },
         std::string(kMigrationUnsafe),
         {}},
        {"a destination owned by another user is unsafe",
         [](const CopyPlace& p) {
             // Gives the copy something to write, so that the refusal comes while there is real
             // work to do for the destination.
             write_file(p.source / "a.txt", "a");
             set_owner(p.dest, kNobody);
         },
         std::string(kMigrationUnsafe),
         {}},
        {"a missing destination is created owner-only",
         [](const CopyPlace& p) {
             // fs::remove takes away an empty directory and does not descend into a full one; dest
             // is still empty here because nothing has been planted in it yet.
             fs::remove(p.dest);
             write_file(p.source / "a.txt", "a");
         },
         "ok:1",
         {"a.txt"}},
        {"a source file with a second name is unsafe",
         [](const CopyPlace& p) {
             write_file(p.source / "a.txt", "a");
             // After this a.txt and b.txt are two names of one file, so its link count is 2. The
             // copy fails as a whole and neither name reaches the destination.
             make_hard_link(p.source / "a.txt", p.source / "b.txt");
         },
         std::string(kMigrationUnsafe),
         {}},
        {"a FIFO in the source is unsafe and never blocks the copy",
         [](const CopyPlace& p) { make_fifo(p.source / "pipe"); },
         std::string(kMigrationUnsafe),
         {}},
        {"a source file of another user is unsafe",
         [](const CopyPlace& p) {
             write_file(p.source / "a.txt", "a");
             set_owner(p.source / "a.txt", kNobody);
         },
         std::string(kMigrationUnsafe),
         {}},
        {"a destination file of another user cannot be saved aside",
         [](const CopyPlace& p) {
             write_file(p.source / "a.txt", "new");
             write_file(p.dest / "a.txt", "old");
             // The incoming bytes differ, so the old file would have to be saved aside first. That
             // is refused, and the destination still lists a.txt alone, with no saved copy beside
             // it.
             set_owner(p.dest / "a.txt", kNobody);
         },
         std::string(kMigrationUnsafe),
         {"a.txt"}},
        {"a copy saved aside earlier with the same bytes is kept and nothing more written",
         [&old_bytes](const CopyPlace& p) {
             write_file(p.source / "a.txt", "new");
             write_file(p.dest / "a.txt", old_bytes);
             // The copy's name is taken, but by exactly the bytes that need saving. The earlier
             // copy therefore serves, a.txt is replaced and counted, and its name is still listed
             // as quarantined.
             write_file(p.dest / premig_name("a.txt", old_bytes), old_bytes);
         },
         "ok:1",
         {"a.txt", premig_name("a.txt", old_bytes)},
         {"a.txt"}},
        {"a copy's name taken by other bytes holds the file as it is, and the copy goes on",
         [&old_bytes](const CopyPlace& p) {
             write_file(p.source / "a.txt", "new");
             write_file(p.source / "b.txt", "b");
             write_file(p.dest / "a.txt", old_bytes);
             // The name carries the digest of "older" while the file holds unrelated bytes that
             // are not even a beginning of them, so it cannot be finished like a copy cut short.
             // a.txt is held and not counted or quarantined, and b.txt alone makes "ok:1".
             write_file(p.dest / premig_name("a.txt", old_bytes), "something else");
         },
         "ok:1",
         {"a.txt", "b.txt", premig_name("a.txt", old_bytes)},
         {},
         {"route-receipts", "experiments"},
         {"a.txt " + premig_name("a.txt", old_bytes) + " " + std::string(kMigrationForensicCollision)}},
    };
    for (const Case& c : cases) {
        // Built anew inside the loop, so one case's files, modes and owners cannot leak into the
        // next.
        CopyPlace place;
        c.plant(place);
        const test::TreeSnapshot source_before = snapshot_tree(place.source);
        std::vector<std::string> quarantined;
        std::vector<std::string> held;
        MigrationCopyHooks hooks;
        // Joins the three parts with spaces so they can be compared as one text. This works
        // because the names used in this table contain no spaces; the loop further down relies on
        // that when it cuts the name off at the first space.
        hooks.held = [&held](std::string_view name, std::string_view copy, std::string_view reason) {
            held.push_back(std::string(name) + " " + std::string(copy) + " " + std::string(reason));
        };
        // Must be read before the copy runs. It is the only record of the destination's original
        // bytes, which the check on held files compares against afterwards.
        const std::map<std::string, std::string> dest_before = contents_in(place.dest);
        auto result = copy_migration_entry(place.source.string(), place.dest.string(), {}, quarantined,
                                           c.allowed_empty, hooks);
        // Checked before the outcome and for failing cases too, since a refused copy must not have
        // altered the source either.
        EXPECT_EQ(tree_changes(source_before, snapshot_tree(place.source)), "") << c.name;
        EXPECT_EQ(outcome(result), c.expected) << c.name;
        EXPECT_EQ(names_in(place.dest), c.dest_after) << c.name;
        EXPECT_EQ(quarantined, c.quarantined) << c.name;
        EXPECT_EQ(held, c.held) << c.name;
        // A held file and the file in its copy's way keep their bytes.
        for (const std::string& entry : c.held) {
            const std::string name = entry.substr(0, entry.find(' '));
            // Derives the copy's name from the bytes a.txt held before the run instead of taking
            // it from the reported text. at() throws on an unknown name, so a wrong report fails
            // the test and cannot compare two empty strings.
            const std::string copy = premig_name(name, dest_before.at(name));
            EXPECT_EQ(read_file(place.dest / name), dest_before.at(name)) << c.name;
            EXPECT_EQ(read_file(place.dest / copy), dest_before.at(copy)) << c.name;
        }
    }
}

// A name this system can hold is brought over as it is, whatever another platform
// reserves; a name it cannot hold here is passed over and told; neither stops the copy.
TEST(MigrationEntryCopy, OddNamesAreCopiedOrPassedOverAndNeverBlockTheRest) {
    CopyPlace place;
    // The colon, the wildcards, the trailing dot and the trailing space are plain characters in a
    // Linux file name. The last entry, at 200 bytes, is the longest name the copy is expected to
    // accept; one byte more puts a name in the list below.
    const std::vector<std::string> held = {"plain.txt",     "meeting: notes.txt", "a*b?<c>|d\\\"e",
                                           "trailing dot.", "trailing ",          std::string(200, 'h')};
    // One name is a byte too long and the other is not valid UTF-8. Linux can store both, which is
    // why they can be planted in the source, but the copy leaves them there.
    const std::vector<std::string> unholdable = {std::string(201, 'u'), std::string("\xff\xfe.txt")};
    for (const auto& name : held)
        write_file(place.source / name, "bytes of " + name);
    for (const auto& name : unholdable)
        write_file(place.source / name, "left behind");
    // The link is passed over without being told: the names reported through the skipped hook must
    // equal unholdable exactly, and "link" is not among them.
    make_symlink("/etc/hostname", place.source / "link");
    // A collision under a reserved name is saved aside under it too.
    write_file(place.dest / "meeting: notes.txt", "the owner's notes");

    const test::TreeSnapshot source_before = snapshot_tree(place.source);
    std::vector<std::string> quarantined;
    std::vector<std::string> skipped;
    MigrationCopyHooks hooks;
    // The view is turned into a string of its own at once, so the list does not depend on how long
    // the caller keeps the name alive.
    hooks.skipped = [&skipped](std::string_view name) { skipped.emplace_back(name); };
    auto copied =
        copy_migration_entry(place.source.string(), place.dest.string(), {}, quarantined, {}, hooks);
    // Six names are held, so this expects "ok:6". The one that collided counts like the others,
    // because its old contents were saved aside and the new bytes written.
    ASSERT_EQ(outcome(copied), "ok:" + std::to_string(held.size()));
    EXPECT_EQ(tree_changes(source_before, snapshot_tree(place.source)), "");
    for (const auto& name : held)
        EXPECT_EQ(read_file(place.dest / name), "bytes of " + name) << name;
    // Compared as sets because the order in which a directory lists its entries is not fixed.
    EXPECT_EQ(std::set<std::string>(skipped.begin(), skipped.end()),
              std::set<std::string>(unholdable.begin(), unholdable.end()));
    EXPECT_EQ(quarantined, std::vector<std::string>{"meeting: notes.txt"});
    const std::string saved = premig_name("meeting: notes.txt", "the owner's notes");
    EXPECT_EQ(read_file(place.dest / saved), "the owner's notes");
    // The destination must hold the six copied names plus the one saved copy, seven in total;
    // neither unholdable name nor the link may appear.
    std::set<std::string> expected(held.begin(), held.end());
    expected.insert(saved);
    EXPECT_EQ(names_in(place.dest), expected);
}

// A file whose name leaves no room for the marker and digest within the longest name a
// copy may have is still saved aside, under the start of its name, and before the
// caller hears of it the stored list may be made durable while the file is untouched.
TEST(MigrationEntryCopy, ALongNameIsSavedAsideUnderItsStartBeforeItIsOverwritten) {
    CopyPlace place;
    // 188 bytes with a two-byte character across the cut at 128 bytes.
    const std::string long_name = std::string(127, 'l') + "\xc3\xa9" + std::string(59, 'g');
    write_file(place.source / long_name, "the Tamber bytes");
    write_file(place.dest / long_name, "the owner's bytes");

    std::vector<std::string> quarantined;
    std::vector<std::string> seen_at_record;
    MigrationCopyHooks hooks;
    // Reads the destination file at the moment the hook is called. A single entry with the owner's
    // bytes proves two things: the hook ran once, and it ran before the file was overwritten.
    hooks.record_quarantined = [&]() -> MigrationResult<void> {
        seen_at_record.push_back(read_file(place.dest / long_name));
        return {};
    };
    auto copied =
        copy_migration_entry(place.source.string(), place.dest.string(), {}, quarantined, {}, hooks);
    ASSERT_EQ(outcome(copied), "ok:1");
    EXPECT_EQ(quarantined, std::vector<std::string>{long_name});
    EXPECT_EQ(seen_at_record, std::vector<std::string>{"the owner's bytes"});

    const std::string copy = quarantine_copy_name(long_name, span_of("the owner's bytes"));
    // The cut drops the split character whole and keeps the 127 letters before it. With 8 bytes
    // for the marker and 64 for the digest in hex the name has 199 bytes, whereas the uncut name
    // would need 188 + 8 + 64 = 260.
    EXPECT_EQ(copy,
              std::string(127, 'l') + ".premig-" + wire_sha256_hex(std::string_view("the owner's bytes")));
    EXPECT_LE(copy.size(), kQuarantineCopyNameBytes);
    EXPECT_EQ(read_file(place.dest / copy), "the owner's bytes");
    EXPECT_EQ(read_file(place.dest / long_name), "the Tamber bytes");
    // Exactly two names may remain, so neither a temporary file nor a second saved copy is left
    // behind.
    EXPECT_EQ(names_in(place.dest), (std::set<std::string>{long_name, copy}));

    // A failed record leaves the owner's file where it was.
    CopyPlace refused;
    write_file(refused.source / "a.txt", "new");
    write_file(refused.dest / "a.txt", "old");
    std::vector<std::string> listed;
    MigrationCopyHooks failing;
    // The error text is arbitrary. It has to come back unchanged as the result of the copy, which
    // shows that the hook's failure ends the run and is not swallowed or translated.
    failing.record_quarantined = [] { return MigrationResult<void>(tl::make_unexpected(std::string("NO"))); };
    EXPECT_EQ(outcome(copy_migration_entry(refused.source.string(), refused.dest.string(), {}, listed, {},
                                           failing)),
              "NO");
    // Overwriting after a failed record would lose the order the hook exists for: the list has to
    // be stored before the owner's file changes.
    EXPECT_EQ(read_file(refused.dest / "a.txt"), "old");
}

// A copy under its final name that holds only the start of the bytes its name's digest
// names was cut short by a writer that died: it is written again whole.
TEST(MigrationEntryCopy, ACopyCutShortIsFinished) {
    CopyPlace place;
    // 4096 + 7 bytes make 4103, with an ending that differs from the rest, so a copy that stops
    // early cannot pass for the whole.
    const std::string older = std::string(4096, 'o') + "the end";
    write_file(place.source / "a.txt", "new");
    write_file(place.dest / "a.txt", older);
    // The name carries the digest of the full 4103 bytes while the file holds the first 1000. This
    // is what separates it from the held case in Outcomes, where the file under the copy's name
    // was not a beginning of the expected bytes.
    write_file(place.dest / premig_name("a.txt", older), older.substr(0, 1000));
    std::vector<std::string> quarantined;
    ASSERT_EQ(outcome(copy_migration_entry(place.source.string(), place.dest.string(), {}, quarantined, {})),
              "ok:1");
    // The saved copy must be whole again by the end, since a.txt no longer holds the old bytes and
    // this is the one place left that has them.
    EXPECT_EQ(read_file(place.dest / premig_name("a.txt", older)), older);
    EXPECT_EQ(read_file(place.dest / "a.txt"), "new");
    EXPECT_EQ(quarantined, std::vector<std::string>{"a.txt"});
}

TEST(MigrationEntryCopy, RefusesAnOversizedSourceFileWithoutReadingIt) {
    CopyPlace place;
    const fs::path big = place.source / "huge.bin";
    write_file(big, "");
    // Growing the empty file with truncate sets its size to one byte over the limit without
    // writing that much data, so the test stays quick whatever the limit is.
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMigrationFileLimit + 1)), 0);
    // An access time before the modification time is updated by any read (relatime).
    const timespec times[2] = {{1, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

    std::vector<std::string> quarantined;
    auto result = copy_migration_entry(place.source.string(), place.dest.string(), {}, quarantined, {});
    EXPECT_EQ(outcome(result), std::string(kMigrationUnsafe));
    // lstat reads the file's metadata and not its contents, so this check does not move the access
    // time it is looking at.
    EXPECT_EQ(test::lstat_of(big).st_atim.tv_sec, 1) << "the oversized file was read";
    EXPECT_TRUE(names_in(place.dest).empty());
}

// Tells three results apart: an error, a file that is not there, and the bytes. The outer result
// has to be tested first, because the optional inside it exists only on success. An empty file
// gives "bytes:", which differs from "missing".
std::string read_outcome(const MigrationResult<std::optional<MigrationBytes>>& result) {
    if (!result) return result.error();
    if (!*result) return "missing";
    return "bytes:" + test::text_of(**result);
}

TEST(MigrationFiles, ReadOutcomes) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        std::string relative; // below the root; "/" alone for the root of the system
        std::uint64_t limit;
        std::string expected;
    };
    // The expected codes follow where the trouble lies. A fault in the file itself, such as its
    // kind, owner or size, is a read failure; a parent directory that is open to others or reached
    // through a link is unsafe; and a name that cannot be used is a path error.
    const Case cases[] = {
        {"a plain file", [](const fs::path& r) { write_file(r / "f.json", "{}"); }, "f.json", 100,
         "bytes:{}"},
        {"a file exactly at the limit", [](const fs::path& r) { write_file(r / "f", "12345"); }, "f", 5,
         "bytes:12345"},
        {"a file over the limit is a read failure, never cut",
         [](const fs::path& r) { write_file(r / "f", "123456"); }, "f", 5, std::string(kMigrationReadFailed)},
        {"a missing file", [](const fs::path&) {}, "f", 100, "missing"},
        {"a file in a missing directory", [](const fs::path&) {}, "gone/deeper/f", 100, "missing"},
        {"a link at the name", [](const fs::path& r) { make_symlink("/etc/hostname", r / "f"); }, "f", 100,
         std::string(kMigrationReadFailed)},
        {"a directory at the name", [](const fs::path& r) { make_dir(r / "f"); }, "f", 100,
         std::string(kMigrationReadFailed)},
        {"a file of another user",
         [](const fs::path& r) {
             write_file(r / "f", "x");
             set_owner(r / "f", kNobody);
         },
         "f", 100, std::string(kMigrationReadFailed)},
        {"a parent others may read",
         [](const fs::path& r) {
             make_dir(r / "open", 0755);
             write_file(r / "open" / "f", "x");
         },
         "open/f", 100, std::string(kMigrationUnsafe)},
        {"a parent reached through a link",
         [](const fs::path& r) {
             // The file behind the link is a good one in an owner-only directory, so the refusal
             // can only come from the link in the path.
             make_dir(r / "real");
             write_file(r / "real" / "f", "x");
             make_symlink(r / "real", r / "alias");
         },
         "alias/f", 100, std::string(kMigrationUnsafe)},
        {"a name that is not UTF-8", [](const fs::path&) {}, "bad\xff", 100, std::string(kMigrationPathCode)},
        {"a path without a name in an existing directory", [](const fs::path& r) { make_dir(r / "dir"); },
         "dir/", 100, std::string(kMigrationPathCode)},
        {"a path without a name in a missing directory", [](const fs::path&) {}, "dir/", 100, "missing"},
    };
    for (const Case& c : cases) {
        test::TempDir root("selka-migration");
        c.plant(root.path());
        // Joining keeps a trailing slash, so "dir/" reaches the reader as a path with no file
        // name. If the directory exists that is a path error, but if it does not, the result is
        // "missing", so the absent directory takes precedence.
        const std::string path = (root.path() / c.relative).string();
        EXPECT_EQ(read_outcome(read_migration_file(path, c.limit)), c.expected) << c.name;
    }
    // Kept outside the table because the loop joins its paths onto a temporary directory, which
    // would turn "relative" into an absolute path.
    EXPECT_EQ(read_outcome(read_migration_file("/", 100)), std::string(kMigrationPathCode));
    EXPECT_EQ(read_outcome(read_migration_file("relative", 100)), std::string(kMigrationPathCode));

    test::TempDir root("selka-migration");
    // The same absent file that read_migration_file reports as "missing" is a read failure here:
    // the required form has no empty success for the caller to handle.
    auto required = read_required_migration_file((root.path() / "absent.json").string());
    ASSERT_FALSE(required);
    EXPECT_EQ(required.error(), std::string(kMigrationReadFailed));
}

std::string write_outcome(const MigrationResult<void>& result) {
    return result ? "ok" : result.error();
}

TEST(MigrationFiles, WriteCreateAndCopyOutcomes) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        // Runs after plant on the same root and returns the result to be judged, so one table can
        // cover write, create and copy.
        std::function<MigrationResult<void>(const fs::path&)> act;
        std::string expected;
        // Refused cases may name a target as well. "create never replaces" and "copy never
        // overwrites its target" use it to show that the file in the way still holds "kept".
        std::string target;   // relative path whose content is checked when the outcome is "ok"
        std::string contents; // expected there
    };
    const Case cases[] = {
        {"write creates the missing parents owner-only", [](const fs::path&) {},
         [](const fs::path& r) {
             return write_migration_file((r / "a" / "b" / "f").string(), span_of("new"));
         },
         "ok", "a/b/f", "new"},
        {"write replaces an existing file", [](const fs::path& r) { write_file(r / "f", "old"); },
         [](const fs::path& r) { return write_migration_file((r / "f").string(), span_of("new")); }, "ok",
         "f", "new"},
        {"write refuses a link at the name",
         [](const fs::path& r) { make_symlink("/etc/hostname", r / "f"); },
         [](const fs::path& r) { return write_migration_file((r / "f").string(), span_of("new")); },
         std::string(kMigrationSaveFailed), "", ""},
        {"write refuses a parent of another user",
         [](const fs::path& r) {
             // The directory is there and of the right kind, and its owner alone is wrong. The
             // code is the one for an unsafe path, while a link at the file's own name gives a
             // failed save.
             make_dir(r / "theirs");
             set_owner(r / "theirs", kNobody);
         },
         [](const fs::path& r) { return write_migration_file((r / "theirs" / "f").string(), span_of("x")); },
         std::string(kMigrationUnsafe), "", ""},
        {"create writes a new file", [](const fs::path&) {},
         [](const fs::path& r) { return create_migration_file((r / "f").string(), span_of("fresh")); }, "ok",
         "f", "fresh"},
        {"create never replaces", [](const fs::path& r) { write_file(r / "f", "kept"); },
         [](const fs::path& r) { return create_migration_file((r / "f").string(), span_of("fresh")); },
         std::string(kMigrationSaveFailed), "f", "kept"},
        {"copy makes a new file with the source's bytes",
         [](const fs::path& r) { write_file(r / "s", "src"); },
         [](const fs::path& r) { return copy_migration_file((r / "s").string(), (r / "t").string()); }, "ok",
         "t", "src"},
        {"copy of a missing source", [](const fs::path&) {},
         [](const fs::path& r) { return copy_migration_file((r / "s").string(), (r / "t").string()); },
         std::string(kMigrationReadFailed), "", ""},
        {"copy never overwrites its target",
         [](const fs::path& r) {
             // Both files exist, so copying has a readable source and the refusal can only come
             // from the occupied target.
             write_file(r / "s", "src");
             write_file(r / "t", "kept");
         },
         [](const fs::path& r) { return copy_migration_file((r / "s").string(), (r / "t").string()); },
         std::string(kMigrationSaveFailed), "t", "kept"},
        {"a root path has no parent", [](const fs::path&) {},
         [](const fs::path&) { return write_migration_file("/", span_of("x")); },
         std::string(kMigrationPathCode), "", ""},
    };
    for (const Case& c : cases) {
        test::TempDir root("selka-migration");
        c.plant(root.path());
        EXPECT_EQ(write_outcome(c.act(root.path())), c.expected) << c.name;
        if (c.target.empty()) continue;
        EXPECT_EQ(read_file(root.path() / c.target), c.contents) << c.name;
        // Also applies to the targets that were merely planted and kept, so those cases depend on
        // write_file creating its files with mode 0600.
        EXPECT_EQ(test::permissions_of(root.path() / c.target), 0600u) << c.name;
    }

    test::TempDir root("selka-migration");
    // The table looks at the mode of the file alone. This checks the directory made on the way to
    // it, which has to be 0700 for the later safety checks on parents to accept it.
    ASSERT_EQ(write_outcome(write_migration_file((root.path() / "a" / "f").string(), span_of("x"))), "ok");
    EXPECT_EQ(test::permissions_of(root.path() / "a"), 0700u);
}

TEST(MigrationFiles, MatchesOnlyReadableEqualBytes) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        std::string bytes;
        bool expected;
    };
    // The prefix cases go both ways, file longer and bytes longer, so comparing just the shared
    // length would fail one of them. Empty bytes match an empty file but not a missing one or a
    // directory: failing to read is no match.
    const Case cases[] = {
        {"equal bytes", [](const fs::path& f) { write_file(f, "abc"); }, "abc", true},
        {"an empty file and no bytes", [](const fs::path& f) { write_file(f, ""); }, "", true},
        {"a prefix", [](const fs::path& f) { write_file(f, "abc"); }, "ab", false},
        {"longer bytes", [](const fs::path& f) { write_file(f, "ab"); }, "abc", false},
        {"a missing file", [](const fs::path&) {}, "", false},
        {"an unreadable kind", [](const fs::path& f) { make_dir(f); }, "", false},
    };
    for (const Case& c : cases) {
        test::TempDir root("selka-migration");
        const fs::path file = root.path() / "f";
        c.plant(file);
        EXPECT_EQ(migration_file_matches(file.string(), span_of(c.bytes)), c.expected) << c.name;
    }
}

// Turns the classification into text for comparison. is_directory is looked at for a present path
// only, so an absent or unsafe one reads the same whatever that flag holds.
std::string kind_text(const MigrationPathKind& kind) {
    switch (kind.state) {
    case MigrationPathState::Present:
        return kind.is_directory ? "present dir" : "present file";
    case MigrationPathState::Absent:
        return "absent";
    case MigrationPathState::Unsafe:
        return "unsafe";
    }
    // Reached only by a value outside the three states. The switch has no default, so compilers
    // that warn about unhandled enumerators can point here when a state is added.
    return "?";
}

TEST(MigrationFiles, PathKinds) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        std::string relative;
        std::string expected;
    };
    const Case cases[] = {
        {"a private directory", [](const fs::path& r) { make_dir(r / "d"); }, "d", "present dir"},
        {"a private directory under a parent others may read",
         [](const fs::path& r) {
             // An open parent is accepted when the path names a directory that is private itself.
             // The file in the "open" case below gets no such allowance, since the directory
             // holding it must be owner-only.
             make_dir(r / "folder", 0755);
             make_dir(r / "folder" / "d");
         },
         "folder/d", "present dir"},
        {"a plain owner-only file", [](const fs::path& r) { write_file(r / "f", "x"); }, "f", "present file"},
        {"nothing there", [](const fs::path&) {}, "f", "absent"},
        {"a missing parent", [](const fs::path&) {}, "gone/f", "absent"},
        {"a link to a directory", [](const fs::path& r) { make_symlink("/tmp", r / "d"); }, "d", "unsafe"},
        {"a dangling link", [](const fs::path& r) { make_symlink(r / "nowhere", r / "d"); }, "d", "unsafe"},
        {"a directory others may read", [](const fs::path& r) { make_dir(r / "d", 0755); }, "d", "unsafe"},
        {"a directory of another user",
         [](const fs::path& r) {
             make_dir(r / "d");
             set_owner(r / "d", kNobody);
         },
         "d", "unsafe"},
        {"a file of another user",
         [](const fs::path& r) {
             write_file(r / "f", "x");
             set_owner(r / "f", kNobody);
         },
         "f", "unsafe"},
        {"a file in a directory others may read",
         [](const fs::path& r) {
             make_dir(r / "open", 0755);
             write_file(r / "open" / "f", "x");
         },
         "open/f", "unsafe"},
        {"a file with a second name",
         [](const fs::path& r) {
             write_file(r / "f", "x");
             // Only "f" is classified, yet the extra name "g" is enough to make it unsafe, because
             // both share one file whose link count is now 2.
             make_hard_link(r / "f", r / "g");
         },
         "f", "unsafe"},
        {"a FIFO", [](const fs::path& r) { make_fifo(r / "f"); }, "f", "unsafe"},
        {"a file whose name is not UTF-8", [](const fs::path& r) { write_file(r / "bad\xff", "x"); },
         "bad\xff", "unsafe"},
        {"a path reached through a link",
         [](const fs::path& r) {
             // The mode and owner of the directory and the file are fine, so the link on the way
             // is the only thing that can make this path unsafe.
             make_dir(r / "real");
             write_file(r / "real" / "f", "x");
             make_symlink(r / "real", r / "alias");
         },
         "alias/f", "unsafe"},
    };
    for (const Case& c : cases) {
        test::TempDir root("selka-migration");
        c.plant(root.path());
        const std::string path = (root.path() / c.relative).string();
        EXPECT_EQ(kind_text(inspect_migration_path(path)), c.expected) << c.name;
        // Both functions see the same path and must give the same answer for each case, so a rule
        // changed in one has to be changed in the other.
        EXPECT_EQ(kind_text(classify_migration_path(path)), c.expected) << c.name;
    }
    EXPECT_EQ(kind_text(inspect_migration_path("/")), "unsafe");
}

TEST(MigrationFiles, DirectoryNonEmpty) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        std::string expected;
    };
    const Case cases[] = {
        {"a missing directory", [](const fs::path&) {}, "false"},
        {"an empty directory", [](const fs::path& d) { make_dir(d); }, "false"},
        {"a directory with a file",
         [](const fs::path& d) {
             make_dir(d);
             // The file has no contents; its entry in the directory is what counts.
             write_file(d / "f", "");
         },
         "true"},
        {"a directory with only a lock file",
         [](const fs::path& d) {
             make_dir(d);
             // Lock names are left out of a copy but not here: a directory holding nothing except
             // a lock is still reported as not empty.
             write_file(d / ".device.lock", "");
         },
         "true"},
        {"a directory with an empty folder",
         [](const fs::path& d) {
             make_dir(d);
             make_dir(d / "inner");
         },
         "true"},
        {"a directory others may read", [](const fs::path& d) { make_dir(d, 0755); },
         std::string(kMigrationUnsafe)},
        {"a link", [](const fs::path& d) { make_symlink("/tmp", d); }, std::string(kMigrationUnsafe)},
    };
    for (const Case& c : cases) {
        test::TempDir root("selka-migration");
        const fs::path dir = root.path() / "d";
        c.plant(dir);
        auto result = migration_dir_nonempty(dir.string());
        // Puts both answers and the error code into one text. "false" covers a missing directory
        // as well as an empty one, while a link or a directory open to others gives an error and
        // not an answer.
        EXPECT_EQ(result ? (*result ? "true" : "false") : result.error(), c.expected) << c.name;
    }
}

TEST(MigrationFiles, LockNames) {
    struct Case {
        std::string_view name;
        bool expected;
    };
    // The names must match whole and in the same case. A version suffix, a missing dot, capitals
    // or a trailing space each make an ordinary name, and in a copy such a file is treated like
    // any other.
    const Case cases[] = {
        {".device.lock", true},
        {".drafts.lock", true},
        {".forever.lock", true},
        {".authority.lock", true},
        {".channel-migration.lock", true},
        {".channel-migration-v1.lock", false},
        {".profile.lock", false},
        {"device.lock", false},
        {".DEVICE.LOCK", false},
        {".device.lock ", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_migration_lock_name(c.name), c.expected) << c.name;
}

TEST(MigrationFiles, StoreCollisionIsSavedBesideTheStore) {
    test::TempDir root("selka-migration");
    const fs::path store_dir = root.path() / "onboarding-v1";
    make_dir(store_dir);
    write_file(store_dir / "preferences.json", "{\"mine\":true}");
    // Serves as the reference for both the first and the repeated call: saving aside copies the
    // store and must neither move nor rewrite it.
    const test::TreeEntry store_before = test::tree_entry_of(store_dir / "preferences.json");

    std::vector<std::string> quarantined;
    const std::string store = (store_dir / "preferences.json").string();
    // The last argument is the label that goes into the list, while the saved copy is named after
    // the store's own file name and placed in the same directory. The two are independent, which
    // is why the label can carry a directory.
    ASSERT_EQ(write_outcome(quarantine_store_collision(store, quarantined, "onboarding-v1/preferences.json")),
              "ok");
    EXPECT_EQ(quarantined, std::vector<std::string>{"onboarding-v1/preferences.json"});
    const std::string saved = premig_name("preferences.json", "{\"mine\":true}");
    EXPECT_EQ(read_file(store_dir / saved), "{\"mine\":true}");
    EXPECT_EQ(test::tree_entry_of(store_dir / "preferences.json"), store_before)
        << "the store itself was touched";

    // Saving the same bytes aside again writes nothing, and the name stays listed once:
    // the list spans every run of the migration.
    const test::TreeEntry saved_before = test::tree_entry_of(store_dir / saved);
    ASSERT_EQ(write_outcome(quarantine_store_collision(store, quarantined, "onboarding-v1/preferences.json")),
              "ok");
    EXPECT_EQ(test::tree_entry_of(store_dir / saved), saved_before);
    EXPECT_EQ(quarantined, std::vector<std::string>{"onboarding-v1/preferences.json"});

    // Neither of the two failing calls may add its label "x". The size check at the end confirms
    // that the list still has the one entry from the successful calls.
    EXPECT_EQ(
        write_outcome(quarantine_store_collision((store_dir / "absent.json").string(), quarantined, "x")),
        std::string(kMigrationReadFailed));
    EXPECT_EQ(write_outcome(quarantine_store_collision("/", quarantined, "x")),
              std::string(kMigrationPathCode));
    EXPECT_EQ(quarantined.size(), 1u);
}

TEST(MigrationFiles, SourceDeviceStore) {
    test::IsolatedUser user;
    const fs::path tamber = user.config_home() / std::string(kTamberAppIdentifier);
    // Creates a real sealed store for the test to read back, and keeps the client so that its
    // device id can be compared with the one found in the payload.
    auto client = ensure_device_identity(tamber.string());
    ASSERT_TRUE(client) << client.error().display();
    // Taken once the store exists, so the later comparison shows what reading did and not what
    // creating it did.
    const test::TreeSnapshot before = snapshot_tree(tamber);

    auto payload = read_source_device_store((tamber / "device.json").string());
    ASSERT_TRUE(payload) << payload.error();
    ASSERT_TRUE(*payload);
    // The view points into the payload's own buffer, so payload has to stay alive while it is
    // parsed.
    auto record =
        read_json(std::string_view(reinterpret_cast<const char*>((*payload)->data()), (*payload)->size()));
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["device_id"], client->store().device_id);
    EXPECT_EQ(tree_changes(before, snapshot_tree(tamber)), "");

    struct Case {
        std::string name;
        fs::path path;
        std::function<void()> plant;
        std::string expected;
    };
    const fs::path other = user.config_home() / "other";
    const Case cases[] = {
        {"a missing store", tamber / "absent.json", [] {}, "missing"},
        {"a store in a missing directory", user.config_home() / "gone" / "device.json", [] {}, "missing"},
        {"bytes that are not sealed", other / "device.json",
         [&other] {
             // The JSON is well formed and has a device_id, so a reader that fell back to plain
             // text would accept it. It must be refused because it is not sealed.
             make_dir(other);
             write_file(other / "device.json", "{\"device_id\":\"dev-0000000000000000\"}");
         },
         std::string(kMigrationReadFailed)},
        {"a store reached through a link", user.config_home() / "alias" / "device.json",
         [&] { make_symlink(tamber, user.config_home() / "alias"); }, std::string(kMigrationReadFailed)},
    };
    // Unlike the other tables, these cases share one user tree, and what one plants stays for the
    // next. They do not disturb each other because each uses a path of its own. The case through
    // "alias" leads to the valid store, so the link alone causes its refusal.
    for (const Case& c : cases) {
        c.plant();
        auto result = read_source_device_store(c.path.string());
        EXPECT_EQ(result ? (*result ? "bytes" : "missing") : result.error(), c.expected) << c.name;
    }
}

TEST(MigrationFiles, OtherEditionRecordsDirectory) {
    struct Case {
        std::string records_dir;
        std::string expected;
    };
    // The last two components are dropped, whatever they are called, and two fixed ones are put in
    // their place: "/data/sprig/records" keeps just "/data". With "/a/local-records-v1" nothing
    // but the root is left, which still works, while a path with a single component has no
    // directory to replace and is a path error.
    const Case cases[] = {
        {"/home/o/.local/share/org.ormin.selka.sprig/local-records-v1",
         "/home/o/.local/share/org.ormin.selka.tamber/local-records-v1"},
        {"/data/sprig/records", "/data/org.ormin.selka.tamber/local-records-v1"},
        {"/a/local-records-v1", "/org.ormin.selka.tamber/local-records-v1"},
        {"/local-records-v1", std::string(kMigrationPathCode)},
        {"records", std::string(kMigrationPathCode)},
    };
    for (const Case& c : cases) {
        auto result = other_edition_records_dir(c.records_dir);
        EXPECT_EQ(result ? *result : result.error(), c.expected) << c.records_dir;
    }
}

TEST(MigrationFiles, PathsCompareByComponent) {
    struct Case {
        std::string a;
        std::string b;
        bool expected;
    };
    // Doubled slashes do not matter, but nothing else is tidied up. A trailing slash adds an empty
    // last component, "." counts as a component, and a relative path differs from an absolute one
    // with the same names, so callers must pass both paths in the same form.
    const Case cases[] = {
        {"/a/b", "/a/b", true},  {"/a//b", "/a/b", true},   {"/a/b/", "/a/b", false},
        {"/a/b", "/a/c", false}, {"/a/./b", "/a/b", false}, {"a/b", "/a/b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(same_migration_path(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

} // namespace
} // namespace selka
