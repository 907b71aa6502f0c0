// The registry root: opening a fresh or existing root, the catalogue's rules, legacy
// lease files in `modules`, and module leases within this process.

#include "skyweave/registry.hpp"

#include <sys/stat.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "registry_fixture.hpp"
#include "registry_outcome.hpp"
#include "skyweave/value_rules.hpp"

namespace selka::skyweave {
namespace {

using selka::test::outcome_of;
using test::RegistryPlace;
namespace fs = std::filesystem;

// Every entry below `root` with its bytes (files), inode and modification time: enough
// to tell that nothing was written, replaced or touched.
std::map<std::string, selka::test::FileSnapshot> snapshot_tree(const fs::path& root) {
    std::map<std::string, selka::test::FileSnapshot> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // One lstat supplies the type, inode and time of the entry itself, so a symbolic link
        // would be recorded as a link and not as the file it points to.
        const struct stat st = selka::test::lstat_of(entry.path());
        // Whatever is not a regular file gets the same fixed text, so for directories the inode
        // and the time carry the whole comparison.
        std::string bytes = S_ISREG(st.st_mode) ? selka::test::read_file(entry.path()) : "<dir>";
        // The inode catches a file replaced by a new one with equal bytes, and the nanoseconds
        // catch a rewrite within the same second. Keys are relative to the root, so two snapshots
        // of one tree line up.
        tree[fs::relative(entry.path(), root).string()] = {bytes, st.st_ino, st.st_mtim.tv_sec,
                                                           st.st_mtim.tv_nsec};
    }
    // The recursive iterator does not yield the directory it starts from, so the root is added by
    // hand. A temporary file created and deleted directly in the root would leave the listing as
    // it was but change this time.
    const struct stat top = selka::test::lstat_of(root);
    tree["."] = {"<dir>", top.st_ino, top.st_mtim.tv_sec, top.st_mtim.tv_nsec};
    return tree;
}

// Checks the exact names, bytes and modes of a new root, then opens it again and compares two
// snapshots of the tree. The byte comparisons pin the on-disk format: a changed key order, a space
// or a final newline in either JSON file fails here.
TEST(RegistryRoot, FreshRootIsLaidOutAndASecondOpenWritesNothing) {
    RegistryPlace place;
    const auto registry = place.open();
    ASSERT_TRUE(registry) << registry.error().code;
    // The digest is worked out here from the raw bytes of registry.json, so the registry has to
    // hash the file as it stands and not a parsed and rewritten form of it.
    const std::string digest = sha256_hex(selka::test::read_file(place.catalogue / "registry.json"));
    EXPECT_EQ(registry->catalogue_sha256, digest);
    EXPECT_EQ(registry->catalogue.size(), 2u);
    EXPECT_TRUE(registry->held_leases.empty());

    EXPECT_TRUE(fs::is_directory(place.root / "modules"));
    EXPECT_TRUE(fs::is_directory(place.root / "leases"));
    EXPECT_TRUE(fs::is_regular_file(place.root / "registry.lock"));
    EXPECT_EQ(selka::test::read_file(place.root / "receipts.jsonl"), "");
    // With an empty journal the head stands at sequence 0 and holds 64 zeros where the digest of
    // the last receipt would go. The catalogue digest ties the head to the catalogue of this open.
    EXPECT_EQ(selka::test::read_file(place.root / "receipt-head.json"),
              "{\"catalogue_sha256\":\"" + digest + "\",\"receipt_sha256\":\"" + std::string(64, '0') +
                  "\",\"schema\":\"SELKA_MODULE_RECEIPT_HEAD_V1\",\"sequence\":0}");
    EXPECT_EQ(selka::test::read_file(place.root / "registry.identity"),
              "{\"catalogue_sha256\":\"" + digest + "\",\"schema\":\"SELKA_SKYWEAVE_STATE_V1\"}");
    // The modes are compared exactly, 0700 for directories and 0600 for files, so a layout that
    // left them to the umask would fail under a common one such as 022.
    for (const char* name : {"", "modules", "leases"})
        EXPECT_EQ(selka::test::permissions_of(place.root / name), 0700u) << name;
    for (const char* name : {"registry.lock", "receipts.jsonl", "receipt-head.json", "registry.identity"})
        EXPECT_EQ(selka::test::permissions_of(place.root / name), 0600u) << name;

    // Reading the files above moves at most their access times, which the snapshot does not hold,
    // so the two snapshots differ only if the second open wrote or replaced something.
    const auto before = snapshot_tree(place.root);
    const auto again = place.open();
    ASSERT_TRUE(again) << again.error().code;
    EXPECT_EQ(snapshot_tree(place.root), before);
}

// Each text becomes registry.json of a new place and is judged by what open returns. Broken JSON
// and repeated keys give JSON_INVALID, a well-formed document that breaks a rule gives
// CATALOGUE_INVALID, and a repeated id and an oversized file have codes of their own.
TEST(RegistryRoot, CatalogueRules) {
    // Well formed as a digest, 64 lower-case hexadecimal digits, but not taken from real module
    // files. Rows using it still open with "ok", so opening checks the form of a digest and leaves
    // the module files to a later load.
    const std::string digest_a(64, 'a');
    // The parts are pasted in without escaping, and `extra` lands just before the closing brace,
    // so it has to bring its own leading comma, as in ",\"x\":1".
    const auto row = [&](std::string id, std::string version, std::string sha, std::string extra = "") {
        return "{\"module_id\":\"" + id + "\",\"module_sha256\":\"" + sha + "\",\"module_version\":\"" +
               version + "\"" + extra + "}";
    };
    // The text ends in a brace and a newline; `padded` counts on exactly those two last
    // characters.
    const auto catalogue = [](std::string rows, std::string extra = "") {
        return "{\"modules\":[" + rows + "],\"schema\":\"SELKA_MODULE_CATALOGUE_V1\"" + extra + "}\n";
    };
    // A valid catalogue padded with white space to exactly `size` bytes.
    const auto padded = [&](std::size_t size) {
        // This text is 189 bytes long. For 1'048'576 bytes, 1'048'387 spaces go in at index 187,
        // just before the last brace, so the result is still valid JSON. A `size` below 189 would
        // wrap the unsigned subtraction.
        std::string text = catalogue(row("selka.weather", "1.2.1", digest_a));
        return text.insert(text.size() - 2, size - text.size(), ' ');
    };
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // Each refused text is meant to break one rule. The upper-case digest, for instance, swaps the
    // first character for "A" and keeps the length at 64, so the letter case alone is at fault.
    // The last two rows show that the size limit is inclusive: 1'048'576 bytes pass and 1'048'577
    // do not.
    const Case cases[] = {
        {"the shipped form", test::shipped_catalogue(), "ok"},
        {"no modules", catalogue(""), "ok"},
        {"extra key at the top", catalogue(row("selka.weather", "1.2.1", digest_a), ",\"x\":1"),
         "CATALOGUE_INVALID"},
        {"extra key in a row", catalogue(row("selka.weather", "1.2.1", digest_a, ",\"x\":1")),
         "CATALOGUE_INVALID"},
        {"repeated key", "{\"modules\":[],\"modules\":[],\"schema\":\"SELKA_MODULE_CATALOGUE_V1\"}",
         "JSON_INVALID"},
        {"not JSON", "{\"modules\":", "JSON_INVALID"},
        {"missing schema", "{\"modules\":[]}", "CATALOGUE_INVALID"},
        {"other schema", "{\"modules\":[],\"schema\":\"SELKA_MODULE_CATALOGUE_V2\"}", "CATALOGUE_INVALID"},
        {"modules not a list", "{\"modules\":{},\"schema\":\"SELKA_MODULE_CATALOGUE_V1\"}",
         "CATALOGUE_INVALID"},
        {"leading zero in a version", catalogue(row("selka.weather", "1.02.0", digest_a)),
         "CATALOGUE_INVALID"},
        {"upper-case digest", catalogue(row("selka.weather", "1.2.1", "A" + digest_a.substr(1))),
         "CATALOGUE_INVALID"},
        {"bad module id", catalogue(row("selka", "1.2.1", digest_a)), "CATALOGUE_INVALID"},
        {"two rows of one id",
         catalogue(row("selka.weather", "1.2.1", digest_a) + "," + row("selka.weather", "1.3.0", digest_a)),
         "CATALOGUE_DUPLICATE_ID"},
        {"exactly 1 MiB", padded(1'048'576), "ok"},
        {"one byte more", padded(1'048'577), "MODULE_FILE_TOO_LARGE"},
    };
    for (const Case& c : cases) {
        // A new place for each case, because a root laid out by an earlier case would keep the
        // identity of that case's catalogue.
        RegistryPlace place;
        selka::test::write_file(place.catalogue / "registry.json", c.text);
        EXPECT_EQ(outcome_of(place.open()), c.expected) << c.name;
    }
}

// An open registry is bound to the catalogue digest it read at its open. When the file changes,
// operations through that registry stop, while a new open of the same root takes the new catalogue
// and keeps the old identity and journal.
TEST(RegistryRoot, ChangedCatalogueStopsOperationsUntilTheNextOpen) {
    RegistryPlace place;
    const ModuleRegistry first = place.must_open();
    const std::string first_digest = first.catalogue_sha256;
    // `first` stays open across this write and still holds the old digest, which is what the next
    // two checks compare with the file.
    selka::test::write_file(place.catalogue / "registry.json",
                            test::catalogue_text({{"selka.weather", "1.2.2"}, {"selka.clocks", "1.0.0"}}));
    EXPECT_EQ(outcome_of(check_catalogue(first)), "CATALOGUE_CHANGED");
    // Loading the journal makes the same check, so a caller cannot get past the change by leaving
    // out check_catalogue.
    EXPECT_EQ(outcome_of(place.load(first)), "CATALOGUE_CHANGED");

    const auto second = place.open();
    ASSERT_TRUE(second) << second.error().code;
    EXPECT_NE(second->catalogue_sha256, first_digest);
    EXPECT_EQ(second->catalogue.at("selka.weather").module_version, "1.2.2");
    // The load succeeds although the identity names another digest than the catalogue now has: a
    // differing identity digest is no error in itself.
    const auto journal = place.load(*second);
    ASSERT_TRUE(journal) << journal.error().code;
    EXPECT_EQ(journal->catalogue_sha256, first_digest); // the identity keeps the first open's digest
    EXPECT_NE(selka::test::read_file(place.root / "registry.identity").find(first_digest), std::string::npos);
}

// An entry in `modules` whose name ends in ".owner", in any letter case, blocks the registry
// unless it is a real directory closed to others. The block holds for a new open and also for
// loads and leases through a registry that was already open.
TEST(RegistryRoot, LegacyLeaseFilesInModulesBlockTheRegistry) {
    using Plant = void (*)(const fs::path& modules);
    struct Case {
        const char* name;
        Plant plant;
        std::string expected;
    };
    // The directory cases separate the two conditions: x.owner passes as a private directory,
    // while x.Owner with mode 0777 is refused. A module directory may therefore carry such a name,
    // but a file may not.
    const Case cases[] = {
        {"nothing planted", [](const fs::path&) {}, "ok"},
        {"a regular X.OWNER", [](const fs::path& m) { selka::test::write_file(m / "X.OWNER", ""); },
         "MODULE_LEASE_MIGRATION_REQUIRED"},
        {"a regular selka.weather.owner",
         [](const fs::path& m) { selka::test::write_file(m / "selka.weather.owner", ""); },
         "MODULE_LEASE_MIGRATION_REQUIRED"},
        {"a private directory x.owner", [](const fs::path& m) { selka::test::make_dir(m / "x.owner"); },
         "ok"},
        {"a directory x.Owner open to others",
         [](const fs::path& m) { selka::test::make_dir(m / "x.Owner", 0777); },
         "MODULE_LEASE_MIGRATION_REQUIRED"},
        {"a link x.owner to a private directory",
         [](const fs::path& m) {
             // The link's target is a private directory, which would pass under this name by
             // itself, so the refusal comes from the entry being a link.
             selka::test::make_dir(m / "real");
             selka::test::make_symlink("real", m / "x.owner");
         },
         "MODULE_LEASE_MIGRATION_REQUIRED"},
        {"other names are not examined",
         [](const fs::path& m) {
             // Mode 0666 and a dangling link would both be refused under a matching name. They
             // pass because "x.owner.bak" does not end in ".owner" and "owner" has no dot before
             // it.
             selka::test::write_file(m / "x.owner.bak", "", 0666);
             selka::test::make_symlink("nowhere", m / "owner");
         },
         "ok"},
    };
    for (const Case& c : cases) {
        RegistryPlace place;
        // Opened before anything is planted, so the load and the lease below meet the legacy entry
        // through a registry whose own open succeeded.
        ModuleRegistry registry = place.must_open();
        c.plant(place.root / "modules");
        EXPECT_EQ(outcome_of(place.open()), c.expected) << c.name << " (open)";
        EXPECT_EQ(outcome_of(place.load(registry)), c.expected) << c.name << " (load)";
        EXPECT_EQ(outcome_of(acquire_module_lease(registry, "selka.weather")), c.expected)
            << c.name << " (lease)";
    }
}

// The scan of `modules` is bounded. A directory with more entries than the bound gets the same
// code as a legacy lease file, so a scan that stops early is not taken for a pass.
TEST(RegistryRoot, ModulesHoldingMoreEntriesThanTheBoundBlockTheRegistry) {
    struct Case {
        const char* name;
        std::size_t entries;
        std::string expected;
    };
    const Case cases[] = {
        {"at the bound", kMaxModulesDirEntries, "ok"},
        {"one more", kMaxModulesDirEntries + 1, "MODULE_LEASE_MIGRATION_REQUIRED"},
    };
    for (const Case& c : cases) {
        RegistryPlace place;
        const ModuleRegistry registry = place.must_open();
        // Names such as m0 and m1 do not end in ".owner", so the number of entries is the only
        // thing that can cause a refusal.
        for (std::size_t i = 0; i < c.entries; ++i)
            selka::test::make_dir(place.root / "modules" / ("m" + std::to_string(i)));
        // The check is called directly with the `modules` path, so no other step of an open or a
        // load can decide the outcome.
        EXPECT_EQ(outcome_of(check_legacy_leases((place.root / "modules").string())), c.expected) << c.name;
    }
}

TEST(RegistryRoot, IdentityWithoutJournalIsInvalid) {
    RegistryPlace place;
    const ModuleRegistry registry = place.must_open();
    // The identity file stays behind. It marks the root as laid out before, so a missing journal
    // counts as lost and not as not yet made.
    fs::remove(place.root / "receipts.jsonl");
    EXPECT_EQ(outcome_of(place.load(registry)), "JOURNAL_INVALID");
    EXPECT_FALSE(fs::exists(place.root / "receipts.jsonl")); // checks never repair
    // Opening refuses as well. If it laid out an empty journal here, the loss of the receipts
    // would go unnoticed.
    EXPECT_EQ(outcome_of(place.open()), "JOURNAL_INVALID");
}

// An existing root as the registry makes it: owner-only.
void make_private_root(const RegistryPlace& place) {
    // The mode is set in a separate step because create_directories leaves it to the umask, and a
    // root open to others would be refused before the planted fault is reached.
    fs::create_directories(place.root);
    selka::test::set_mode(place.root, 0700);
}

// The faults are planted before the first open, so each one meets the code that lays out a new
// root or takes over an existing one.
TEST(RegistryRoot, UnusableRootOrCatalogueDirectory) {
    using Plant = void (*)(const RegistryPlace& place);
    struct Case {
        const char* name;
        Plant plant;
        std::string expected;
    };
    // The codes tell the cause apart: something missing on the catalogue side gives
    // MODULE_PATH_UNAVAILABLE, and a bad root or `modules` gives STATE_PATH_INVALID. A catalogue
    // directory of mode 0777 gives MODULE_SYMLINK_REFUSED although no link is involved.
    const Case cases[] = {
        {"catalogue directory missing", [](const RegistryPlace& p) { fs::remove_all(p.catalogue); },
         "MODULE_PATH_UNAVAILABLE"},
        {"catalogue directory writable by others",
         [](const RegistryPlace& p) { selka::test::set_mode(p.catalogue, 0777); }, "MODULE_SYMLINK_REFUSED"},
        {"registry.json missing", [](const RegistryPlace& p) { fs::remove(p.catalogue / "registry.json"); },
         "MODULE_PATH_UNAVAILABLE"},
        {"root open to others",
         [](const RegistryPlace& p) {
             // Mode 0755 gives others no write access, yet it is refused: the root has to be
             // closed to reading too.
             fs::create_directories(p.root);
             selka::test::set_mode(p.root, 0755);
         },
         "STATE_PATH_INVALID"},
        {"modules is a file",
         [](const RegistryPlace& p) {
             make_private_root(p);
             selka::test::write_file(p.root / "modules", "");
         },
         "STATE_PATH_INVALID"},
        {"registry.lock is a directory",
         [](const RegistryPlace& p) {
             // Something of the wrong kind at the lock's name counts as a journal fault, unlike
             // the same mistake at `modules`.
             make_private_root(p);
             selka::test::make_dir(p.root / "registry.lock");
         },
         "JOURNAL_INVALID"},
    };
    for (const Case& c : cases) {
        RegistryPlace place;
        c.plant(place);
        EXPECT_EQ(outcome_of(place.open()), c.expected) << c.name;
    }
}

// Follows one lease through its life: acquired, put into held_leases, taken out again, put back,
// made invalid by replacing its file, and released. The steps build on each other, so their order
// matters.
TEST(RegistryRoot, LeasesWithinOneProcess) {
    RegistryPlace place;
    ModuleRegistry registry = place.must_open();
    EXPECT_EQ(outcome_of(find_module_lease(registry, "selka.weather")), "MODULE_RECOVERY_REQUIRED");
    // Ids are matched with their letter case, so this spelling is not in the catalogue and no
    // lease is tried for it.
    EXPECT_EQ(outcome_of(acquire_module_lease(registry, "Selka.Weather")), "MODULE_UNKNOWN");

    // Kept in a variable because the lease lasts as long as this object; the conflict checked
    // below depends on it still being held.
    auto lease = acquire_module_lease(registry, "selka.weather");
    ASSERT_TRUE(lease) << lease.error().code;
    EXPECT_EQ(lease->path, (place.root / "leases" / "selka.weather.owner").string());
    EXPECT_EQ(selka::test::permissions_of(place.root / "leases" / "selka.weather.owner"), 0600u);
    // A second acquisition in this same process conflicts like another process's would.
    EXPECT_EQ(outcome_of(acquire_module_lease(registry, "selka.weather")), "MODULE_OWNED_ELSEWHERE");
    // Leases of different modules do not exclude each other. The one taken here is dropped at the
    // end of the statement.
    EXPECT_EQ(outcome_of(acquire_module_lease(registry, "selka.clocks")), "ok");

    // Started: the lease lives in held_leases, and taking it out verifies it.
    registry.held_leases.emplace("selka.weather", std::move(*lease));
    // Finding a lease checks it and leaves it in held_leases; acquiring it, in the next step,
    // moves it out.
    EXPECT_EQ(outcome_of(find_module_lease(registry, "selka.weather")), "ok");
    // The lease is still held at this point, yet there is no MODULE_OWNED_ELSEWHERE: a lease found
    // in held_leases is handed over and not locked a second time.
    auto taken = acquire_module_lease(registry, "selka.weather");
    ASSERT_TRUE(taken) << taken.error().code;
    EXPECT_TRUE(registry.held_leases.empty());
    // The lease itself is good but belongs to selka.weather, so checking it under another module's
    // name has to fail.
    EXPECT_EQ(outcome_of(verify_lease(registry.root, "selka.clocks", *taken)), "MODULE_OWNERSHIP_INVALID");

    // A lease whose file was replaced excludes nobody: it fails its check and stays put.
    registry.held_leases.emplace("selka.weather", std::move(*taken));
    // Removing and writing again puts a different file at the same path, while the held lease
    // still belongs to the old one.
    fs::remove(place.root / "leases" / "selka.weather.owner");
    selka::test::write_file(place.root / "leases" / "selka.weather.owner", "");
    EXPECT_EQ(outcome_of(find_module_lease(registry, "selka.weather")), "MODULE_OWNERSHIP_INVALID");
    // Acquiring does not fall back to a new lease on the replaced file, which would hide that the
    // held one had lost its force.
    EXPECT_EQ(outcome_of(acquire_module_lease(registry, "selka.weather")), "MODULE_OWNERSHIP_INVALID");
    EXPECT_EQ(registry.held_leases.count("selka.weather"), 1u);

    // Dropping the lease releases it.
    registry.held_leases.clear();
    EXPECT_EQ(outcome_of(acquire_module_lease(registry, "selka.weather")), "ok");
}

// The lease file, or the directory holding it, is altered after a good open, so acquiring has to
// examine both for itself.
TEST(RegistryRoot, LeaseFileRefusedByCustody) {
    using Plant = void (*)(const fs::path& leases);
    struct Case {
        const char* name;
        Plant plant;
        std::string expected;
    };
    const Case cases[] = {
        {"a directory at the lease name",
         [](const fs::path& l) { selka::test::make_dir(l / "selka.weather.owner"); },
         "MODULE_OWNERSHIP_INVALID"},
        {"a link at the lease name",
         [](const fs::path& l) {
             // The target is an ordinary file, so the refusal is about the link and not about what
             // it leads to.
             selka::test::write_file(l / "elsewhere", "");
             selka::test::make_symlink("elsewhere", l / "selka.weather.owner");
         },
         "MODULE_OWNERSHIP_INVALID"},
        {"a lease file open to others",
         [](const fs::path& l) { selka::test::write_file(l / "selka.weather.owner", "", 0666); },
         "MODULE_OWNERSHIP_INVALID"},
        {"leases gone", [](const fs::path& l) { fs::remove_all(l); }, "MODULE_OWNERSHIP_INVALID"},
        {"an existing private lease file",
         [](const fs::path& l) { selka::test::write_file(l / "selka.weather.owner", ""); }, "ok"},
    };
    // A missing `leases` directory is refused and not made again, while a private lease file that
    // already exists is taken over, as happens after an earlier holder has gone.
    for (const Case& c : cases) {
        RegistryPlace place;
        ModuleRegistry registry = place.must_open();
        c.plant(place.root / "leases");
        EXPECT_EQ(outcome_of(acquire_module_lease(registry, "selka.weather")), c.expected) << c.name;
    }
}

} // namespace
} // namespace selka::skyweave
