// The reply drafts kept on this computer, on temporary mail folders: the owner-bound
// store's two checks and its versioned update, the legacy principal with its load,
// update and import, the drafts the mail read reaches through its source, the source
// check failing at each of its calls in turn, another process holding the lock, a
// writer that ignores it, and the whole road on the folders the setup step prepares.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command/managed_state.hpp"
#include "draft_world.hpp"
#include "mail/gmail_context.hpp"
#include "platform/json_full.hpp"
#include "postwell/legacy_principal.hpp"
#include "selka_tree_paths.hpp"
#include "shell/setup.hpp"
#include "support/files.hpp"
#include "support/lock_holder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::drafts_value;
using test::FakeReadSource;
using test::reply_draft;
using test::write_private;

constexpr const char* kClientId = "client-1.apps.example.com";
constexpr const char* kBinding = "ORMIN.SELKA/LOCAL_GMAIL/outgoing-owner/v1|sprig|dev-0123456789abcdef";

// Turns a result into one string, ok or the error code, so that tables can hold success and each
// refusal in the same column and a failure prints the code itself.
std::string outcome(const tl::expected<void, std::string>& result) {
    return result ? "ok" : result.error();
}

// The same for results that carry a value. The value is dropped, so a test that needs it must keep
// the result and look inside.
template <typename T>
std::string outcome(const tl::expected<T, std::string>& result) {
    return result ? "ok" : result.error();
}

// Draft i is built from its index alone, so two calls with the same arguments give the same drafts
// and drafts(1) is the start of drafts(2). The tests rely on this when they rebuild the expected
// file bytes instead of keeping them.
std::vector<Json> drafts(std::size_t count, std::size_t text_chars = 16) {
    std::vector<Json> list;
    for (std::size_t i = 0; i < count; ++i)
        list.push_back(reply_draft(i, text_chars));
    return list;
}

// Uses lstat, so a symbolic link would report its own mode and not that of its target. A path that
// cannot be examined gives 0, which matches none of the modes the tests expect.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Every entry of a folder with its bytes ("<dir>" for a directory).
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
    std::map<std::string, std::string> found;
    // A folder that does not exist yet gives an empty map, not an exception, so it differs from a
    // made folder, which holds at least the lock file.
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::directory_iterator(folder))
        found[entry.path().filename().string()] =
            entry.is_regular_file() ? test::read_file(entry.path()) : std::string("<dir>");
    return found;
}

// A mail folder of a throwaway tree, and a source over it.
struct DraftWorld {
    // The members are initialised in this order: the mail path is taken from the root, and the
    // source is built from the mail path. Moving the source above the path would hand it a string
    // that is not constructed yet.
    test::TempDir root{"selka-postwell-drafts"};
    std::string mail_dir = (root.path() / "gmail").string();
    FakeReadSource source;

    // Passing nullopt gives a source without an owner binding, whose saves write no legacy
    // principal; the default gives the bound kind.
    explicit DraftWorld(std::optional<std::string> binding = std::string(kBinding),
                        std::string client_id = kClientId)
        : source(mail_dir, std::move(client_id), std::move(binding)) {
        // The mail folder itself has to be made here, since loading drafts makes the folder inside
        // it but refuses when the mail folder is missing.
        fs::create_directory(mail_dir);
        // Sets the mode outright, so that it does not depend on the umask of the process running
        // the tests.
        fs::permissions(mail_dir, fs::perms::owner_all);
    }

    fs::path folder() const { return source.folder(); }
    fs::path store_file() const { return folder() / std::string(kPostwellStoreFileName); }
    fs::path legacy_file() const { return folder() / std::string(kLegacyPrincipalFileName); }
    std::string owner() const { return source.owner(); }

    // Makes the folder (as the first load does) and writes a store file of `bytes`.
    void plant_store(const std::string& bytes) {
        // Opening comes first because the file below needs its folder to exist. A failed assertion
        // leaves this method only, and the test that called it goes on.
        ASSERT_TRUE(open_native_drafts(source));
        write_private(store_file(), bytes);
    }

    // Loads, then saves `value` over what was loaded.
    tl::expected<void, std::string> save(const Json& value) {
        // The digest from the load is the version the save claims to replace, or nullopt when
        // there is no store yet. A store that cannot be loaded is thus not overwritten: the load's
        // error is returned in place of a save.
        auto loaded = load_native_drafts(source);
        if (!loaded) return tl::make_unexpected(loaded.error());
        return save_native_drafts(source, value, loaded->digest);
    }

    // The folder, made as the first load makes it.
    std::string made_folder() {
        auto location = open_native_drafts(source);
        // Throws because the fatal test assertions can be used only in functions that return
        // nothing, and this one returns the path.
        if (!location) throw std::runtime_error(location.error());
        return location->folder;
    }

    // Wraps the source's own check, so the calls counter, fail_at and on_check of the source also
    // govern the functions that take a check instead of a source. The function holds a pointer to
    // this world and must not outlive it.
    PostwellSourceCheck check() const {
        return [this] { return source.check_mail_source_current(); };
    }
};

std::string store_text(const Json& value, const std::string& owner) {
    return test::store_bytes(value, owner);
}

// ---- the owner-bound store: its two checks ----------------------------------------------

TEST(PostwellDraftStore, OwnerBoundAndStrictChecksTellTheirCasesApart) {
    // The two checks overlap without either containing the other. The owner-bound one looks at the
    // schema, the owner, the length of the generation and the number of drafts, but lets pass an
    // extra member, a generation that is not hexadecimal and a draft in a wrong state. The strict
    // one refuses those three, yet accepts a store of another owner because it is not told which
    // owner to expect.
    const std::string owner = postwell_principal_digest("LOCAL_GMAIL|client");
    const Json valid = {{"schema", kPostwellDraftStoreSchema},
                        {"owner", owner},
                        {"generation", std::string(64, 'a')},
                        {"drafts", drafts(2)}};
    // Works on a copy, so the valid store stays as it is for the next case. A member that exists
    // is replaced and an unknown one is added, which is how the case with a fifth member arises.
    auto with = [&valid](const char* member, Json value) {
        Json changed = valid;
        changed[member] = std::move(value);
        return write_sorted_compact(changed);
    };
    auto without = [&valid](const char* member) {
        Json changed = valid;
        changed.erase(member);
        return write_sorted_compact(changed);
    };
    Json bad_draft = reply_draft(0);
    bad_draft["state"] = "SENT";
    // The brackets are balanced, 200 opened and 200 closed, so the depth is the only thing wrong
    // with the JSON itself. The case puts this member right after the opening brace, and the
    // answer is corrupt rather than a binding error although its drafts member has a wrong type
    // too: parsing fails first.
    const std::string nested = std::string(200, '[') + std::string(200, ']');
    struct Case {
        const char* name;
        std::string bytes;
        const char* owner_bound;
        const char* strict; // with POSTWELL_STORAGE_CUSTODY as the not-JSON code
    };
    // Each row changes one thing in the valid store where it can. With the generation, 64 times g
    // passes the owner-bound check and fails the strict one, 64 times A passes both, and 63 times
    // a fails both. The row with a repeated owner ends with the right owner, and is still refused
    // as corrupt instead of letting the last value win.
    const std::vector<Case> cases = {
        {"a valid store", write_sorted_compact(valid), "ok", "ok"},
        {"50 drafts", with("drafts", drafts(50)), "ok", "ok"},
        {"51 drafts", with("drafts", drafts(51)), "POSTWELL_STORAGE_BINDING", "POSTWELL_STORED_DRAFT_HELD"},
        {"a fifth member", with("note", "x"), "ok", "POSTWELL_STORED_DRAFT_HELD"},
        {"a generation of 64 bytes not hexadecimal", with("generation", std::string(64, 'g')), "ok",
         "POSTWELL_STORED_DRAFT_HELD"},
        {"an upper-case generation", with("generation", std::string(64, 'A')), "ok", "ok"},
        {"a generation of 63 digits", with("generation", std::string(63, 'a')), "POSTWELL_STORAGE_BINDING",
         "POSTWELL_STORED_DRAFT_HELD"},
        {"another owner", with("owner", std::string(64, 'b')), "POSTWELL_STORAGE_BINDING", "ok"},
        {"another schema", with("schema", "SELKA_POSTWELL_DRAFT_STORE_V2"), "POSTWELL_STORAGE_BINDING",
         "POSTWELL_STORED_DRAFT_HELD"},
        {"no drafts member", without("drafts"), "POSTWELL_STORAGE_BINDING", "POSTWELL_STORED_DRAFT_HELD"},
        {"drafts as an object", with("drafts", Json::object()), "POSTWELL_STORAGE_BINDING",
         "POSTWELL_STORED_DRAFT_HELD"},
        {"a draft in another state", with("drafts", Json::array({reply_draft(0), bad_draft})), "ok",
         "POSTWELL_STORED_DRAFT_HELD"},
        {"an array", "[]", "POSTWELL_STORAGE_BINDING", "POSTWELL_STORED_DRAFT_HELD"},
        {"not JSON", "{\"schema\":", "POSTWELL_STORAGE_CORRUPT", "POSTWELL_STORAGE_CUSTODY"},
        {"a repeated owner",
         "{\"drafts\":[],\"generation\":\"" + std::string(64, 'a') + "\",\"owner\":\"" +
             std::string(64, 'b') + "\",\"owner\":\"" + owner +
             "\",\"schema\":\"SELKA_POSTWELL_DRAFT_STORE_V1\"}",
         "POSTWELL_STORAGE_CORRUPT", "POSTWELL_STORAGE_CUSTODY"},
        {"nesting past the bound", with("drafts", "x").replace(1, 0, "\"deep\":" + nested + ","),
         "POSTWELL_STORAGE_CORRUPT", "POSTWELL_STORAGE_CUSTODY"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(parse_postwell_draft_store(c.bytes, owner)), c.owner_bound) << c.name;
        EXPECT_EQ(outcome(check_draft_store_strict(c.bytes, kPostwellStorageCustody)), c.strict) << c.name;
    }
    // The second argument is the code given back for bytes that are not JSON, so the same kind of
    // input answers with a different code here than in the table.
    EXPECT_EQ(outcome(check_draft_store_strict("{", kPostwellStoredDraftHeld)), "POSTWELL_STORED_DRAFT_HELD");
}

TEST(PostwellDraftStore, AStoreFileAboveFourMebibytesCannotBeRead) {
    DraftWorld world(std::nullopt);
    // One byte above the bound. The file holds only blanks, so size and content are both wrong,
    // and the code tells which of the two was met first.
    world.plant_store(std::string(kPostwellStoreFileBound + 1, ' '));
    EXPECT_EQ(outcome(load_postwell_drafts(world.folder().string(), world.owner())),
              "POSTWELL_STORAGE_CUSTODY");
    // At the bound it is read (and found not to be a store).
    world.plant_store(std::string(kPostwellStoreFileBound, ' '));
    // Blanks alone are not JSON. The corrupt code, in place of the custody one above, shows that a
    // file of exactly the bound got as far as the parser.
    EXPECT_EQ(outcome(load_postwell_drafts(world.folder().string(), world.owner())),
              "POSTWELL_STORAGE_CORRUPT");
}

// ---- the owner-bound update ----------------------------------------------------------------

TEST(PostwellDraftStore, TheOwnerBoundUpdateWritesOnlyOverTheVersionItWasGiven) {
    DraftWorld world(std::nullopt);
    const std::string folder = world.made_folder();
    const std::string owner = world.owner();
    // The expected version works as a compare-and-swap: a digest means that the store must have
    // exactly those bytes now, and nullopt means that there must be no store file. Either mismatch
    // is answered with the changed code.
    auto update = [&](const Json& value, std::optional<std::string> expected) {
        return outcome(update_postwell_drafts(folder, owner, value, expected, world.check()));
    };

    EXPECT_EQ(update(drafts_value(drafts(1)), std::string(64, 'c')), "POSTWELL_STORAGE_CHANGED")
        << "an expected digest with no store file";
    EXPECT_FALSE(fs::exists(world.store_file()));

    // A value of its own schema and owner is stored under the fixed schema and this owner.
    Json own = drafts_value(drafts(1));
    own["schema"] = "MINE";
    own["owner"] = std::string(64, 'e');
    ASSERT_EQ(update(own, std::nullopt), "ok");
    const std::string first = test::read_file(world.store_file());
    // The schema MINE and the owner of 64 times e have left no trace: the bytes equal those of a
    // plain store with the same draft. The caller's value supplies the drafts and the generation,
    // not the identity of the store.
    EXPECT_EQ(first, store_text(drafts_value(drafts(1)), owner));
    EXPECT_TRUE(first.starts_with("{\"drafts\":[{\"account_address\":")) << first.substr(0, 40);
    EXPECT_NE(first.find("],\"generation\":\"aaaa"), std::string::npos);
    EXPECT_TRUE(
        first.ends_with("\",\"owner\":\"" + owner + "\",\"schema\":\"SELKA_POSTWELL_DRAFT_STORE_V1\"}"));
    EXPECT_EQ(first, write_sorted_compact(*read_json(first))) << "compact, members in byte order";
    EXPECT_EQ(mode_of(world.store_file()), 0600u);

    auto loaded = load_postwell_drafts(folder, owner);
    ASSERT_TRUE(loaded) << loaded.error();
    // The digest covers the bytes of the file, not the parsed value, so a file with the same
    // meaning and other spacing would count as another version.
    EXPECT_EQ(loaded->digest, postwell_store_digest(first));
    EXPECT_EQ(update(drafts_value(drafts(2)), std::nullopt), "POSTWELL_STORAGE_CHANGED")
        << "no expected digest while a store file exists";

    // Two updates from one loaded version: the later one is refused.
    EXPECT_EQ(update(drafts_value(drafts(2)), loaded->digest), "ok");
    // The loaded digest still names the store with one draft, while the file now has two. These
    // bytes are kept to show that the refused third update did not touch them.
    const std::string second = test::read_file(world.store_file());
    EXPECT_EQ(update(drafts_value(drafts(3)), loaded->digest), "POSTWELL_STORAGE_CHANGED");
    EXPECT_EQ(test::read_file(world.store_file()), second);

    // Takes the digest of what is on disk now, so that the refusals below come from the value
    // offered and not from an outdated version.
    const std::string now = postwell_store_digest(second);
    EXPECT_EQ(update(Json::array(), now), "POSTWELL_STORAGE_BINDING") << "a value that is not an object";
    EXPECT_EQ(update(drafts_value(drafts(51)), now), "POSTWELL_STORAGE_BINDING");
    EXPECT_EQ(update(Json{{"generation", "short"}, {"drafts", Json::array()}}, now),
              "POSTWELL_STORAGE_BINDING");
    EXPECT_EQ(test::read_file(world.store_file()), second);

    // A store of another owner is neither loaded nor replaced.
    const std::string other = postwell_principal_digest("LOCAL_GMAIL|other");
    EXPECT_EQ(outcome(load_postwell_drafts(folder, other)), "POSTWELL_STORAGE_BINDING");
    // The expected digest is the right one here, so the binding code can only come from the owner,
    // and knowing the current version is not enough to take over a store.
    EXPECT_EQ(outcome(update_postwell_drafts(folder, other, drafts_value({}), now, world.check())),
              "POSTWELL_STORAGE_BINDING");
}

TEST(PostwellDraftStore, TheOwnerBoundUpdateWritesOnlyWhatALegacyPrincipalApproves) {
    DraftWorld world;
    ASSERT_EQ(outcome(world.save(drafts_value(drafts(1)))), "ok"); // approves nothing but this
    const std::string folder = world.folder().string();
    // The right current version is used throughout, which leaves the approval as the only reason
    // for the first refusal below.
    const std::string current = postwell_store_digest(test::read_file(world.store_file()));
    const auto before = folder_contents(world.folder());
    // The owner-bound update is given no binding, but it still reads the principal file when there
    // is one. The store of two drafts has a digest that is not in the approved list, and that is
    // reported with the same code as a version mismatch.
    EXPECT_EQ(outcome(update_postwell_drafts(folder, world.owner(), drafts_value(drafts(2)), current,
                                             world.check())),
              "POSTWELL_STORAGE_CHANGED")
        << "the new content is not approved";
    // Rewriting the approved content itself is allowed.
    EXPECT_EQ(outcome(update_postwell_drafts(folder, world.owner(), drafts_value(drafts(1)), current,
                                             world.check())),
              "ok");
    // Compares the names and bytes of the whole folder. The accepted rewrite produces the same
    // bytes again, so this holds after the refusal and after the success, and no temporary file
    // may remain.
    EXPECT_EQ(folder_contents(world.folder()), before);

    // A principal of another store owner holds every owner-bound write.
    write_private(world.legacy_file(), "{\"approved_sha256\":[\"" + current + "\"],\"principal\":\"" +
                                           legacy_principal_digest(kBinding) +
                                           "\",\"schema\":\"SELKA_LEGACY_PRINCIPAL_V1\",\"store_owner\":\"" +
                                           std::string(64, 'f') + "\"}");
    // The digest is approved and the principal matches the binding; the store owner of 64 times f
    // is the only thing that differs, and it is enough to refuse even a rewrite of identical
    // content.
    EXPECT_EQ(outcome(update_postwell_drafts(folder, world.owner(), drafts_value(drafts(1)), current,
                                             world.check())),
              "POSTWELL_LEGACY_OWNER_HELD");
}

// ---- the legacy principal ---------------------------------------------------------------

TEST(PostwellLegacyPrincipal, OnlyItsExactFormIsRead) {
    const std::string digest(64, 'a');
    // The extra member is set last, so it replaces a member of the same name and adds one
    // otherwise: schema changes the schema, note makes a fifth member.
    auto principal = [&](Json approved, std::optional<std::pair<const char*, Json>> extra = std::nullopt) {
        Json value = {{"schema", kLegacyPrincipalSchema},
                      {"principal", legacy_principal_digest(kBinding)},
                      {"store_owner", std::string(64, 'b')},
                      {"approved_sha256", std::move(approved)}};
        if (extra) value[extra->first] = extra->second;
        return write_sorted_compact(value);
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool read;
    };
    // The list of approvals must hold one or two digests, the range an import or an update needs:
    // the content being replaced and its successor. Hexadecimal digits in upper case are accepted,
    // as the row with 64 times C shows.
    const std::vector<Case> cases = {
        {"one approval", principal(Json::array({digest})), true},
        {"two approvals", principal(Json::array({digest, std::string(64, 'C')})), true},
        {"no approval", principal(Json::array()), false},
        {"three approvals", principal(Json::array({digest, digest, digest})), false},
        {"an approval of 63 digits", principal(Json::array({std::string(63, 'a')})), false},
        {"an approval that is no text", principal(Json::array({7})), false},
        {"a fifth member", principal(Json::array({digest}), std::pair{"note", Json("x")}), false},
        {"another schema",
         principal(Json::array({digest}), std::pair{"schema", Json("SELKA_LEGACY_PRINCIPAL_V2")}), false},
        {"a principal not hexadecimal",
         principal(Json::array({digest}), std::pair{"principal", Json(std::string(64, 'x'))}), false},
        {"not JSON", "{", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(parse_legacy_principal(c.bytes)), c.read ? "ok" : "POSTWELL_LEGACY_OWNER_HELD")
            << c.name;

    const std::string file = principal(Json::array({digest}));
    // The answer has three outcomes: approved, not approved, and an error when the principal
    // belongs to someone else. A missing file means not approved and is no error; comparing with
    // false tells the two apart, since a result holding an error equals neither true nor false.
    EXPECT_EQ(check_legacy_principal(std::nullopt, kBinding, std::nullopt, digest), false);
    EXPECT_EQ(check_legacy_principal(file, kBinding, std::string(64, 'b'), digest), true);
    EXPECT_EQ(check_legacy_principal(file, kBinding, std::nullopt, std::string(64, 'd')), false);
    // Leaving out the digest asks only whether the principal fits the binding, and leaving out the
    // store owner skips that comparison, as in the line above.
    EXPECT_EQ(check_legacy_principal(file, kBinding, std::nullopt, std::nullopt), true);
    // The listed digest is approved in this call and in the next, so the refusals come from the
    // binding and from the store owner alone.
    EXPECT_EQ(outcome(check_legacy_principal(file, "another binding", std::nullopt, digest)),
              "POSTWELL_LEGACY_OWNER_HELD");
    EXPECT_EQ(outcome(check_legacy_principal(file, kBinding, std::string(64, 'c'), digest)),
              "POSTWELL_LEGACY_OWNER_HELD");
}

TEST(PostwellLegacyPrincipal, DigestsAreTaggedWithOneNulByte) {
    // The lengths are given because the text contains a NUL at which a plain literal would end.
    // The tag has 25 bytes, the NUL adds one and x another, which makes 27; below it is 23 + 1 +
    // 13 = 37. The separator keeps the tag from running into the text that follows.
    EXPECT_EQ(legacy_principal_digest("x"), wire_sha256_hex(std::string("SELKA_LEGACY_PRINCIPAL_V1\0x", 27)));
    EXPECT_EQ(postwell_principal_digest("LOCAL_GMAIL|c"),
              wire_sha256_hex(std::string("ORMIN.SELKA/postwell/v1\0LOCAL_GMAIL|c", 37)));
}

TEST(PostwellLegacyPrincipal, TheFirstUpdateOnAnEmptyFolderApprovesItsOwnStoreFirst) {
    DraftWorld world;
    // The update is given a folder path, so the folder is made beforehand. It then holds the lock
    // file and no store, which is why nullopt is the right expected version.
    const std::string folder = world.made_folder();
    const Json value = drafts_value(drafts(2));
    ASSERT_EQ(outcome(update_postwell_drafts_with_legacy_principal(folder, world.owner(), value, std::nullopt,
                                                                   kBinding, world.check())),
              "ok");
    const std::string store = test::read_file(world.store_file());
    EXPECT_EQ(store, store_text(value, world.owner()));
    // With nothing to replace, the list has a single entry, the digest of the new store. The file
    // is compared as a whole, so the order of the members and the absence of spaces are part of
    // what is fixed here.
    EXPECT_EQ(test::read_file(world.legacy_file()),
              "{\"approved_sha256\":[\"" + postwell_store_digest(store) + "\"],\"principal\":\"" +
                  legacy_principal_digest(kBinding) +
                  "\",\"schema\":\"SELKA_LEGACY_PRINCIPAL_V1\",\"store_owner\":\"" + world.owner() + "\"}");
    EXPECT_EQ(mode_of(world.legacy_file()), 0600u);

    // The next update approves exactly the content it replaces and the one it writes.
    const Json next = drafts_value(drafts(3), 'b');
    ASSERT_EQ(outcome(update_postwell_drafts_with_legacy_principal(
                  folder, world.owner(), next, postwell_store_digest(store), kBinding, world.check())),
              "ok");
    const Json approved = (*read_json(test::read_file(world.legacy_file())))["approved_sha256"];
    // The replaced content comes first and the new one second. The principal is written before the
    // store, so a process stopped between the two leaves the old store in place and still
    // approved; listing the new digest alone would leave drafts that ask for an import.
    EXPECT_EQ(approved, Json::array({postwell_store_digest(store),
                                     postwell_store_digest(test::read_file(world.store_file()))}));
}

TEST(PostwellLegacyPrincipal, RefusedBindingsWriteNothing) {
    struct Case {
        const char* name;
        std::string binding;
        const char* expected;
    };
    // The limit is 512 bytes, with 513 refused. The last row is U+0085, whose bytes c2 85 are both
    // above the ASCII range, so the refusal of control characters has to work on decoded text and
    // not on single bytes.
    const std::vector<Case> cases = {
        {"513 bytes", std::string(513, 'b'), "POSTWELL_LEGACY_OWNER_HELD"},
        {"512 bytes", std::string(512, 'b'), "ok"},
        {"empty", "", "POSTWELL_LEGACY_OWNER_HELD"},
        {"a tab", "ORMIN.SELKA/LOCAL_GMAIL/outgoing-owner/v1|sprig|\tdev", "POSTWELL_LEGACY_OWNER_HELD"},
        {"a C1 control", "owner\xc2\x85", "POSTWELL_LEGACY_OWNER_HELD"},
    };
    for (const Case& c : cases) {
        // A new world for each row keeps the files of the accepted binding away from the others.
        // The source of the world keeps its usual binding; what varies is the one passed to the
        // update.
        DraftWorld world;
        const std::string folder = world.made_folder();
        EXPECT_EQ(outcome(update_postwell_drafts_with_legacy_principal(
                      folder, world.owner(), drafts_value({}), std::nullopt, c.binding, world.check())),
                  c.expected)
            << c.name;
        if (std::string_view(c.expected) != "ok") {
            // The empty lock file was already there from making the folder, so its presence alone
            // means that the refused update left neither a store nor a principal.
            EXPECT_EQ(folder_contents(world.folder()),
                      (std::map<std::string, std::string>{{".postwell.lock", ""}}))
                << c.name;
        }
    }
}

TEST(PostwellLegacyPrincipal, UnapprovedDraftsMustBeImportedBeforeTheyAreReplaced) {
    DraftWorld world;
    const std::string folder = world.folder().string();
    // A store the owner-bound update wrote: no principal approves it.
    world.plant_store(store_text(drafts_value(drafts(2)), world.owner()));
    // The digest of the planted store serves as the expected version of the updates and as the
    // content that the import has to name.
    const std::string held = postwell_store_digest(test::read_file(world.store_file()));
    auto update = [&](const Json& value, const std::string& expected) {
        return outcome(update_postwell_drafts_with_legacy_principal(folder, world.owner(), value, expected,
                                                                    kBinding, world.check()));
    };
    // The version matches, so the refusal rests on the drafts alone: the store has two and no
    // principal lists it. Loading through the source is refused for the same reason.
    EXPECT_EQ(update(drafts_value(drafts(1)), held), "POSTWELL_LEGACY_IMPORT_REQUIRED");
    EXPECT_EQ(outcome(load_native_drafts(world.source)), "POSTWELL_LEGACY_IMPORT_REQUIRED");
    // This load returns the unapproved store with approved set to false instead of an error, so a
    // caller can learn which digest an import would have to name. It also writes no principal.
    auto legacy = load_postwell_drafts_with_legacy_principal(folder, kBinding, world.check());
    ASSERT_TRUE(legacy) << legacy.error();
    EXPECT_FALSE(legacy->approved);
    EXPECT_EQ(legacy->digest, held);
    EXPECT_FALSE(fs::exists(world.legacy_file()));

    // The import approves exactly the named content; a second one writes nothing.
    LegacyImport import;
    import.expected_digest = std::string(64, 'c');
    import.allow_drafts = true;
    // The refusals that follow put one field wrong at a time. Here drafts are already allowed, so
    // the digest that does not match the store is the cause.
    EXPECT_EQ(outcome(import_legacy_postwell_drafts(folder, kBinding, import, world.check())),
              "POSTWELL_STORAGE_CHANGED");
    import.expected_digest = held;
    import.allow_drafts = false;
    EXPECT_EQ(outcome(import_legacy_postwell_drafts(folder, kBinding, import, world.check())),
              "POSTWELL_LEGACY_IMPORT_REQUIRED")
        << "drafts are imported only when the caller allows it";
    import.allow_drafts = true;
    import.expected_owner = std::string(64, 'd');
    // The digest is right and drafts are allowed, so what is left is the named owner, which is not
    // the one in the store.
    EXPECT_EQ(outcome(import_legacy_postwell_drafts(folder, kBinding, import, world.check())),
              "POSTWELL_LEGACY_OWNER_HELD");
    import.expected_owner.reset();
    // Without a named owner the import takes it from the store itself, as the store_owner in the
    // file below shows.
    ASSERT_EQ(outcome(import_legacy_postwell_drafts(folder, kBinding, import, world.check())), "ok");
    const auto imported = folder_contents(world.folder());
    EXPECT_EQ(test::read_file(world.legacy_file()),
              "{\"approved_sha256\":[\"" + held + "\"],\"principal\":\"" + legacy_principal_digest(kBinding) +
                  "\",\"schema\":\"SELKA_LEGACY_PRINCIPAL_V1\",\"store_owner\":\"" + world.owner() + "\"}");
    // Equal bytes could not tell a skipped write from a repeated one. A commit writes a temporary
    // file and renames it into place, which would give the name another inode, so the inode
    // numbers are compared as well.
    struct stat first {};
    ASSERT_EQ(::stat(world.legacy_file().c_str(), &first), 0);
    ASSERT_EQ(outcome(import_legacy_postwell_drafts(folder, kBinding, import, world.check())), "ok");
    struct stat second {};
    ASSERT_EQ(::stat(world.legacy_file().c_str(), &second), 0);
    EXPECT_EQ(folder_contents(world.folder()), imported);
    EXPECT_EQ(first.st_ino, second.st_ino) << "the second import wrote nothing";

    // Now the drafts load, and the next update approves the imported content and its successor.
    auto loaded = load_native_drafts(world.source);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->digest, held);
    ASSERT_EQ(update(drafts_value(drafts(1)), held), "ok");
    EXPECT_EQ((*read_json(test::read_file(world.legacy_file())))["approved_sha256"],
              Json::array({held, postwell_store_digest(test::read_file(world.store_file()))}));
}

TEST(PostwellLegacyPrincipal, AnUnapprovedStoreWithoutDraftsIsReplacedAndBothApproved) {
    DraftWorld world;
    const std::string folder = world.folder().string();
    world.plant_store(store_text(drafts_value({}), world.owner()));
    const std::string old = postwell_store_digest(test::read_file(world.store_file()));
    // A store without drafts has nothing that could be lost, so no import is asked for. Its digest
    // is listed all the same, beside that of the successor, which keeps the old file acceptable
    // until the new one has replaced it.
    ASSERT_EQ(outcome(update_postwell_drafts_with_legacy_principal(
                  folder, world.owner(), drafts_value(drafts(1)), old, kBinding, world.check())),
              "ok");
    EXPECT_EQ((*read_json(test::read_file(world.legacy_file())))["approved_sha256"],
              Json::array({old, postwell_store_digest(test::read_file(world.store_file()))}));
}

TEST(PostwellLegacyPrincipal, AnImportWithoutStoreOrOwnerKnowsNoOwner) {
    DraftWorld world;
    const std::string folder = world.made_folder();
    // The owner can come from the store or from the caller. With neither, there is nothing to
    // write as store_owner, and the import refuses.
    EXPECT_EQ(outcome(import_legacy_postwell_drafts(folder, kBinding, LegacyImport{}, world.check())),
              "POSTWELL_LEGACY_OWNER_HELD");
    // With an owner but nothing to approve, nothing can be listed.
    LegacyImport owner_only;
    // Now the owner is known, but there is neither a store nor a digest. The list of approvals
    // would be empty, a form that the parser refuses too, so no file is written.
    owner_only.expected_owner = world.owner();
    EXPECT_EQ(outcome(import_legacy_postwell_drafts(folder, kBinding, owner_only, world.check())),
              "POSTWELL_STORAGE_CUSTODY");
    EXPECT_FALSE(fs::exists(world.legacy_file()));
}

// ---- the drafts the mail read reaches ----------------------------------------------------

TEST(PostwellNativeDrafts, TheFirstLoadMakesTheFolderAndFindsNoStore) {
    DraftWorld world;
    auto loaded = load_native_drafts(world.source);
    ASSERT_TRUE(loaded) << loaded.error();
    // An absent store is a success with neither value nor digest. The empty digest can be handed
    // straight to a save, where it means that no store file may exist.
    EXPECT_FALSE(loaded->value);
    EXPECT_FALSE(loaded->digest);
    EXPECT_EQ(mode_of(world.folder()), 0700u);
    EXPECT_EQ(folder_contents(world.folder()), (std::map<std::string, std::string>{{".postwell.lock", ""}}));
    EXPECT_EQ(mode_of(world.folder() / ".postwell.lock"), 0600u);
}

TEST(PostwellNativeDrafts, SavesChooseTheirPathByTheOwnerBinding) {
    // Both kinds of source go through the same calls and must read back the same two drafts; the
    // file of the legacy principal is the visible difference between the two paths.
    for (const bool bound : {false, true}) {
        DraftWorld world(bound ? std::optional<std::string>(kBinding) : std::nullopt);
        ASSERT_EQ(outcome(world.save(drafts_value(drafts(2)))), "ok") << bound;
        EXPECT_EQ(fs::exists(world.legacy_file()), bound) << "the legacy principal only with a binding";
        auto loaded = load_native_drafts(world.source);
        ASSERT_TRUE(loaded) << loaded.error();
        ASSERT_TRUE(loaded->value);
        EXPECT_EQ(loaded->value->get()["drafts"].size(), 2u);
        EXPECT_EQ(loaded->digest, postwell_store_digest(test::read_file(world.store_file())));
    }
}

TEST(PostwellNativeDrafts, LoadsRefuseWhatTheStoreMayNotHold) {
    struct Case {
        const char* name;
        bool bound;
        std::function<void(DraftWorld&)> plant;
        const char* expected;
    };
    // The row without drafts and without a principal loads, while one draft in the same position
    // asks for an import. The store of the old registration also has a draft and no principal, yet
    // the binding code is the answer, so the owner is looked at before the approval. The same goes
    // for the draft in another form, which is held and not offered for import.
    const std::vector<Case> cases = {
        {"a fifth member", false,
         [](DraftWorld& w) {
             Json value = drafts_value(drafts(1));
             value["note"] = "x";
             w.plant_store(store_text(value, w.owner()));
         },
         "POSTWELL_STORED_DRAFT_HELD"},
        {"drafts no principal approves", true,
         [](DraftWorld& w) { w.plant_store(store_text(drafts_value(drafts(1)), w.owner())); },
         "POSTWELL_LEGACY_IMPORT_REQUIRED"},
        {"no drafts and no principal", true,
         [](DraftWorld& w) { w.plant_store(store_text(drafts_value({}), w.owner())); }, "ok"},
        {"another client registration's store", true,
         [](DraftWorld& w) {
             w.plant_store(store_text(drafts_value(drafts(1)), postwell_principal_digest("LOCAL_GMAIL|old")));
         },
         "POSTWELL_STORAGE_BINDING"},
        {"a principal of another binding", true,
         [](DraftWorld& w) {
             // The second world uses the same client id and another binding. Its store therefore
             // belongs to the owner expected here and the principal beside it approves the
             // content, so the binding is the one thing that does not fit.
             DraftWorld other(std::string("another binding"));
             ASSERT_EQ(outcome(other.save(drafts_value(drafts(1)))), "ok");
             w.plant_store(test::read_file(other.store_file()));
             write_private(w.legacy_file(), test::read_file(other.legacy_file()));
         },
         "POSTWELL_LEGACY_OWNER_HELD"},
        {"a draft in another form", true,
         [](DraftWorld& w) {
             // The draft is otherwise complete; a single flag with another value is enough for the
             // strict check to hold the store.
             Json draft = reply_draft(1);
             draft["delivery_available"] = true;
             w.plant_store(store_text(drafts_value({draft}), w.owner()));
         },
         "POSTWELL_STORED_DRAFT_HELD"},
    };
    for (const Case& c : cases) {
        DraftWorld world(c.bound ? std::optional<std::string>(kBinding) : std::nullopt);
        c.plant(world);
        EXPECT_EQ(outcome(load_native_drafts(world.source)), c.expected) << c.name;
    }
}

TEST(PostwellNativeDrafts, AMissingOrUnsafeMailFolderIsRefused) {
    DraftWorld missing;
    // The folder is still empty at this point, because no load has run in it, and fs::remove
    // deletes a directory only when it is empty.
    fs::remove(missing.mail_dir);
    EXPECT_EQ(outcome(load_native_drafts(missing.source)), "POSTWELL_STORAGE_CUSTODY");
    EXPECT_FALSE(fs::exists(missing.mail_dir)) << "the mail folder is not made here";

    DraftWorld open;
    // Makes the drafts folder before any load can, with mode 0750 instead of 0700. A folder open
    // to the group is refused, and with a code of its own, different from that of a missing mail
    // folder.
    fs::create_directory(open.folder());
    fs::permissions(open.folder(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(outcome(load_native_drafts(open.source)), std::string(kGmailStorageNeedsReview));
}

// ---- the source check, call by call ------------------------------------------------------

// The folder's files without a commit's temporary file.
std::map<std::string, std::string> store_files(const fs::path& folder) {
    auto found = folder_contents(folder);
    // A commit under way has a temporary file that is not a change to the drafts. Leaving it out
    // lets a test look at the folder in the middle of a save and see only what a rename has put in
    // place.
    std::erase_if(found, [](const auto& entry) { return entry.first.starts_with(".tmp-"); });
    return found;
}

// Runs `operation` in a fresh world once per call of the source check, failing that call:
// its text comes back, and both files are as they were unless the call came after a
// rename (then each holds its old or its new bytes).
void fail_each_source_call(const char* name, std::optional<std::string> binding,
                           const std::function<tl::expected<void, std::string>(DraftWorld&)>& operation) {
    // Each world starts from the same store of one draft, and since the contents do not depend on
    // the temporary path, files of different worlds can be compared byte by byte.
    auto prepared = [&binding] {
        auto world = std::make_unique<DraftWorld>(binding);
        EXPECT_EQ(outcome(world->save(drafts_value(drafts(1)))), "ok");
        // The save above has used the source check as well. Without this reset its calls would be
        // counted, and fail_at would no longer point at a call of the operation.
        world->source.calls = 0;
        return world;
    };
    int total = 0;
    std::map<std::string, std::string> after;
    {
        // A first run without any failure finds out how many checks the operation makes and what
        // the folder looks like afterwards. Both steer the loop below, so a new check added to the
        // code is covered without a change here.
        auto world = prepared();
        ASSERT_EQ(outcome(operation(*world)), "ok") << name;
        total = world->source.calls;
        after = folder_contents(world->folder());
    }
    ASSERT_GT(total, 2) << name;
    int after_rename = 0;
    for (int k = 1; k <= total; ++k) {
        auto world = prepared();
        const auto before = folder_contents(world->folder());
        bool changed_by_then = false;
        world->source.fail_at = k;
        world->source.on_check = [&](int call) {
            // Notes, at the very call that is to fail, whether a rename has already changed a
            // file. That decides which of the two rules applies: nothing changed at all, or each
            // file old or new.
            if (call == k) changed_by_then = store_files(world->folder()) != before;
        };
        const std::string label =
            std::string(name) + ", call " + std::to_string(k) + " of " + std::to_string(total);
        // The text of the source must come back as it is, not translated into one of the storage
        // codes.
        EXPECT_EQ(outcome(operation(*world)), world->source.failure) << label;
        EXPECT_EQ(world->source.calls, k) << label << ": nothing runs after the failed check";
        // The two maps differ only by temporary files, so equality means that the failed operation
        // has cleaned up after itself.
        EXPECT_EQ(store_files(world->folder()), folder_contents(world->folder()))
            << label << ": a temporary file is left";
        const auto now = folder_contents(world->folder());
        if (!changed_by_then) {
            EXPECT_EQ(now, before) << label;
            continue;
        }
        ++after_rename;
        // After a rename the principal may be new while the store is still old, so the files are
        // judged one by one. A file with an unknown name fails too, because at throws for it.
        for (const auto& [file, bytes] : now)
            EXPECT_TRUE(bytes == before.at(file) || bytes == after.at(file)) << label << ": " << file;
    }
    // For an operation that changes the folder, at least one check must come after a rename, or
    // the rule above would pass without having been tried. Loads leave the folder as it was and
    // are exempt.
    if (after != folder_contents(prepared()->folder())) {
        EXPECT_GT(after_rename, 0) << name;
    }
}

TEST(PostwellNativeDrafts, TheSourceCheckFailingAtEachCallComesBackAndWritesNothingBeforeARename) {
    const Json next = drafts_value(drafts(3), 'b');
    auto save = [&next](DraftWorld& world) {
        // Reads the version straight from the file instead of loading it, so that the counted
        // calls are those of the save alone.
        const std::string current = postwell_store_digest(test::read_file(world.store_file()));
        return save_native_drafts(world.source, next, current);
    };
    auto load = [](DraftWorld& world) -> tl::expected<void, std::string> {
        auto loaded = load_native_drafts(world.source);
        if (!loaded) return tl::make_unexpected(loaded.error());
        return {};
    };
    fail_each_source_call("save with a binding", std::string(kBinding), save);
    fail_each_source_call("save without a binding", std::nullopt, save);
    fail_each_source_call("load with a binding", std::string(kBinding), load);
    fail_each_source_call("load without a binding", std::nullopt, load);
    fail_each_source_call("import", std::string(kBinding), [](DraftWorld& world) {
        // The saved store is approved already, and importing it again would write nothing. The
        // extra digest gives the import something to add, so that its checks around a rename are
        // reached too.
        LegacyImport import;
        import.expected_digest = postwell_store_digest(test::read_file(world.store_file()));
        import.extra_digest = std::string(64, 'e');
        return import_legacy_postwell_drafts(world.folder().string(), kBinding, import, world.check());
    });
}

// ---- interference -------------------------------------------------------------------------

TEST(PostwellDraftStore, AnotherProcessHoldingTheLockMakesItBusyAfterHalfASecond) {
    DraftWorld world;
    ASSERT_EQ(outcome(world.save(drafts_value(drafts(1)))), "ok");
    const auto before = folder_contents(world.folder());
    test::LockHeldElsewhere holder(world.folder() / ".postwell.lock");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome(load_native_drafts(world.source)), "POSTWELL_STORAGE_BUSY");
    const auto waited = std::chrono::steady_clock::now() - started;
    // The wait is checked only from below, with 50 ms of slack under the half second, so a slow
    // machine cannot fail it.
    EXPECT_GE(waited, std::chrono::milliseconds(450));
    // No expected version is passed although a store exists. The answer is still busy, which shows
    // that the lock is needed before versions are compared.
    EXPECT_EQ(outcome(save_native_drafts(world.source, drafts_value({}), std::nullopt)),
              "POSTWELL_STORAGE_BUSY");
    EXPECT_EQ(folder_contents(world.folder()), before);
    holder.release();
    // The same call succeeds once the lock is free, so the refusals have left nothing behind that
    // blocks a later load.
    EXPECT_EQ(outcome(load_native_drafts(world.source)), "ok");
}

TEST(PostwellDraftStore, AWriterIgnoringTheLockKeepsItsFileAndTheCommitIsRefused) {
    // The owner-bound update asks the source check first (call 1), then inside the
    // commit's guard before the target is recorded (2) and right before the rename (3),
    // then after the rename (4). A writer that ignores the lock replaces a file at each.
    struct Case {
        int call;
        bool legacy_file; // the writer replaces the legacy principal, else the store
    };
    // The store is replaced before it is recorded, just before the rename and just after it; the
    // principal at the first two of these. A replacement after the rename is still reported, so
    // success means that the file in place is the one this update wrote.
    for (const Case& c : {Case{2, false}, Case{3, false}, Case{4, false}, Case{2, true}, Case{3, true}}) {
        const std::string label =
            "call " + std::to_string(c.call) + (c.legacy_file ? ", legacy file" : ", store");
        DraftWorld world;
        ASSERT_EQ(outcome(world.save(drafts_value(drafts(1)))), "ok");
        const std::string folder = world.folder().string();
        const std::string current = test::read_file(world.store_file());
        // Rewriting the approved content keeps the principal's approval.
        const Json same = drafts_value(drafts(1));
        const fs::path target = c.legacy_file ? world.legacy_file() : world.store_file();
        // Both replacements are valid in themselves: the principal gains one blank and keeps its
        // meaning, and the store is an empty one of the same owner. The update must therefore
        // notice that the file is another one, not merely that it is bad.
        const std::string foreign =
            c.legacy_file ? test::read_file(target) + " " : store_text(drafts_value({}), world.owner());
        int calls = 0;
        const PostwellSourceCheck check = [&]() -> tl::expected<void, std::string> {
            // The check reports success whatever it does, so the changed code has to come from the
            // commit's own comparison. The counter starts anew with each case, which keeps the
            // call numbers valid.
            if (++calls == c.call) write_private(target, foreign);
            return {};
        };
        EXPECT_EQ(outcome(update_postwell_drafts(folder, world.owner(), same, postwell_store_digest(current),
                                                 check)),
                  "POSTWELL_STORAGE_CHANGED")
            << label;
        EXPECT_EQ(test::read_file(target), foreign) << label << ": the other writer's file is kept";
        // The refused commit has to remove its own temporary file even though it leaves the
        // foreign file alone.
        for (const auto& [name, bytes] : folder_contents(world.folder()))
            EXPECT_FALSE(name.starts_with(".tmp-")) << label << ": " << name;
    }
}

// ---- on the folders the setup step prepares ---------------------------------------------

TEST(PostwellNativeDrafts, OnTheSetupStepsFoldersDraftsSavedAndDiscardedReadBackInANewProcess) {
    test::IsolatedUser user;
    user.env().unset("SELKA_LOCAL_RECORDS_STORE");
    shell::StateRegistry registry;
    const fs::path app_data = user.config_home() / "org.ormin.selka.sprig";
    auto prepared = prepare_managed_state(registry, app_data);
    ASSERT_TRUE(prepared) << prepared.error();
    const auto& gmail = registry.get<GmailContext>();
    // The service is one of several alternatives, and the next line would throw if the setup had
    // ended in another; the assertion stops the test first.
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<GmailService>>(gmail.service));
    const auto& service = *std::get<std::shared_ptr<GmailService>>(gmail.service);
    // The folder and the binding come from the prepared service and not from the constants above,
    // so the setup step and the drafts code have to agree on both.
    FakeReadSource source(service.gmail_folder, kClientId, service.owner_binding);

    // Each change loads, edits the list and saves over the version just loaded, as a separate use
    // of the program would. The assertions inside end only this function, so a failed change does
    // not stop the ones after it.
    auto change = [&source](const std::function<void(std::vector<Json>&)>& edit) {
        auto loaded = load_native_drafts(source);
        ASSERT_TRUE(loaded) << loaded.error();
        std::vector<Json> list;
        if (loaded->value)
            for (const Json& draft : loaded->value->get()["drafts"])
                list.push_back(draft);
        edit(list);
        ASSERT_EQ(outcome(save_native_drafts(source, drafts_value(list), loaded->digest)), "ok");
    };
    for (std::size_t i = 0; i < 3; ++i)
        change([i](std::vector<Json>& list) { list.push_back(reply_draft(i, 100 * (i + 1))); });
    // Removes the draft in the middle of 0, 1 and 2, so the probe must report 0 and 2 in that
    // order; losing the first or the last one, or a changed order, would show.
    change([](std::vector<Json>& list) { list.erase(list.begin() + 1); });

    const std::string read_back = [&] {
        // The single quotes keep the shell from splitting the arguments and from taking a vertical
        // bar, such as the one in kBinding, as a pipe.
        const std::string command = std::string(SELKA_POSTWELL_DRAFT_PROBE) + " '" + service.gmail_folder +
                                    "' '" + kClientId + "' '" + service.owner_binding.value_or("") + "' load";
        std::FILE* probe = ::popen(command.c_str(), "r");
        std::string out;
        char buffer[4096];
        // Reads until the probe closes its output, in as many pieces as it takes. If the probe
        // could not be started the loop does not run, and the -1 below makes the test fail.
        for (std::size_t got; probe && (got = std::fread(buffer, 1, sizeof buffer, probe)) > 0;)
            out.append(buffer, got);
        EXPECT_EQ(probe ? ::pclose(probe) : -1, 0) << out;
        return out;
    }();
    const fs::path folder = source.folder();
    const std::string store = test::read_file(folder / std::string(kPostwellStoreFileName));
    // The probe prints the digest it loaded, so this also ties what the new process read to the
    // bytes in the file, not just to the ids of the drafts.
    EXPECT_EQ(read_back, "loaded " + postwell_store_digest(store) + " " +
                             reply_draft(0)["id"].get<std::string>() + "," +
                             reply_draft(2)["id"].get<std::string>() + "\n");

    EXPECT_EQ(mode_of(folder), 0700u);
    std::set<std::string> names;
    for (const auto& [name, bytes] : folder_contents(folder)) {
        names.insert(name);
        EXPECT_EQ(mode_of(folder / name), 0600u) << name;
        if (name != ".postwell.lock") {
            EXPECT_EQ(bytes, write_sorted_compact(*read_json(bytes))) << name;
        }
    }
    // The set is exact: the principal must be there, which means the prepared service came with a
    // binding, and no temporary file may be left from the four saves.
    EXPECT_EQ(names,
              (std::set<std::string>{".legacy-principal-v1", ".postwell.lock", "postwell-drafts-v1.json"}));
}

} // namespace
} // namespace selka
