// The lifecycle receipt journal: appending, the chain and the head, every kind of damage
// a load must refuse, the two repairs it makes, and the event rules.

#include "skyweave/receipts.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "registry_fixture.hpp"
#include "registry_outcome.hpp"
#include "skyweave/registry.hpp"

namespace selka::skyweave {
namespace {

using selka::test::outcome_of;
using test::install;
using test::RegistryPlace;
using test::step;
namespace fs = std::filesystem;

// Builds a real three-receipt journal on disk, changes its files, loads it again and compares the
// result as one text, either "ok" or the error code. The fixture holds the registry lock only
// while it is being constructed, so a test takes the lock again, through place.load or
// lock_registry, before it loads or appends. Control runs lock, load, append, and the journal
// object a load returns is the one handed to the appends. The last three tests use no fixture:
// they run the event rules, the state order and the timestamp text over tables of cases.
const std::string kZeros(64, '0');

// A registry whose journal holds three receipts: weather installed and waiting for
// permissions, clocks installed.
struct JournalWithThree {
    // Must stay ahead of registry, whose initialiser calls place.must_open(): members are built in
    // declaration order, and the temporary directory goes only after the other members.
    RegistryPlace place;
    ModuleRegistry registry = place.must_open();
    std::vector<Receipt> appended;

    JournalWithThree() {
        // A local, so the lock is free again when the constructor ends. Held any longer, it would
        // make the tests' own lock_registry calls run out their 50 ms.
        auto lock = lock_registry(place.root.string(), test::kTestLockWait);
        auto journal = load_registry(registry);
        // Throws because a constructor cannot use the ASSERT macros, which return from a void
        // function.
        if (!lock || !journal) throw std::runtime_error("cannot load the journal");
        // The order matters: AWAIT_PERMISSIONS is valid only after the INSTALL of the same module,
        // while clocks starts its own history and can follow any weather receipt.
        for (const Receipt& r :
             {install("selka.weather"),
              step("selka.weather", "AWAIT_PERMISSIONS", "PERMISSIONS", "AWAITING_PERMISSIONS"),
              install("selka.clocks")}) {
            // One journal object serves all three appends, so each receipt is chained onto the one
            // appended just before it.
            auto done = append_lifecycle_receipt(place.root.string(), *journal, r);
            if (!done) throw std::runtime_error("append: " + done.error().code);
            // Keeps the receipt the append returned, not r: only the returned one carries the
            // sequence, both digests and the real timestamp that the tests compare with.
            appended.push_back(*done);
        }
    }

    fs::path file(const char* name) const { return place.root / name; }
    // A missing file reads as a marker text, so a before-and-after comparison also notices a file
    // that was created or removed.
    std::string read(const char* name) const {
        return fs::exists(file(name)) ? selka::test::read_file(file(name)) : "<absent>";
    }
    void write(const char* name, const std::string& text) const { selka::test::write_file(file(name), text); }
    // Ends each line with a line feed, so an empty string in the list becomes an empty line. Cases
    // that need a tail without its line feed go through write instead.
    void write_lines(const std::vector<std::string>& lines) const {
        std::string text;
        for (const auto& line : lines)
            text += line + "\n";
        write("receipts.jsonl", text);
    }
    // Uses this registry's own catalogue digest, so a caller varies only the sequence and the
    // receipt digest. ASSERT_TRUE leaves only this helper when it fails; the caller runs on with
    // the test marked as failed.
    void write_head(std::uint64_t sequence, const std::string& digest) const {
        ASSERT_TRUE(write_receipt_head(place.root.string(), registry.catalogue_sha256, sequence, digest));
    }
};

// Spells the expected head by hand, independent of the code that writes it. The comparison is byte
// for byte: sorted keys, no spaces, a bare number for the sequence and no final line feed.
std::string head_text(const std::string& catalogue, std::uint64_t sequence, const std::string& digest) {
    return "{\"catalogue_sha256\":\"" + catalogue + "\",\"receipt_sha256\":\"" + digest +
           "\",\"schema\":\"SELKA_MODULE_RECEIPT_HEAD_V1\",\"sequence\":" + std::to_string(sequence) + "}";
}

TEST(ReceiptJournal, AppendsChainEachReceiptToTheOneBefore) {
    JournalWithThree j;
    const auto& a = j.appended;
    EXPECT_EQ(a[0].sequence, 1u);
    // The first receipt has nothing before it, so sixty-four zeros take the place of a previous
    // digest. A head at sequence 0 carries the same zeros.
    EXPECT_EQ(a[0].previous_sha256, kZeros);
    EXPECT_EQ(a[1].sequence, 2u);
    EXPECT_EQ(a[1].previous_sha256, a[0].receipt_sha256);
    EXPECT_EQ(a[2].previous_sha256, a[1].receipt_sha256); // whatever module each belongs to
    for (const Receipt& r : a) {
        EXPECT_EQ(r.schema, "SELKA_MODULE_LIFECYCLE_RECEIPT_V1");
        // The receipt passed in already holds its digest and the recomputed one still matches, so
        // the value of that member does not feed into the digest.
        EXPECT_EQ(receipt_digest(r).value(), r.receipt_sha256);
        // Digits only and, with the next check, no leading zero. The text "0" is valid too, but a
        // running clock does not produce it.
        EXPECT_EQ(r.timestamp_ns.find_first_not_of("0123456789"), std::string::npos);
        EXPECT_NE(r.timestamp_ns[0], '0');
    }
    const auto lines = test::journal_lines(j.place.root);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("{\"event\":\"INSTALL\",\"health\":\"VERIFIED\",\"instance\":1,"))
        << lines[0];
    // After three appends the head names sequence 3 and the third digest, so each append must move
    // the head along with the journal.
    EXPECT_EQ(j.read("receipt-head.json"), head_text(j.registry.catalogue_sha256, 3, a[2].receipt_sha256));

    // Loading through the fixture takes the lock first, then rebuilds everything from the files,
    // so equality with the appended receipts proves the round trip.
    const auto journal = j.place.load(j.registry);
    ASSERT_TRUE(journal) << journal.error().code;
    EXPECT_EQ(journal->receipts, a);
    // The latest receipt is kept per module: weather maps to the second receipt although the
    // clocks receipt after it is newer in the journal.
    EXPECT_EQ(journal->latest.at("selka.weather"), a[1]);
    EXPECT_EQ(journal->latest.at("selka.clocks"), a[2]);
    EXPECT_EQ(find_installed_module(j.registry.catalogue, *journal, "selka.weather").value(), a[1]);
    EXPECT_EQ(outcome_of(find_installed_module(j.registry.catalogue, *journal, "selka.other")),
              "MODULE_UNKNOWN");
}

// Weather is installed and not removed, so a second INSTALL breaks the event rules and the append
// must stop before it touches either file.
TEST(ReceiptJournal, RefusedAppendWritesNothing) {
    JournalWithThree j;
    auto lock = lock_registry(j.place.root.string(), test::kTestLockWait);
    auto journal = load_registry(j.registry);
    ASSERT_TRUE(lock && journal);
    const std::string before = j.read("receipts.jsonl");
    const std::string head = j.read("receipt-head.json");
    EXPECT_EQ(outcome_of(append_lifecycle_receipt(j.place.root.string(), *journal, install("selka.weather"))),
              "JOURNAL_INVALID");
    // The journal in memory must stay as it was too; otherwise the next append would chain onto a
    // receipt that never reached the disk.
    EXPECT_EQ(journal->receipts.size(), 3u);
    EXPECT_EQ(j.read("receipts.jsonl"), before);
    EXPECT_EQ(j.read("receipt-head.json"), head);
}

TEST(ReceiptJournal, LoadRefusesDamageAndRepairsOnlyWhatNoHeadAcknowledged) {
    using Lines = std::vector<std::string>;
    // The tamper function gets its own copy of the journal lines, so it can edit them in place
    // while the loop keeps the originals for comparison.
    struct Case {
        const char* name;
        std::function<void(const JournalWithThree&, Lines)> tamper;
        std::string expected;
        // For loads that pass: the receipts kept, and the head's sequence afterwards.
        std::size_t receipts_kept = 0;
    };
    const auto swap_first_keys = [](std::string line) {
        // {"event":…,"health":…  becomes  {"health":…,"event":…
        const std::size_t health = line.find(",\"health\"");
        const std::size_t after = line.find(",\"instance\"");
        // In a line starting {"event":"INSTALL","health":"VERIFIED","instance" the two finds give
        // 18 and 38. The event member is then the 17 characters from index 1, and the health
        // member the 19 characters from index 19. The swapped line means the same as JSON, so only
        // its key order can get it refused.
        const std::string event = line.substr(1, health - 1);
        const std::string health_member = line.substr(health + 1, after - health - 1);
        return "{" + health_member + "," + event + line.substr(after);
    };
    const Case cases[] = {
        {"untouched", [](const JournalWithThree&, Lines) {}, "ok", 3},
        {"torn final line, head at the complete lines",
         [](const JournalWithThree& j, Lines l) {
             // The last 40 characters have no line feed and the head already names the third
             // receipt, so the load can cut the fragment without losing anything acknowledged.
             j.write("receipts.jsonl", l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[2].substr(0, 40));
         },
         "ok", 3},
        {"final line feed lost, head naming that receipt",
         [](const JournalWithThree& j, Lines l) {
             // The third receipt is complete but for its line feed, and the head names it.
             // Dropping it as a torn tail would lose an acknowledged receipt, so the load refuses.
             j.write("receipts.jsonl", l[0] + "\n" + l[1] + "\n" + l[2]);
         },
         "JOURNAL_INVALID"},
        {"final line feed lost, head before that receipt",
         [](const JournalWithThree& j, Lines l) {
             j.write("receipts.jsonl", l[0] + "\n" + l[1] + "\n" + l[2]);
             // With the head moved back to sequence 2, the same unfinished tail was never
             // acknowledged. The load drops it, even though its text is complete, and two receipts
             // remain.
             j.write_head(2, j.appended[1].receipt_sha256);
         },
         "ok", 2},
        {"torn first line of an empty journal",
         [](const JournalWithThree& j, Lines l) {
             // Ten characters and a head at sequence 0: the fragment is the whole file, and
             // cutting it leaves a valid empty journal.
             j.write("receipts.jsonl", l[0].substr(0, 10));
             j.write_head(0, std::string(64, '0'));
         },
         "ok", 0},
        {"torn final line after a damaged line",
         [](const JournalWithThree& j, Lines l) {
             // Picks a character that is sure to differ from the one there. In an INSTALL line
             // index 20 is the h of "health", which becomes 1. The torn tail alone could be
             // repaired, but it must not excuse damage in a complete line.
             l[0][20] = l[0][20] == '1' ? '2' : '1';
             j.write("receipts.jsonl", l[0] + "\n" + l[1] + "\n" + l[2] + "\n{\"ev");
         },
         "JOURNAL_INVALID"},
        {"an empty line",
         [](const JournalWithThree& j, Lines l) {
             j.write_lines({l[0], "", l[1], l[2]});
         },
         "JOURNAL_INVALID"},
        {"an empty line at the end",
         [](const JournalWithThree& j, Lines l) {
             // The empty line has its own line feed, so it counts as a complete line and not as a
             // torn tail that could be cut.
             j.write_lines({l[0], l[1], l[2], ""});
         },
         "JOURNAL_INVALID"},
        {"a carriage return",
         [](const JournalWithThree& j, Lines l) {
             j.write_lines({l[0], l[1], l[2] + "\r"});
         },
         "JOURNAL_INVALID"},
        {"a space between tokens",
         [](const JournalWithThree& j, Lines l) {
             // The first colon follows "event" at index 8, so the space lands at index 9. The line
             // still parses to the same values; what is refused is that its bytes are not the
             // canonical spelling.
             l[1].insert(l[1].find(':') + 1, " ");
             j.write_lines(l);
         },
         "JOURNAL_INVALID"},
        {"reordered keys",
         [&](const JournalWithThree& j, Lines l) {
             l[1] = swap_first_keys(l[1]);
             j.write_lines(l);
         },
         "JOURNAL_INVALID"},
        {"one changed character",
         [](const JournalWithThree& j, Lines l) {
             // The key with its quotes takes 16 characters, then come the colon and the opening
             // quote, so offset 18 is the first digit. The version turns from 1.2.1 into 3.2.1,
             // still well formed, but the receipt no longer matches its digest.
             const std::size_t at = l[1].find("\"module_version\":\"1.2.1\"") + 18;
             l[1][at] = '3';
             j.write_lines(l);
         },
         "JOURNAL_INVALID"},
        {"a deleted middle line",
         [](const JournalWithThree& j, Lines l) {
             // The sequence now jumps from 1 to 3, and the last line names the digest of a receipt
             // that is gone.
             j.write_lines({l[0], l[2]});
         },
         "JOURNAL_INVALID"},
        {"the last line deleted, head naming it",
         [](const JournalWithThree& j, Lines l) {
             // The two lines left form an unbroken chain; only the head, still at sequence 3,
             // shows that a receipt is missing.
             j.write_lines({l[0], l[1]});
         },
         "JOURNAL_INVALID"},
        {"head one behind (rolled forward)",
         [](const JournalWithThree& j, Lines) { j.write_head(2, j.appended[1].receipt_sha256); }, "ok", 3},
        {"head at zero (rolled forward)", [](const JournalWithThree& j, Lines) { j.write_head(0, kZeros); },
         "ok", 3},
        {"head ahead",
         [](const JournalWithThree& j, Lines) { j.write_head(4, j.appended[2].receipt_sha256); },
         "JOURNAL_INVALID"},
        {"head naming another digest",
         [](const JournalWithThree& j, Lines) { j.write_head(2, j.appended[0].receipt_sha256); },
         "JOURNAL_INVALID"},
        {"head of another catalogue",
         [](const JournalWithThree& j, Lines) {
             // Calls the writer directly because write_head fills in the right catalogue. Sequence
             // and digest are correct here, so the catalogue digest alone is at odds.
             ASSERT_TRUE(write_receipt_head(j.place.root.string(), std::string(64, 'f'), 3,
                                            j.appended[2].receipt_sha256));
         },
         "JOURNAL_INVALID"},
        {"head with a final line feed",
         [](const JournalWithThree& j, Lines) {
             j.write("receipt-head.json", j.read("receipt-head.json") + "\n");
         },
         "JOURNAL_INVALID"},
        {"head deleted", [](const JournalWithThree& j, Lines) { fs::remove(j.file("receipt-head.json")); },
         "JOURNAL_INVALID"},
        {"identity deleted with receipts",
         [](const JournalWithThree& j, Lines) { fs::remove(j.file("registry.identity")); },
         "JOURNAL_INVALID"},
        {"identity of another schema",
         [](const JournalWithThree& j, Lines) {
             j.write("registry.identity", "{\"catalogue_sha256\":\"" + j.registry.catalogue_sha256 +
                                              "\",\"schema\":\"SELKA_SKYWEAVE_STATE_V2\"}");
         },
         "JOURNAL_INVALID"},
        {"journal past its bound",
         [](const JournalWithThree& j, Lines) {
             // Growing the file pads it with zero bytes to one byte past the limit.
             fs::resize_file(j.file("receipts.jsonl"), kMaxJournalBytes + 1);
         },
         "JOURNAL_INVALID"},
        {"journal open to others",
         [](const JournalWithThree& j, Lines) { selka::test::set_mode(j.file("receipts.jsonl"), 0644); },
         "JOURNAL_INVALID"},
        {"journal with a second name",
         [](const JournalWithThree& j, Lines) {
             // The content stays the same; only the link count of the journal changes. The second
             // name lies in the temporary directory, so it is cleaned up with it.
             selka::test::make_hard_link(j.file("receipts.jsonl"), j.place.temp.path() / "copy");
         },
         "JOURNAL_INVALID"},
        {"identity and head deleted with an empty journal (recreated)",
         [](const JournalWithThree& j, Lines) {
             // With no receipts, no identity and no head, nothing is left that a fresh start could
             // lose, so the load creates both files again.
             j.write("receipts.jsonl", "");
             fs::remove(j.file("registry.identity"));
             fs::remove(j.file("receipt-head.json"));
         },
         "ok", 0},
        {"identity deleted with an empty journal, empty head left (a creation cut short)",
         [](const JournalWithThree& j, Lines) {
             j.write("receipts.jsonl", "");
             fs::remove(j.file("registry.identity"));
             // The leftover head names another catalogue but sequence 0, so it acknowledges
             // nothing. The load accepts it and rewrites it for the current catalogue, which the
             // head comparison below confirms.
             ASSERT_TRUE(write_receipt_head(j.place.root.string(), std::string(64, 'f'), 0, kZeros));
         },
         "ok", 0},
        {"identity deleted with an empty journal, head naming a receipt",
         [](const JournalWithThree& j, Lines) {
             // The head still names sequence 3, which proves there were receipts. Recreating the
             // identity here would hide their loss.
             j.write("receipts.jsonl", "");
             fs::remove(j.file("registry.identity"));
         },
         "JOURNAL_INVALID"},
        {"identity and head deleted with receipts",
         [](const JournalWithThree& j, Lines) {
             // Receipts in the journal are enough to rule out a fresh start, even with both other
             // files gone.
             fs::remove(j.file("registry.identity"));
             fs::remove(j.file("receipt-head.json"));
         },
         "JOURNAL_INVALID"},
    };
    for (const Case& c : cases) {
        // A fresh registry for each case, so damage or a repair from one case cannot reach the
        // next.
        JournalWithThree j;
        const auto lines = test::journal_lines(j.place.root);
        c.tamper(j, lines);
        const std::string journal_before = j.read("receipts.jsonl");
        const std::string head_before = j.read("receipt-head.json");
        const std::string identity_before = j.read("registry.identity");

        const auto journal = j.place.load(j.registry);
        ASSERT_EQ(outcome_of(journal), c.expected) << c.name;
        if (!journal) {
            // A refused load changes nothing.
            EXPECT_EQ(j.read("receipts.jsonl"), journal_before) << c.name;
            EXPECT_EQ(j.read("receipt-head.json"), head_before) << c.name;
            EXPECT_EQ(j.read("registry.identity"), identity_before) << c.name;
            continue;
        }
        ASSERT_EQ(journal->receipts.size(), c.receipts_kept) << c.name;
        // Collects the exact bytes the journal must hold afterwards: the original lines up to the
        // number kept, each with its line feed.
        std::string kept;
        for (std::size_t i = 0; i < c.receipts_kept; ++i) {
            EXPECT_EQ(journal->receipts[i], j.appended[i]) << c.name;
            kept += lines[i] + "\n";
        }
        EXPECT_EQ(j.read("receipts.jsonl"), kept) << c.name;
        // Zero receipts is handled apart, since subtracting 1 from an unsigned 0 would wrap round
        // and index far outside the vector.
        const std::string last =
            c.receipts_kept == 0 ? kZeros : j.appended[c.receipts_kept - 1].receipt_sha256;
        // This also checks the roll forward: a head left at 2 or 0 over three intact receipts must
        // stand at 3 after the load.
        EXPECT_EQ(j.read("receipt-head.json"), head_text(j.registry.catalogue_sha256, c.receipts_kept, last))
            << c.name;
        EXPECT_EQ(journal->catalogue_sha256, j.registry.catalogue_sha256) << c.name;
        EXPECT_TRUE(fs::exists(j.file("registry.identity"))) << c.name;
    }
}

TEST(ReceiptJournal, AppendAfterARepairContinuesTheChain) {
    JournalWithThree j;
    const auto lines = test::journal_lines(j.place.root);
    j.write("receipts.jsonl", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[2].substr(0, 40));
    // The lock stays held to the end of the test, over both loads. That works because
    // load_registry expects its caller to hold the lock, as place.load does.
    auto lock = lock_registry(j.place.root.string(), test::kTestLockWait);
    auto journal = load_registry(j.registry);
    ASSERT_TRUE(lock && journal);
    // HEALTH_HOLD must keep the state, so it repeats VERIFIED from the clocks INSTALL. Had the
    // load left the 40-character fragment in place, this receipt would be glued to it and the
    // second load would fail.
    const auto next = append_lifecycle_receipt(j.place.root.string(), *journal,
                                               step("selka.clocks", "HEALTH_HOLD", "VERIFIED", "HOLD"));
    ASSERT_TRUE(next) << next.error().code;
    EXPECT_EQ(next->sequence, 4u);
    EXPECT_EQ(next->previous_sha256, j.appended[2].receipt_sha256);
    const auto again = load_registry(j.registry);
    ASSERT_TRUE(again) << again.error().code;
    EXPECT_EQ(again->receipts.size(), 4u);
}

TEST(ReceiptJournal, EventRules) {
    const std::vector<std::string> perms = {"network.forecast", "storage.local"};
    const std::vector<std::string> reordered = {"storage.local", "network.forecast"};
    // Makes a running weather receipt in a given state, used both as the earlier receipt and as
    // the new one.
    const auto at = [](std::string state, std::vector<std::string> permissions = {},
                       std::uint64_t instance = 1) {
        return step("selka.weather", "TRANSITION", std::move(state), "RUNNING", instance,
                    std::move(permissions));
    };
    const auto removed = step("selka.weather", "REMOVE", "DISCONNECTED", "STOPPED", 1, {}, true);
    const auto with = [](Receipt r, const std::function<void(Receipt&)>& change) {
        change(r);
        return r;
    };
    struct Case {
        const char* name;
        // Empty when the module has no earlier receipt, where only an INSTALL at instance 1
        // passes.
        std::optional<Receipt> previous;
        Receipt receipt;
        std::string expected;
    };
    // Accepted steps stand beside close variants that must fail, such as a reinstallation after
    // REMOVE at instance 2 and at instance 1. The receipts leave sequence and chain digests unset
    // and still pass, so this check covers the step alone, not the chain.
    const Case cases[] = {
        {"first INSTALL at instance 1", std::nullopt, install("selka.weather"), "ok"},
        {"first INSTALL at instance 2", std::nullopt, install("selka.weather", 2), "JOURNAL_INVALID"},
        {"INSTALL over an unremoved installation", at("READY"), install("selka.weather", 2),
         "JOURNAL_INVALID"},
        {"INSTALL after REMOVE, next instance", removed, install("selka.weather", 2), "ok"},
        {"INSTALL after REMOVE, same instance", removed, install("selka.weather", 1), "JOURNAL_INVALID"},
        {"INSTALL after REMOVE with a new version", removed,
         with(install("selka.weather", 2), [](Receipt& r) { r.module_version = "1.3.0"; }), "ok"},
        {"INSTALL with permissions", std::nullopt,
         with(install("selka.weather"), [](Receipt& r) { r.permissions = {"network.forecast"}; }),
         "JOURNAL_INVALID"},
        {"INSTALL into READY", std::nullopt,
         with(install("selka.weather"), [](Receipt& r) { r.state = "READY"; }), "JOURNAL_INVALID"},
        {"AWAIT_PERMISSIONS after INSTALL", install("selka.weather"),
         step("selka.weather", "AWAIT_PERMISSIONS", "PERMISSIONS", "AWAITING_PERMISSIONS"), "ok"},
        {"AWAIT_PERMISSIONS of another build", install("selka.weather"),
         with(step("selka.weather", "AWAIT_PERMISSIONS", "PERMISSIONS", "AWAITING_PERMISSIONS"),
              [](Receipt& r) { r.module_sha256 = std::string(64, 'b'); }),
         "JOURNAL_INVALID"},
        {"BIND with permissions", at("PERMISSIONS"),
         step("selka.weather", "BIND", "BOUND", "BOUND", 1, perms), "ok"},
        {"BIND from VERIFIED", at("VERIFIED"), step("selka.weather", "BIND", "BOUND", "BOUND", 1, perms),
         "JOURNAL_INVALID"},
        {"BIND a forbidden name in another case", at("PERMISSIONS"),
         step("selka.weather", "BIND", "BOUND", "BOUND", 1, {"Manor.Commit"}), "JOURNAL_INVALID"},
        {"BIND a repeated permission", at("PERMISSIONS"),
         step("selka.weather", "BIND", "BOUND", "BOUND", 1, {"storage.local", "storage.local"}),
         "JOURNAL_INVALID"},
        {"TRANSITION READY to ACTIVE, any health", at("READY", perms),
         with(at("ACTIVE", perms), [](Receipt& r) { r.health = "HOLD"; }), "ok"},
        {"TRANSITION ACTIVE to READY", at("ACTIVE", perms), at("READY", perms), "JOURNAL_INVALID"},
        {"TRANSITION QUIET to QUIET", at("QUIET", perms), at("QUIET", perms), "JOURNAL_INVALID"},
        {"TRANSITION with reordered permissions", at("READY", perms), at("ACTIVE", reordered),
         "JOURNAL_INVALID"},
        {"TRANSITION of a removed installation", removed, at("VERIFIED"), "JOURNAL_INVALID"},
        {"TRANSITION of another instance", at("READY", perms, 1), at("ACTIVE", perms, 2), "JOURNAL_INVALID"},
        {"TRANSITION into an unknown health", at("READY"),
         with(at("ACTIVE"), [](Receipt& r) { r.health = "OK"; }), "JOURNAL_INVALID"},
        {"RECOVER from ACTIVE", at("ACTIVE", perms),
         step("selka.weather", "RECOVER", "READY", "RUNNING", 1, perms), "ok"},
        {"RECOVER from BOUND", at("BOUND", perms),
         step("selka.weather", "RECOVER", "READY", "RUNNING", 1, perms), "JOURNAL_INVALID"},
        {"RECOVER_LOCAL from QUIET", at("QUIET"), step("selka.weather", "RECOVER_LOCAL", "QUIET", "RUNNING"),
         "ok"},
        {"RECOVER_LOCAL from READY", at("READY"), step("selka.weather", "RECOVER_LOCAL", "QUIET", "RUNNING"),
         "JOURNAL_INVALID"},
        {"HEALTH_HOLD keeps the state", at("DISCONNECTED"),
         step("selka.weather", "HEALTH_HOLD", "DISCONNECTED", "HOLD"), "ok"},
        {"HEALTH_HOLD changing the state", at("READY"),
         step("selka.weather", "HEALTH_HOLD", "ACTIVE", "HOLD"), "JOURNAL_INVALID"},
        {"REMOVE", at("READY", perms),
         step("selka.weather", "REMOVE", "DISCONNECTED", "STOPPED", 1, perms, true), "ok"},
        {"REMOVE not marked removed", at("READY"), step("selka.weather", "REMOVE", "DISCONNECTED", "STOPPED"),
         "JOURNAL_INVALID"},
        {"REMOVE twice", removed, removed, "JOURNAL_INVALID"},
        {"an event in lower case", at("READY"),
         with(at("ACTIVE"), [](Receipt& r) { r.event = "transition"; }), "JOURNAL_INVALID"},
        {"another module's previous receipt", step("selka.clocks", "TRANSITION", "READY", "RUNNING"),
         at("ACTIVE"), "JOURNAL_INVALID"},
        {"timestamp 0", std::nullopt,
         with(install("selka.weather"), [](Receipt& r) { r.timestamp_ns = "0"; }), "ok"},
        {"timestamp empty", std::nullopt,
         with(install("selka.weather"), [](Receipt& r) { r.timestamp_ns = ""; }), "JOURNAL_INVALID"},
        {"timestamp -1", std::nullopt,
         with(install("selka.weather"), [](Receipt& r) { r.timestamp_ns = "-1"; }), "JOURNAL_INVALID"},
        {"instance 0", std::nullopt, with(install("selka.weather", 0), [](Receipt&) {}), "JOURNAL_INVALID"},
        {"bad version", std::nullopt,
         with(install("selka.weather"), [](Receipt& r) { r.module_version = "1.2"; }), "JOURNAL_INVALID"},
        {"upper-case seal", std::nullopt,
         with(install("selka.weather"), [](Receipt& r) { r.module_sha256 = std::string(64, 'A'); }),
         "JOURNAL_INVALID"},
    };
    for (const Case& c : cases) {
        const Receipt* previous = c.previous ? &*c.previous : nullptr;
        EXPECT_EQ(outcome_of(check_receipt_step(previous, c.receipt)), c.expected) << c.name;
    }
}

TEST(ReceiptJournal, StateTransitions) {
    struct Case {
        const char* from;
        const char* to;
        bool allowed;
    };
    // Allowed moves go exactly one place along AVAILABLE, VERIFIED, PERMISSIONS, BOUND, READY,
    // ACTIVE, QUIET, DISCONNECTED. Going back, staying, skipping a place and lower-case names are
    // refused.
    const Case cases[] = {
        {"AVAILABLE", "VERIFIED", true},
        {"VERIFIED", "PERMISSIONS", true},
        {"PERMISSIONS", "BOUND", true},
        {"BOUND", "READY", true},
        {"READY", "ACTIVE", true},
        {"ACTIVE", "QUIET", true},
        {"QUIET", "DISCONNECTED", true},
        {"ACTIVE", "READY", false},
        {"QUIET", "QUIET", false},
        {"VERIFIED", "BOUND", false},
        {"DISCONNECTED", "AVAILABLE", false},
        {"ready", "active", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(allowed_state_transition(c.from, c.to), c.allowed) << c.from << " → " << c.to;
}

TEST(ReceiptJournal, TimestampText) {
    struct Case {
        const char* name;
        timespec now;
        std::string expected;
    };
    // The text is seconds times 1,000,000,000 plus nanoseconds, without leading zeros: 0 s and 1
    // ns give "1". The largest 64-bit time_t gives its 19 digits followed by nine nines, which no
    // 64-bit integer holds. The last case is one nanosecond before the epoch; it is an error
    // because a receipt accepts no signed timestamp.
    const Case cases[] = {
        {"the epoch", {0, 0}, "0"},
        {"one nanosecond", {0, 1}, "1"},
        {"an ordinary time", {1'700'000'000, 123'456'789}, "1700000000123456789"},
        {"past 64 bits of nanoseconds",
         {std::numeric_limits<time_t>::max(), 999'999'999},
         "9223372036854775807999999999"},
        {"before 1970", {-1, 999'999'999}, "CLOCK_INVALID"},
    };
    for (const Case& c : cases) {
        const auto text = nanosecond_timestamp_text(c.now);
        EXPECT_EQ(text ? *text : text.error().code, c.expected) << c.name;
    }
}

} // namespace
} // namespace selka::skyweave
