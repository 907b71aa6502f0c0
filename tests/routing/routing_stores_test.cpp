// The routing stores on planted directories: what a load makes of every kind of file,
// the exact bytes a save writes, the comparison with the disk, reloads for the same and
// another pairing, and the holds of a disabled store and of a failing write.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/json_full.hpp"
#include "routing/consent_records.hpp"
#include "routing/receipt_lookups.hpp"
#include "routing/routing_stores.hpp"
#include "routing/turn_ledger.hpp"
#include "routing_fixtures.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::binding_a;
using test::binding_b;

// Checks the routing stores on real files: a load turns a directory into a RoutingState, a test
// changes that state in memory, and a save or a comparison brings memory and disk together again.
// Expect states what a load should give, and Store supplies a fresh directory to the later tests.
// Two kinds of flag have to be kept apart: each of the three ok flags speaks for one file, while
// store_hold is shared and can be set with all three true. Further tests cover the digests of
// consent records, the scope and retry answers drawn from a state, and the turn lookups.
struct Expect {
    // The defaults describe the load of an empty directory, so a case names only what differs. An
    // Expect of {} means three usable stores, no hold and nothing in them.
    bool owner_ok = true;
    bool thread_ok = true;
    bool turn_ok = true;
    // Not implied by the ok flags: a PENDING grant sets the hold while every store stays usable.
    bool hold = false;
    std::size_t owner_grants = 0;
    std::size_t thread_grants = 0;
    std::size_t turns = 0;
    std::size_t closed = 0;
    // Names that must be in the directory after the load, and names that must not.
    std::vector<std::string> present = {};
    // Set-aside files are renamed, not copied, so the old name is expected here when the new one
    // is expected in present.
    std::vector<std::string> gone = {};
};

// A refused owner file costs all its grants and sets the shared hold, but leaves the thread and
// turn stores ok. Whatever is not named here keeps its default.
Expect owner_fault() {
    return Expect{.owner_ok = false, .hold = true};
}

// The owner file with one extra member, written by hand around a sound record.
std::string owner_text_with(std::string_view extra) {
    Json value = serialize_owner_file(test::owner_file(binding_a(), {test::forever_proof(binding_a())}));
    std::string text = write_sorted_compact(value);
    // The text goes in right behind the opening brace, so extra must end with its own comma:
    // "extra":1, gives {"extra":1,"binding": and so on. With "generation":1, the member stands in
    // the file twice.
    text.insert(1, extra);
    return text;
}

// Takes the number as text, so that spellings such as -1, 1.0 or 18446744073709551615 reach the
// loader exactly as written. The grants are empty, which leaves the generation as the only thing a
// load could object to.
std::string owner_text_with_generation(std::string_view generation) {
    return R"({"binding":")" + binding_a() + R"(","generation":)" + std::string(generation) +
           R"(,"grants":[],"schema":"VIREO_OWNER_CONSENT_V1"})";
}

// Each case plants its files in a new directory and loads them for binding_a, so a file carrying
// binding_b plays the part of another pairing. All flags and counts are checked in every case,
// which also shows that trouble in one store does not spread to the others.
TEST(LoadRoutingStores, MakesEveryKindOfStoreFileIntoStateOrAHold) {
    using test::plant;
    const std::string owner = std::string(kOwnerFileName);
    const std::string threads = std::string(kThreadFileName);
    const std::string turns = std::string(kTurnFileName);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> plant;
        Expect expect;
        // For the case that gives a file to another user, which takes root. Under any other user
        // the loop passes over it.
        bool root_only = false;
    };
    const Case cases[] = {
        {"no files", [](const fs::path&) {}, {}},
        {"a PENDING owner grant holds with every store usable",
         [](const fs::path& d) {
             // The grant is still loaded and counted. PENDING does not make the file bad; it only
             // sets the hold.
             plant(d, kOwnerFileName,
                   serialize_owner_file(
                       test::owner_file(binding_a(), {test::forever_proof(binding_a(), kStatusPending)})));
         },
         {.hold = true, .owner_grants = 1}},
        {"a route changed under the old digest",
         [](const fs::path& d) {
             // The record is complete and sound before its route is changed. The digest inside it
             // still belongs to the old route, so the two no longer agree and the whole file is
             // refused.
             Proof proof = test::forever_proof(binding_a());
             proof.context.get()["route"]["model_id"] = "another-model";
             plant(d, kOwnerFileName, serialize_owner_file(test::owner_file(binding_a(), {proof})));
         },
         owner_fault()},
        {"an owner file of another pairing is set aside and the store starts empty",
         [](const fs::path& d) {
             // A sound file of binding_b is renamed to an aside name made from that binding. It is
             // kept for the day that pairing returns, and the store of binding_a starts empty
             // without a hold.
             plant(d, kOwnerFileName,
                   serialize_owner_file(test::owner_file(binding_b(), {test::forever_proof(binding_b())})));
         },
         {.present = {test::aside_name(kOwnerFileName, binding_b())}, .gone = {owner}}},
        {"this pairing's aside copy is brought back",
         [](const fs::path& d) {
             // Only aside copies exist here, under the names made from binding_a. The load moves
             // them back to the plain store names before reading, so the records count as if they
             // had never been away.
             plant(d, test::aside_name(kOwnerFileName, binding_a()),
                   serialize_owner_file(test::owner_file(binding_a(), {test::forever_proof(binding_a())})));
             plant(d, test::aside_name(kThreadFileName, binding_a()),
                   serialize_thread_file(
                       test::thread_file(binding_a(), {test::thread_grant(binding_a(), "t-1")})));
             plant(d, test::aside_name(kTurnFileName, binding_a()),
                   test::turn_file_json(binding_a(), {test::frozen_turn(binding_a(), "m-1")}));
         },
         {.owner_grants = 1,
          .thread_grants = 1,
          .turns = 1,
          .present = {owner, threads, turns},
          .gone = {test::aside_name(kOwnerFileName, binding_a())}}},
        {"another pairing's file whose aside name is taken keeps the hold",
         [](const fs::path& d) {
             // Setting the file aside would have to overwrite the copy already there. The load
             // leaves both files where they are and holds instead, so no consent record is lost,
             // even though the two are equal here.
             Json other =
                 serialize_owner_file(test::owner_file(binding_b(), {test::forever_proof(binding_b())}));
             plant(d, kOwnerFileName, other);
             plant(d, test::aside_name(kOwnerFileName, binding_b()), other);
         },
         Expect{.owner_ok = false,
                .hold = true,
                .present = {owner, test::aside_name(kOwnerFileName, binding_b())}}},
        {"a damaged file of another pairing stays a fault where it is",
         [](const fs::path& d) {
             // The record does not match its own digest, whatever pairing reads it. A file is set
             // aside only if it is sound for the binding it names; this one stays under its plain
             // name and holds.
             Proof proof = test::forever_proof(binding_b());
             proof.context.get()["route"]["model_id"] = "another-model";
             plant(d, kOwnerFileName, serialize_owner_file(test::owner_file(binding_b(), {proof})));
         },
         Expect{.owner_ok = false, .hold = true, .present = {owner}}},
        {"a binding that is no digest never becomes part of a file name",
         [](const fs::path& d) { plant(d, kTurnFileName, test::turn_file_json("../../elsewhere", {})); },
         Expect{.turn_ok = false, .hold = true, .present = {turns}}},
        {"a thread file of another pairing is set aside without a hold",
         [](const fs::path& d) {
             // Same rule as for the owner file: binding and records agree on binding_b, so the
             // file is moved out of the way and binding_a starts with no thread grants.
             plant(d, kThreadFileName,
                   serialize_thread_file(
                       test::thread_file(binding_b(), {test::thread_grant(binding_b(), "t-1")})));
         },
         {.present = {test::aside_name(kThreadFileName, binding_b())}, .gone = {threads}}},
        {"a turn file of another pairing is set aside",
         [](const fs::path& d) {
             // The turn id is derived from binding_b too, so this ledger is sound for its own
             // pairing and can be set aside.
             plant(d, kTurnFileName,
                   test::turn_file_json(binding_b(), {test::frozen_turn(binding_b(), "m-1")}));
         },
         {.present = {test::aside_name(kTurnFileName, binding_b())}, .gone = {turns}}},
        {"an extra member",
         [](const fs::path& d) { test::plant_text(d, kOwnerFileName, owner_text_with(R"("extra":1,)")); },
         owner_fault()},
        {"a repeated member",
         [](const fs::path& d) {
             test::plant_text(d, kOwnerFileName, owner_text_with(R"("generation":1,)"));
         },
         owner_fault()},
        {"generation -1",
         [](const fs::path& d) { test::plant_text(d, kOwnerFileName, owner_text_with_generation("-1")); },
         owner_fault()},
        {"generation 1.0",
         [](const fs::path& d) { test::plant_text(d, kOwnerFileName, owner_text_with_generation("1.0")); },
         owner_fault()},
        {"generation 2^64-1",
         [](const fs::path& d) {
             // 2^64-1 is the largest unsigned 64-bit value and is still accepted, which puts the
             // upper end of the range next to the refused -1 and 1.0 above.
             test::plant_text(d, kOwnerFileName, owner_text_with_generation("18446744073709551615"));
         },
         {}},
        {"the array form of the owner file",
         [](const fs::path& d) {
             // In the array form the place stands for the member name: schema, binding,
             // generation, grants, and within a grant first the context, then the status. The
             // loader takes this form as well as the object that a save writes.
             Proof proof = test::forever_proof(binding_a());
             Json value = Json::array({kOwnerConsentSchema, binding_a(), 4,
                                       Json::array({Json::array({proof.context.get(), proof.status})})});
             plant(d, kOwnerFileName, value);
         },
         {.owner_grants = 1}},
        {"an array form of the wrong length",
         [](const fs::path& d) {
             // Three elements leave the place of the grants empty. That is refused, not read as a
             // file with no grants.
             plant(d, kOwnerFileName, Json::array({kOwnerConsentSchema, binding_a(), 4}));
         },
         owner_fault()},
        {"a THIS_SESSION grant in the owner file",
         [](const fs::path& d) {
             // The proof is sound in itself, but its scope belongs in the thread file. A sound
             // digest is not enough; the scope has to suit the file as well.
             Proof proof = test::thread_grant(binding_a(), "t-1").proof;
             plant(d, kOwnerFileName, serialize_owner_file(test::owner_file(binding_a(), {proof})));
         },
         owner_fault()},
        {"a FOREVER grant in the thread file",
         [](const fs::path& d) {
             // The reverse of the case above: a standing consent has no place among the thread
             // grants. Only the thread store is refused, but the hold is shared.
             ThreadGrant grant{"t-1", test::forever_proof(binding_a())};
             plant(d, kThreadFileName, serialize_thread_file(test::thread_file(binding_a(), {grant})));
         },
         {.thread_ok = false, .hold = true}},
        {"a PENDING thread grant holds",
         [](const fs::path& d) {
             // PENDING works here as in the owner file: the grant is loaded, the store stays
             // usable and the hold is set.
             plant(d, kThreadFileName,
                   serialize_thread_file(test::thread_file(
                       binding_a(), {test::thread_grant(binding_a(), "t-1", kStatusPending)})));
         },
         {.hold = true, .thread_grants = 1}},
        {"a wrong turn id keeps the turns before it",
         [](const fs::path& d) {
             // The id is well formed but derived from binding_b. Turns are taken in file order up
             // to the first bad one: m-1 stays, m-2 is refused, and m-3 is dropped although it is
             // sound, which leaves 1.
             Frozen wrong = test::frozen_turn(binding_a(), "m-2");
             wrong.turn_id = derive_turn_id(binding_b(), "m-2");
             plant(d, kTurnFileName,
                   test::turn_file_json(binding_a(), {test::frozen_turn(binding_a(), "m-1"), wrong,
                                                      test::frozen_turn(binding_a(), "m-3")}));
         },
         {.turn_ok = false, .hold = true, .turns = 1}},
        {"an id both frozen and closed",
         [](const fs::path& d) {
             // A message id may be frozen or closed, not both. With m-1 in both lists the closed
             // attempt survives and the turn does not, so the counts are 0 turns and 1 closed
             // attempt.
             plant(d, kTurnFileName,
                   test::turn_file_json(binding_a(), {test::frozen_turn(binding_a(), "m-1")},
                                        {test::closed_attempt("m-1")}));
         },
         {.turn_ok = false, .hold = true, .closed = 1}},
        {"a bad closed attempt drops the attempts after it, not the turns",
         [](const fs::path& d) {
             // ABC is not a SHA-256 in hex. Reading the attempts stops there: c-1 is kept, c-2 and
             // c-3 are not, while the frozen turn m-1 is unaffected.
             ClosedOnceAttempt bad = test::closed_attempt("c-2");
             bad.payload_sha256 = "ABC";
             plant(d, kTurnFileName,
                   test::turn_file_json(binding_a(), {test::frozen_turn(binding_a(), "m-1")},
                                        {test::closed_attempt("c-1"), bad, test::closed_attempt("c-3")}));
         },
         {.turn_ok = false, .hold = true, .turns = 1, .closed = 1}},
        {"a turn without a lease member, and one with a null lease",
         [](const fs::path& d) {
             // An empty optional leaves the member out of the file; a box around a JSON null
             // writes it as null. Both are valid turns, and neither causes a hold.
             Frozen absent = test::frozen_turn(binding_a(), "m-1");
             absent.expected_lease_id.reset();
             Frozen null_lease = test::frozen_turn(binding_a(), "m-2");
             null_lease.expected_lease_id = JsonBox(Json(nullptr));
             plant(d, kTurnFileName, test::turn_file_json(binding_a(), {absent, null_lease}));
         },
         {.turns = 2}},
        {"a turn file without turns",
         [](const fs::path& d) {
             // An empty list of turns is fine, as the new ledger in the save test shows, but the
             // member itself has to be there.
             Json value = test::turn_file_json(binding_a(), {});
             value.erase("turns");
             plant(d, kTurnFileName, value);
         },
         {.turn_ok = false, .hold = true}},
        {"a store name that is a directory", [](const fs::path& d) { test::make_dir(d / kOwnerFileName); },
         owner_fault()},
        {"a store name that is a symbolic link to a sound file",
         [](const fs::path& d) {
             // The target is a sound owner file in the same directory, so the refusal can only
             // come from the link itself.
             plant(d, "elsewhere.json",
                   serialize_owner_file(test::owner_file(binding_a(), {test::forever_proof(binding_a())})));
             fs::create_symlink("elsewhere.json", d / kOwnerFileName);
         },
         owner_fault()},
        {"a dangling symbolic link",
         [](const fs::path& d) { fs::create_symlink("nowhere.json", d / kThreadFileName); },
         {.thread_ok = false, .hold = true}},
        {"a group-writable file",
         [](const fs::path& d) {
             // The text is a sound, empty owner file. Mode 0620 adds write permission for the
             // group, and that alone gets the file refused.
             test::plant_text(d, kOwnerFileName,
                              write_sorted_compact(serialize_owner_file(test::owner_file(binding_a(), {}))),
                              0620);
         },
         owner_fault()},
        {"a file of another user",
         [](const fs::path& d) {
             // Content and name are in order here too; the file is refused for its owner alone.
             plant(d, kOwnerFileName, serialize_owner_file(test::owner_file(binding_a(), {})));
             test::set_owner(d / kOwnerFileName, test::kNobody);
         },
         owner_fault(), true},
        {"a file larger than a store file may be",
         [](const fs::path& d) {
             test::plant_text(d, kTurnFileName, "{}");
             // Stretches the file to one byte more than kStoreFileBound without having to build a
             // text of that length.
             fs::resize_file(d / kTurnFileName, kStoreFileBound + 1);
         },
         {.turn_ok = false, .hold = true}},
    };
    for (const auto& c : cases) {
        if (c.root_only && ::geteuid() != 0) continue;
        test::TempDir temp;
        const fs::path dir = temp.path() / "route-receipts";
        test::make_dir(dir);
        c.plant(dir);
        // The last argument enables the stores; what false does has a test of its own further
        // down.
        RoutingState state = load_routing_stores(dir.string(), binding_a(), true);
        EXPECT_EQ(state.owner_store_ok, c.expect.owner_ok) << c.name;
        EXPECT_EQ(state.thread_store_ok, c.expect.thread_ok) << c.name;
        EXPECT_EQ(state.turn_store_ok, c.expect.turn_ok) << c.name;
        EXPECT_EQ(state.store_hold, c.expect.hold) << c.name;
        EXPECT_EQ(state.owner.grants.size(), c.expect.owner_grants) << c.name;
        EXPECT_EQ(state.threads.grants.size(), c.expect.thread_grants) << c.name;
        EXPECT_EQ(state.turns.size(), c.expect.turns) << c.name;
        EXPECT_EQ(state.closed_once_attempts.size(), c.expect.closed) << c.name;
        // The state belongs to the pairing that was asked for, even when the file on disk was
        // refused or named another one.
        EXPECT_EQ(state.owner.binding, binding_a()) << c.name;
        EXPECT_TRUE(state.session_id.starts_with("session-")) << c.name;
        // symlink_status looks at the name itself and does not follow a link, so this asks what
        // stands in the directory and not where it leads.
        for (const std::string& name : c.expect.present)
            EXPECT_TRUE(fs::exists(fs::symlink_status(dir / name))) << c.name << ": " << name;
        for (const std::string& name : c.expect.gone)
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << c.name << ": " << name;
    }
}

// Here the directory is at fault and not a file in it, so no store can be used and all three flags
// are false at once.
TEST(LoadRoutingStores, HoldsEverythingOutsideAPlainDirectory) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path&)> make;
    };
    const Case cases[] = {
        {"missing", [](const fs::path& root) { return root / "absent"; }},
        {"a symbolic link to a directory",
         [](const fs::path& root) {
             // The real directory holds a sound owner file that would load on its own. Only the
             // way there, through a link, makes the difference.
             test::make_dir(root / "real");
             test::plant(root / "real", kOwnerFileName,
                         serialize_owner_file(test::owner_file(binding_a(), {})));
             // The relative target is resolved from the place of the link, so it leads to the
             // directory real beside it.
             fs::create_directory_symlink("real", root / "linked");
             return root / "linked";
         }},
        {"a file",
         [](const fs::path& root) {
             test::plant_text(root, "file", "x");
             return root / "file";
         }},
    };
    for (const auto& c : cases) {
        test::TempDir temp;
        const fs::path dir = c.make(temp.path());
        RoutingState state = load_routing_stores(dir.string(), binding_a(), true);
        EXPECT_TRUE(state.store_hold) << c.name;
        EXPECT_FALSE(state.owner_store_ok || state.thread_store_ok || state.turn_store_ok) << c.name;
        // A store already on hold refuses the save with the bare code. A write that is tried and
        // fails gives the same code followed by :LOCAL: and a cause, as the last save test shows.
        EXPECT_EQ(save_owner_file(state).error(), "CONSENT_STORE_HOLD") << c.name;
        EXPECT_EQ(save_turn_file(state).error(), "TURN_STORE_HOLD") << c.name;
    }
}

// A loaded, writable store in a fresh directory.
struct Store {
    // Must stay ahead of dir: members are initialised in the order they are declared, and dir is
    // built from temp.path().
    test::TempDir temp;
    fs::path dir = temp.path() / "route-receipts";
    Store() { test::make_dir(dir); }
    // Every call reads the directory anew and gives a separate state, so a second load sees just
    // what was saved and nothing the first state kept in memory.
    RoutingState load(const std::string& binding = binding_a()) const {
        return load_routing_stores(dir.string(), binding, true);
    }
    std::string text(std::string_view name) const { return test::read_file(dir / std::string(name)); }
};

// The expected texts are spelled out by hand, with members in alphabetical order and no white
// space. A change to the order, a member name or the spelling of a number shows up here, even if
// the loader could still read the result.
TEST(SaveRoutingStores, WriteSortedCompactFilesByteForByte) {
    const Proof forever = test::forever_proof(binding_a());
    const ThreadGrant grant = test::thread_grant(binding_a(), "t-1");
    Frozen absent = test::frozen_turn(binding_a(), "m-1");
    absent.expected_lease_id.reset();
    Frozen null_lease = test::frozen_turn(binding_a(), "m-2");
    null_lease.expected_lease_id = JsonBox(Json(nullptr));
    const std::string b = binding_a();
    const std::string once_context = write_sorted_compact(absent.context.get());
    const std::string payload_1 = absent.payload_sha256;
    const std::string payload_2 = null_lease.payload_sha256;

    struct Case {
        const char* name;
        // Receives a freshly loaded, empty state and saves one store only. The other two have
        // neither a file nor content, which stores_match_disk accepts.
        std::function<tl::expected<void, std::string>(RoutingState&)> change_and_save;
        std::string_view file;
        std::string expected;
    };
    const Case cases[] = {
        {"the empty ledger", [](RoutingState& s) { return save_turn_file(s); }, kTurnFileName,
         R"({"binding":")" + b +
             R"(","closed_once_attempts":[],"schema":"VIREO_ROUTING_TURNS_V1","turns":[]})"},
        {"an owner grant",
         [&](RoutingState& s) {
             // The save writes the generation it finds and does not raise it: 3 is set here and 3
             // is expected in the file.
             s.owner.generation = 3;
             s.owner.grants.push_back(forever);
             return save_owner_file(s);
         },
         kOwnerFileName,
         R"({"binding":")" + b + R"(","generation":3,"grants":[{"context":)" +
             write_sorted_compact(forever.context.get()) +
             R"(,"status":"ACTIVE"}],"schema":"VIREO_OWNER_CONSENT_V1"})"},
        {"a thread grant",
         [&](RoutingState& s) {
             // The thread file carries no generation, and each grant puts the thread id beside its
             // proof, not inside it.
             s.threads.grants.push_back(grant);
             return save_thread_file(s);
         },
         kThreadFileName,
         R"({"binding":")" + b + R"(","grants":[{"proof":{"context":)" +
             write_sorted_compact(grant.proof.context.get()) +
             R"(,"status":"ACTIVE"},"thread_id":"t-1"}],"schema":"VIREO_THREAD_CONSENT_V1"})"},
        {"turns without a lease member and with a null lease, and a closed attempt",
         [&](RoutingState& s) {
             // Recorded in the order m-2, m-1, but expected in the file as m-1, m-2: the ledger is
             // written in order of the client message ids, not in the order of recording.
             record_frozen_turn(s, null_lease);
             record_frozen_turn(s, absent);
             // The expected text takes its payload digest from an attempt built without t-9, so
             // the digest must not depend on the thread id.
             close_once_attempt(s, test::closed_attempt("c-1", "t-9"));
             return save_turn_file(s);
         },
         kTurnFileName,
         R"({"binding":")" + b +
             R"(","closed_once_attempts":[{"client_message_id":"c-1","payload_sha256":")" +
             test::closed_attempt("c-1").payload_sha256 +
             R"(","thread_id":"t-9"}],"schema":"VIREO_ROUTING_TURNS_V1",)" +
             R"("turns":[{"client_message_id":"m-1","context":)" + once_context + R"(,"payload_sha256":")" +
             payload_1 + R"(","thread_id":"thread-1","turn_id":")" + absent.turn_id +
             R"("},{"client_message_id":"m-2","context":)" + write_sorted_compact(null_lease.context.get()) +
             R"(,"expected_lease_id":null,"payload_sha256":")" + payload_2 +
             R"(","thread_id":"thread-1","turn_id":")" + null_lease.turn_id + R"("}]})"},
    };
    for (const auto& c : cases) {
        Store store;
        RoutingState state = store.load();
        auto saved = c.change_and_save(state);
        ASSERT_TRUE(saved) << c.name << ": " << saved.error();
        EXPECT_EQ(store.text(c.file), c.expected) << c.name;
        EXPECT_FALSE(state.store_hold) << c.name;
        // Right after a save, memory and disk have to agree, including the two stores that were
        // not written.
        EXPECT_TRUE(stores_match_disk(state)) << c.name;

        // What was written loads back as the same state.
        RoutingState again = store.load();
        EXPECT_FALSE(again.store_hold) << c.name;
        EXPECT_TRUE(stores_match_disk(again)) << c.name;
    }
}

// The difference between no lease member and a null one has to survive the way to disk and back.
// Were one turned into the other, the turn read after a restart would not be the one that was
// frozen.
TEST(SaveRoutingStores, KeepsAnAbsentLeaseAbsentAndANullLeaseNull) {
    Store store;
    RoutingState state = store.load();
    Frozen absent = test::frozen_turn(binding_a(), "m-1");
    absent.expected_lease_id.reset();
    Frozen null_lease = test::frozen_turn(binding_a(), "m-2");
    null_lease.expected_lease_id = JsonBox(Json(nullptr));
    record_frozen_turn(state, absent);
    record_frozen_turn(state, null_lease);
    ASSERT_TRUE(save_turn_file(state));

    RoutingState again = store.load();
    ASSERT_EQ(again.turns.size(), 2u);
    EXPECT_FALSE(find_frozen_turn(again, "m-1")->expected_lease_id.has_value());
    // An ASSERT, because the next line reads the value inside the optional.
    ASSERT_TRUE(find_frozen_turn(again, "m-2")->expected_lease_id.has_value());
    EXPECT_TRUE(find_frozen_turn(again, "m-2")->expected_lease_id->is_null());
    // Compares pointers: the lookup by turn id and the one by message id lead to the same entry,
    // not to two copies.
    EXPECT_EQ(find_frozen_turn_by_turn_id(again, absent.turn_id), find_frozen_turn(again, "m-1"));
}

// The owner file is replaced behind the back of a loaded state, which then compares its own
// content with what it reads. Order of members and white space do not count; the kind of number
// does, so 1.0 is not 1.
TEST(StoresMatchDisk, ComparesValuesNotTheirSpelling) {
    const std::string b = binding_a();
    struct Case {
        const char* name;
        std::string owner_text; // written over the saved owner file
        bool matches;
    };
    const Case cases[] = {
        {"members reordered with white space",
         "{\n  \"schema\": \"VIREO_OWNER_CONSENT_V1\",\n  \"grants\": [ ],\n  \"generation\": 1,\n  "
         "\"binding\": \"" +
             b + "\"\n}\n",
         true},
        {"1 written as 1.0",
         R"({"binding":")" + b + R"(","generation":1.0,"grants":[],"schema":"VIREO_OWNER_CONSENT_V1"})",
         false},
        {"a changed value",
         R"({"binding":")" + b + R"(","generation":2,"grants":[],"schema":"VIREO_OWNER_CONSENT_V1"})", false},
        {"a damaged file", "{", false},
    };
    for (const auto& c : cases) {
        Store store;
        RoutingState state = store.load();
        // Gives memory the generation 1, so the texts with 1 can match and the one with 2 cannot.
        state.owner.generation = 1;
        ASSERT_TRUE(save_owner_file(state)) << c.name;
        ASSERT_TRUE(stores_match_disk(state)) << c.name;
        // Written after the save and past the state, so only a fresh read of the disk can notice
        // it. The damaged text answers plain false.
        test::plant_text(store.dir, kOwnerFileName, c.owner_text);
        EXPECT_EQ(stores_match_disk(state), c.matches) << c.name;
    }
}

// An absent file stands for an empty store. As soon as memory holds a record with no file behind
// it, the two sides differ, until the store is saved.
TEST(StoresMatchDisk, AcceptsAnAbsentFileOnlyForAnEmptyStore) {
    Store store;
    RoutingState state = store.load();
    EXPECT_TRUE(stores_match_disk(state)) << "nothing on disk, nothing in memory";
    // Reading an owner file that does not exist succeeds as long as memory holds no owner grant
    // either.
    EXPECT_TRUE(read_owner_file(state));
    record_frozen_turn(state, test::frozen_turn(binding_a(), "m-1"));
    EXPECT_FALSE(stores_match_disk(state)) << "a turn in memory only";
    // From here on both the owner and the turn store are ahead of the disk, so both have to be
    // saved before stores_match_disk is true again.
    state.owner.grants.push_back(test::forever_proof(binding_a()));
    EXPECT_FALSE(read_owner_file(state)) << "a grant in memory only";
    ASSERT_TRUE(save_turn_file(state));
    ASSERT_TRUE(save_owner_file(state));
    EXPECT_TRUE(read_owner_file(state));
    EXPECT_TRUE(stores_match_disk(state));
}

// Goes from binding_a to binding_b and back on one state object. Each move sets the files of the
// pairing being left aside and brings back those of the pairing being entered, and each raises the
// shared counter by one.
TEST(ReloadRoutingStores, RebuildsOnlyForAnotherPairingAndBringsEachPairingItsOwnFiles) {
    Store store;
    RoutingState state = store.load();
    state.owner.grants.push_back(test::forever_proof(binding_a()));
    record_frozen_turn(state, test::frozen_turn(binding_a(), "m-1"));
    ASSERT_TRUE(save_owner_file(state));
    ASSERT_TRUE(save_turn_file(state));
    // A second handle on the same counter, kept to show that the reload goes on using this counter
    // and does not make another.
    const SharedCounter counter = state.generation_counter;
    const std::string session = state.session_id;
    // This flag is in none of the store files, so it tells whether the state was rebuilt: it
    // survives the first reload and is gone after the second.
    state.local_private_override = true;

    // The binding is the one already loaded, so the reload leaves the state alone and the counter
    // at 0.
    reload_routing_stores(state, binding_a());
    EXPECT_EQ(state.session_id, session) << "same binding: nothing changes";
    EXPECT_TRUE(state.local_private_override);
    EXPECT_EQ(counter->load(), 0u);

    reload_routing_stores(state, binding_b());
    EXPECT_NE(state.session_id, session);
    EXPECT_FALSE(state.local_private_override) << "what lived only in memory is gone";
    EXPECT_EQ(state.generation_counter, counter) << "the shared counter outlives the reload";
    EXPECT_EQ(counter->load(), 1u);
    // The applied generation moves along with the counter, from 0 to 1. If it stayed behind, the
    // standing scope would answer CONSENT_HOLD, as it does for an owner choice not yet taken in.
    EXPECT_EQ(state.applied_generation, 1u);
    EXPECT_TRUE(state.owner.grants.empty() && state.turns.empty()) << "the new pairing starts empty";
    EXPECT_FALSE(state.store_hold);
    EXPECT_TRUE(fs::exists(store.dir / test::aside_name(kOwnerFileName, binding_a())));
    // Gives binding_b an owner file of its own with the route g2. Without it there would be
    // nothing to set aside on the way back, and no way to tell the two pairings apart.
    state.owner.grants.push_back(test::forever_proof(binding_b(), kStatusActive, "g2"));
    ASSERT_TRUE(save_owner_file(state));

    reload_routing_stores(state, binding_a());
    EXPECT_EQ(counter->load(), 2u);
    EXPECT_EQ(state.applied_generation, 2u);
    ASSERT_EQ(state.owner.grants.size(), 1u) << "pairing back restores the consents";
    // The route g1 shows that this is the grant of binding_a and not the g2 grant saved a moment
    // ago.
    EXPECT_TRUE(member_equals(state.owner.grants[0].context.get(), "route", test::route("g1")));
    EXPECT_NE(find_frozen_turn(state, "m-1"), nullptr) << "and the ledger: a frozen turn never becomes new";
    EXPECT_FALSE(state.store_hold);
    EXPECT_TRUE(fs::exists(store.dir / test::aside_name(kOwnerFileName, binding_b())));
    // The aside copy was renamed back into place. Had it stayed, the next change of pairing would
    // find that name taken and hold.
    EXPECT_FALSE(fs::exists(store.dir / test::aside_name(kOwnerFileName, binding_a())));
}

// Uses a sound file of another pairing, which an enabled load would set aside. With the flag false
// the file must keep both its name and its bytes.
TEST(LoadRoutingStores, AFalseFlagHoldsAndTouchesNoFile) {
    Store store;
    const Json other =
        serialize_owner_file(test::owner_file(binding_b(), {test::forever_proof(binding_b())}));
    test::plant(store.dir, kOwnerFileName, other);
    const std::string before = store.text(kOwnerFileName);

    RoutingState state = load_routing_stores(store.dir.string(), binding_a(), false);
    EXPECT_TRUE(state.store_hold);
    EXPECT_FALSE(state.stores_enabled);
    // Puts something in memory that a save could write, so an unchanged file shows that the save
    // was refused and not merely without effect.
    state.owner.grants.push_back(test::forever_proof(binding_a()));
    EXPECT_EQ(save_owner_file(state).error(), "CONSENT_STORE_HOLD");
    EXPECT_EQ(save_thread_file(state).error(), "CONSENT_STORE_HOLD");
    EXPECT_EQ(save_turn_file(state).error(), "TURN_STORE_HOLD");
    EXPECT_EQ(store.text(kOwnerFileName), before) << "not set aside, not written";
    EXPECT_FALSE(fs::exists(store.dir / test::aside_name(kOwnerFileName, binding_b())));
    EXPECT_FALSE(fs::exists(store.dir / kTurnFileName));

    // The file on disk belongs to binding_b, so this reload would find a fitting store if the flag
    // were true. It stays off and on hold all the same.
    reload_routing_stores(state, binding_b());
    EXPECT_FALSE(state.stores_enabled) << "a reload passes the flag on";
    EXPECT_TRUE(state.store_hold);
}

TEST(SaveRoutingStores, AFailingWriteHoldsAndLeavesTheOldFileWhole) {
    // Root passes every permission check, so the write is made to fail by the file size
    // limit of a child process (with SIGXFSZ ignored, the write answers EFBIG).
    constexpr rlim_t kSmallFileLimit = 64;
    struct Case {
        const char* name;
        std::string_view file;
        std::function<tl::expected<void, std::string>(RoutingState&)> change_and_save;
        // Only the start of the error is compared, since the cause behind it comes from the failed
        // write.
        std::string_view prefix;
    };
    const Case cases[] = {
        {"owner file", kOwnerFileName,
         [](RoutingState& s) {
             s.owner.grants.push_back(test::forever_proof(binding_a(), kStatusActive, "g2"));
             return save_owner_file(s);
         },
         "CONSENT_STORE_HOLD:LOCAL: "},
        {"thread file", kThreadFileName,
         [](RoutingState& s) {
             s.threads.grants.push_back(test::thread_grant(binding_a(), "t-2"));
             return save_thread_file(s);
         },
         "CONSENT_STORE_HOLD:LOCAL: "},
        {"turn file", kTurnFileName,
         [](RoutingState& s) {
             record_frozen_turn(s, test::frozen_turn(binding_a(), "m-2"));
             return save_turn_file(s);
         },
         "TURN_STORE_HOLD:LOCAL: "},
    };
    for (const auto& c : cases) {
        Store store;
        // All three stores are planted sound, so the load in the child starts without a hold and
        // the hold reported at the end comes from the failing save.
        test::plant(store.dir, kOwnerFileName,
                    serialize_owner_file(test::owner_file(binding_a(), {test::forever_proof(binding_a())})));
        test::plant(
            store.dir, kThreadFileName,
            serialize_thread_file(test::thread_file(binding_a(), {test::thread_grant(binding_a(), "t-1")})));
        test::plant(store.dir, kTurnFileName,
                    test::turn_file_json(binding_a(), {test::frozen_turn(binding_a(), "m-1")}));
        const std::string before = store.text(c.file);

        int report[2];
        // The child works on its own copy of memory, so the parent cannot see its state. The
        // outcome comes back as one line through this pipe.
        ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
        // The limit must not touch the test process itself, so it is set only after the fork.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(report[0]);
            ::signal(SIGXFSZ, SIG_IGN);
            // Soft and hard limit are both 64 bytes. Each store file is longer: the fixed text of
            // an empty turn file alone takes 85 characters, without the binding. Reading is not
            // limited, so the load still works.
            struct rlimit limit {
                kSmallFileLimit, kSmallFileLimit
            };
            ::setrlimit(RLIMIT_FSIZE, &limit);
            RoutingState state = store.load();
            auto saved = c.change_and_save(state);
            // For example the error text followed by |hold. The parent checks the two ends of this
            // line separately.
            std::string line =
                (saved ? std::string("saved") : saved.error()) + (state.store_hold ? "|hold" : "|no hold");
            // The file size limit does not apply to a pipe, so the report gets through. The child
            // then leaves by _exit, which runs no destructors and no further tests, so the store
            // directory remains for the parent to inspect.
            ssize_t written = ::write(report[1], line.data(), line.size());
            ::_exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
        }
        ::close(report[1]);
        std::string line;
        char buffer[512];
        // read answers 0 only when no write end is open any more. That is why the parent has
        // closed its own end first; otherwise this loop would wait for ever.
        for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
            line.append(buffer, static_cast<std::size_t>(got));
        ::close(report[0]);
        int status = 0;
        // Collects the child before judging it. Exit code 0 means only that the whole line was
        // sent; whether the save failed as expected is read from the line.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        EXPECT_TRUE(line.starts_with(c.prefix)) << c.name << ": " << line;
        EXPECT_TRUE(line.ends_with("|hold")) << c.name << ": " << line;
        // The child saved to the same directory the parent sees, so this reads what the failed
        // write really left on disk.
        EXPECT_EQ(store.text(c.file), before) << c.name << ": the old file stays whole";
    }
}

// Works on records in memory alone. Each case changes one thing about a sound record or asks for
// it under another binding, so a refusal can be traced to that one change.
TEST(ConsentRecords, DigestsBindTheRecordToItsPairingAndScope) {
    const Proof forever = test::forever_proof(binding_a());
    const ThreadGrant grant = test::thread_grant(binding_a(), "t-1");
    struct Case {
        const char* name;
        std::function<bool()> check;
        bool expected;
    };
    const Case cases[] = {
        {"a FOREVER record of this pairing",
         [&] { return check_consent_proof(forever.context.get(), binding_a()); }, true},
        {"the same record under another pairing",
         [&] { return check_consent_proof(forever.context.get(), binding_b()); }, false},
        {"a ONCE record",
         [] { return check_consent_proof(test::once_proof(binding_a()).context.get(), binding_a()); }, true},
        {"a record without its digest",
         [&] {
             // Works on a copy, as forever is shared by the other cases. A record without a digest
             // is refused, not taken as unchecked.
             Json context = forever.context.get();
             context.erase("consent_record_sha256");
             return check_consent_proof(context, binding_a());
         },
         false},
        {"a FOREVER record with a fractional generation",
         [&] {
             Json context = forever.context.get();
             // A floating-point 1.0 where an integer belongs; the same spelling is refused in an
             // owner file.
             context["owner_store_generation"] = 1.0;
             return check_consent_proof(context, binding_a());
         },
         false},
        {"a thread grant of its own thread", [&] { return check_thread_grant(binding_a(), grant); }, true},
        {"the grant moved to another thread",
         [&] {
             // Only the thread id beside the proof changes. The record inside still names t-1
             // through its session_generation, so the grant cannot be carried over to t-2.
             ThreadGrant moved = grant;
             moved.thread_id = "t-2";
             return check_thread_grant(binding_a(), moved);
         },
         false},
        {"a grant under another pairing", [&] { return check_thread_grant(binding_b(), grant); }, false},
        {"a lower-case status",
         [&] {
             // The status stands beside the context and so outside the record with its digest. It
             // is checked on its own, and only the exact spelling counts.
             ThreadGrant lower = grant;
             lower.proof.status = "active";
             return check_thread_grant(binding_a(), lower);
         },
         false},
        {"a thread id of 257 characters",
         [&] {
             // The grant is built for this long id from the start, so record and id agree and the
             // length is what remains to refuse.
             return check_thread_grant(binding_a(), test::thread_grant(binding_a(), std::string(257, 't')));
         },
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.check(), c.expected) << c.name;
    // This is what ties a thread grant to its thread: the record holds a value derived from the
    // pairing and the thread id, which a check can derive again and compare.
    EXPECT_EQ(member_or_null(grant.proof.context.get(), "session_generation"),
              Json(derive_thread_binding(binding_a(), "t-1")));
    EXPECT_TRUE(derive_thread_binding(binding_a(), "t-1").starts_with("thread-"));
}

// The states are built up step by step on one object, so each expectation depends on the changes
// above it.
TEST(ConsentRecords, StandingScopeAndThreadContextFollowTheGrants) {
    Store store;
    RoutingState state = store.load();
    EXPECT_EQ(current_standing_scope(state, test::route()), "NONE");
    state.owner.grants.push_back(test::forever_proof(binding_a()));
    EXPECT_EQ(current_standing_scope(state, test::route()), "FOREVER");
    EXPECT_EQ(current_standing_scope(state, test::route("g2")), "NONE");
    // The pending grant is for g2, yet the answer for the first route changes from FOREVER to
    // CONSENT_HOLD. One waiting owner grant holds back every standing answer asked for here.
    state.owner.grants.push_back(test::forever_proof(binding_a(), kStatusPending, "g2"));
    EXPECT_EQ(current_standing_scope(state, test::route()), "CONSENT_HOLD") << "another grant waits";
    // Takes the pending grant away again, so that the next hold can come from the counter alone.
    state.owner.grants.pop_back();
    // The counter now stands at 1 while the state has applied 0. The gap means that a choice has
    // been made which this state has not taken in yet.
    state.generation_counter->fetch_add(1);
    EXPECT_EQ(current_standing_scope(state, test::route()), "CONSENT_HOLD")
        << "an owner choice is on its way";

    // Two grants for the same thread and route, the PENDING one first, so a lookup that stopped at
    // the first match would stop at the wrong one.
    const std::vector<ThreadGrant> grants = {test::thread_grant(binding_a(), "t-1", kStatusPending),
                                             test::thread_grant(binding_a(), "t-1")};
    auto context = thread_grant_context(grants, "t-1", test::route());
    ASSERT_TRUE(context.has_value());
    EXPECT_TRUE(json_equal(context->get(), grants[1].proof.context.get()))
        << "the PENDING grant is passed over";
    // Thread and route both have to fit: here the thread is right and the route is not, and in the
    // next line it is the other way round.
    EXPECT_FALSE(thread_grant_context(grants, "t-1", test::route("g2")).has_value());
    EXPECT_FALSE(thread_grant_context(grants, "t-2", test::route()).has_value());
}

// A retry is offered only when every condition holds at once. The first case meets them all, and
// each later one breaks a condition on the side of the stores or of the Manor.
TEST(ConsentRetry, NeedsAHeldButSettledStoreAndALiveManor) {
    // The Manor answer that allows a retry: a verified model, a LIVE guard and an ACTIVE lease.
    const Json live = {
        {"model_id_verified", true}, {"guard_state", "LIVE"}, {"lease", {{"state", "ACTIVE"}}}};
    struct Case {
        const char* name;
        std::function<void(RoutingState&)> change;
        Json manor;
        bool expected;
    };
    const Case cases[] = {
        {"held, settled, live", [](RoutingState& s) { s.store_hold = true; }, live, true},
        {"not held", [](RoutingState&) {}, live, false},
        {"a pending grant",
         [](RoutingState& s) {
             s.store_hold = true;
             s.owner.grants.push_back(test::forever_proof(binding_a(), kStatusPending));
         },
         live, false},
        {"a newer owner choice",
         [](RoutingState& s) {
             s.store_hold = true;
             // Raises the counter without applying it, which is the same sign of an outstanding
             // owner choice as in the standing scope test.
             s.generation_counter->fetch_add(1);
         },
         live, false},
        {"a lease on hold", [](RoutingState& s) { s.store_hold = true; },
         Json{{"model_id_verified", true}, {"guard_state", "LIVE"}, {"lease", {{"state", "HOLD"}}}}, false},
        {"an unverified model", [](RoutingState& s) { s.store_hold = true; },
         Json{{"model_id_verified", false}, {"guard_state", "LIVE"}, {"lease", nullptr}}, false},
        {"memory ahead of the disk",
         [](RoutingState& s) {
             s.store_hold = true;
             // The turn is recorded but not saved, so memory and disk differ. A retry has to wait
             // until the two agree.
             record_frozen_turn(s, test::frozen_turn(binding_a(), "m-1"));
         },
         live, false},
    };
    for (const auto& c : cases) {
        // The new directory is empty and so is the state, which counts as agreement with the disk.
        // The first case can therefore pass without any file.
        Store store;
        RoutingState state = store.load();
        c.change(state);
        EXPECT_EQ(consent_retry_available(state, c.manor), c.expected) << c.name;
    }
}

// Freezing a message that was closed before takes it off the closed list. This keeps the rule that
// the loader enforces: a turn file with one id in both lists sets a hold.
TEST(TurnLedger, RecordingAFrozenTurnClosesNoLongerAndLooksUpById) {
    Store store;
    RoutingState state = store.load();
    close_once_attempt(state, test::closed_attempt("m-1"));
    // Makes sure the attempt was there to begin with, so that its absence below is the work of
    // record_frozen_turn.
    ASSERT_NE(find_closed_once_attempt(state, "m-1"), nullptr);
    Frozen turn = test::frozen_turn(binding_a(), "m-1");
    record_frozen_turn(state, turn);
    EXPECT_EQ(find_closed_once_attempt(state, "m-1"), nullptr);
    ASSERT_NE(find_frozen_turn(state, "m-1"), nullptr);
    EXPECT_EQ(find_frozen_turn_by_turn_id(state, turn.turn_id)->client_message_id, "m-1");
    EXPECT_EQ(find_frozen_turn_by_turn_id(state, "turn-unknown"), nullptr);
    // The turn id is a digest over the binding and the message id together. The same m-1 under
    // binding_b gets a different id, which is how a load recognises a turn that belongs to another
    // pairing.
    EXPECT_EQ(turn.turn_id, "turn-" + json_sha256_hex(Json::array({binding_a(), "m-1"})));
}

} // namespace
} // namespace selka

namespace selka {
namespace {

// Each record has its own list of member names, and a name outside it gives an empty optional. So
// turns, a member of the turn file, is unknown to the owner file, and Turn_id does not pass for
// turn_id.
TEST(RoutingRecords, NameTheirMembersExactly) {
    struct Case {
        const char* name;
        // Worked out while the table is built; the loop below only compares the outcome with what
        // was expected.
        bool known;
        bool expected;
    };
    const Case cases[] = {
        {"owner generation", visit_owner_file_field("generation") == OwnerFileField::Generation, true},
        {"owner turns", visit_owner_file_field("turns").has_value(), false},
        {"turn file closed attempts",
         visit_turn_file_field("closed_once_attempts") == TurnFileField::ClosedOnceAttempts, true},
        {"frozen lease", visit_frozen_field("expected_lease_id") == FrozenField::ExpectedLeaseId, true},
        {"names are case-sensitive", visit_frozen_field("Turn_id").has_value(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.known, c.expected) << c.name;
}

} // namespace
} // namespace selka
