/*
 * Exercises sealing and unsealing of private payloads, the key file they depend on, the private
 * files built on them and the mail credential envelope. Apart from the cache test, a test begins
 * with an IsolatedUser, whose environment decides where the key is looked for; it then seals,
 * disturbs something, and checks the error's text, kind or category and often what is left on
 * disk. The first successful seal at a place makes the key there and the process keeps it in
 * memory, so a key file must be prepared before that seal, and another key is had by pointing
 * XDG_DATA_HOME elsewhere. Refusals are mostly run from tables of cases, with the outcome()
 * helpers turning results into comparable text.
 */
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "custody_fixtures.hpp"
#include "manor_client/sealed_store.hpp"
#include "platform/data_protection.hpp"
#include "probe_process.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::FileSnapshot;
using test::IsolatedUser;

// Starts the text of an unseal failure found after the header was accepted. It ends in ": ", which
// the tables below use as the mark for comparing a prefix instead of the whole text.
constexpr std::string_view kUnprotectPrefix = "CryptUnprotectData: ";
constexpr std::string_view kNotFound = "No such file or directory (os error 2)";
constexpr std::string_view kCredentialRefused = "Gmail credential role or binding refused";
// The length is given because the header ends in a NUL that belongs to it: 25 visible characters
// and the NUL make 26. Built from the literal alone, the view would stop at the NUL and hold 25.
constexpr std::string_view kCredentialHeader{"SELKA_GMAIL_CREDENTIAL_V1\0", 26};

using test::span_of;

// Builds the string from pointer and size, so NUL bytes inside a payload are kept. The result is
// an ordinary string that is not wiped, which is fine only for test payloads.
std::string text_of(const SecureBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

fs::path key_file_under(const fs::path& local_data) {
    return local_data / "ormin-selka" / "data-protection" / "key";
}

// Throws instead of using ASSERT, which needs a function returning void; the exception fails the
// running test. With no key file at the user's place yet, this call also makes one, and several
// tests call it for that effect.
std::vector<std::uint8_t> must_seal(std::span<const std::uint8_t> payload) {
    auto sealed = dpapi_seal(payload);
    if (!sealed) throw std::runtime_error("dpapi_seal: " + sealed.error().text());
    return std::move(*sealed);
}

// Takes literals by their text length, without the terminating NUL: "first" seals five bytes.
std::vector<std::uint8_t> must_seal(std::string_view payload) {
    return must_seal(span_of(payload));
}

// "ok" or the error's text, for comparing outcomes in tables; a write fails LOCAL or not at all.
std::string outcome(const CustodyResult<SecureBytes>& result) {
    return result ? "ok" : result.error().text();
}

// The kind is tested before the text, so an error of another kind can never equal an expected
// text, even when the wording matches.
std::string outcome(const tl::expected<void, ManorError>& result) {
    if (result) return "ok";
    if (result.error().kind() != ManorError::Kind::Local) return "not LOCAL: " + result.error().display();
    return result.error().text();
}

// Every path below `root`, relative to it.
std::set<std::string> tree_of(const fs::path& root) {
    // Lists folders as well as files, so a folder made by mistake shows up in a comparison too.
    // Links to folders are listed but not entered, which is the iterator's default.
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        paths.insert(fs::relative(entry.path(), root).string());
    return paths;
}

// A payload whose bytes depend on their place, so a shifted or cut copy never matches.
std::vector<std::uint8_t> patterned(std::size_t size) {
    // The i / 251 term breaks the period of 256 that i * 131 has on its own. Byte 0 is 0, byte 1
    // is 131, byte 2 is 262 & 0xff = 6, and byte 256 is 0 + 1 = 1, not 0 again.
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xff);
    return bytes;
}

// ---- the sealing key ------------------------------------------------------------------

TEST(SealingKey, LivesInOneOwnerOnlyFileUnderTheLocalDataFolderWithoutAKeyring) {
    struct Case {
        const char* name;
        std::optional<std::string> xdg_data_home; // nullopt: unset; "<data>": the user's data folder
        bool expect_under_data_home;
    };
    // A relative XDG_DATA_HOME is to be treated as if it were unset, so its case expects the same
    // place as the unset one.
    const Case cases[] = {
        {"XDG_DATA_HOME absolute", "<data>", true},
        {"XDG_DATA_HOME unset", std::nullopt, false},
        {"XDG_DATA_HOME relative", "relative/data", false},
    };
    for (const auto& c : cases) {
        // A new user for each case, so no key file or environment change from the case before can
        // decide the result.
        IsolatedUser user;
        // "<data>" matches neither branch and leaves the variable as IsolatedUser set it. The
        // placeholder is needed because the table is built before the user and its folders exist.
        if (!c.xdg_data_home)
            user.env().unset("XDG_DATA_HOME");
        else if (*c.xdg_data_home != "<data>")
            user.env().set("XDG_DATA_HOME", *c.xdg_data_home);
        const fs::path expected =
            key_file_under(c.expect_under_data_home ? user.data_home() : user.home() / ".local" / "share");
        // The place the case must not use, chosen as the mirror of the expected one, so a key
        // written to both places fails the test.
        const fs::path elsewhere =
            key_file_under(c.expect_under_data_home ? user.home() / ".local" / "share" : user.data_home());

        auto first = must_seal("first");
        ASSERT_TRUE(fs::exists(expected)) << c.name;
        EXPECT_FALSE(fs::exists(elsewhere)) << c.name;
        EXPECT_EQ(test::permissions_of(expected), 0600u) << c.name;
        EXPECT_EQ(test::permissions_of(expected.parent_path()), 0700u) << c.name;
        // Read before the second seal, so the comparison below would notice a key file written
        // anew.
        const std::string key = test::read_file(expected);
        EXPECT_EQ(key.size(), 32u) << c.name;

        // Later seals use the same key, and every blob opens with it.
        auto second = must_seal("second");
        EXPECT_EQ(test::read_file(expected), key) << c.name;
        auto opened_first = dpapi_unseal(first);
        auto opened_second = dpapi_unseal(second);
        // gtest evaluates the streamed message only when the assertion fails, so error() is not
        // called on a result that holds a value.
        ASSERT_TRUE(opened_first.has_value()) << c.name << ": " << opened_first.error().text();
        ASSERT_TRUE(opened_second.has_value()) << c.name << ": " << opened_second.error().text();
        EXPECT_EQ(text_of(*opened_first), "first") << c.name;
        EXPECT_EQ(text_of(*opened_second), "second") << c.name;
    }
}

// Replacing a damaged key would strand every file sealed under the old one, so a key
// file that is not exactly an owner-only 32-byte key stops sealing instead.
TEST(SealingKey, ADamagedKeyFileStopsSealingAndIsLeftAsItIs) {
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
    };
    // 31 and 33 bytes sit on either side of the required 32. The last case has the right length,
    // so only its mode, 0640, can be the cause of the refusal.
    const Case cases[] = {
        {"empty", "", 0600},
        {"31 bytes", std::string(31, 'k'), 0600},
        {"33 bytes", std::string(33, 'k'), 0600},
        {"readable by its group", std::string(32, 'k'), 0640},
    };
    for (const auto& c : cases) {
        IsolatedUser user;
        const fs::path key_file = key_file_under(user.data_home());
        fs::create_directories(key_file.parent_path());
        // create_directories leaves modes that depend on the umask. Both folders are set to 0700
        // so that the key file is the only thing wrong.
        fs::permissions(user.data_home() / "ormin-selka", fs::perms::owner_all);
        fs::permissions(key_file.parent_path(), fs::perms::owner_all);
        test::write_file(key_file, c.content, c.mode);

        // Must be the first seal at this place: once the process has found a key there it keeps
        // it, and the damaged file would no longer be read.
        auto sealed = dpapi_seal(span_of("payload"));
        ASSERT_FALSE(sealed.has_value()) << c.name;
        EXPECT_EQ(sealed.error().kind(), ManorError::Kind::Local) << c.name;
        // Trouble with the key while sealing is reported under this prefix. Unsealing has its own,
        // kUnprotectPrefix.
        EXPECT_TRUE(sealed.error().text().starts_with("CryptProtectData: "))
            << c.name << ": " << sealed.error().text();
        // Content and mode are both compared, so neither a replaced key nor a repaired mode passes
        // as left alone.
        EXPECT_EQ(test::read_file(key_file), c.content) << c.name;
        EXPECT_EQ(test::permissions_of(key_file), c.mode) << c.name;
    }
}

// Several processes sealing for the first time at once must settle on one key, or the
// files of all but one would not open.
TEST(SealingKey, ProcessesSealingTogetherForTheFirstTimeShareOneKey) {
    IsolatedUser user;
    const fs::path dir = user.root() / "store";
    // The folder must exist before the probes start, because a write into a missing folder is
    // refused rather than creating it.
    test::make_dir(dir);
    constexpr int kProcesses = 6;
    std::vector<test::detail::StartedProbe> started;
    // The probes are all started before the first is waited for, which lets their first seals
    // overlap. Running them one after another would only show that a later process finds an
    // existing key.
    for (int i = 0; i < kProcesses; ++i)
        started.push_back(test::detail::start_probe(
            {"seal", (dir / ("file-" + std::to_string(i))).string(), "payload " + std::to_string(i)}));
    for (auto& probe : started) {
        // finish_probe takes over the pipes, closes the probe's standard input, reads both outputs
        // to their end and reaps the process, so the file is complete when it returns.
        test::ProbeRun run = test::detail::finish_probe(std::move(probe));
        // EXPECT rather than ASSERT: leaving the loop at the first failure would leave the
        // remaining probes unreaped.
        EXPECT_TRUE(run.succeeded()) << run.describe();
    }
    for (int i = 0; i < kProcesses; ++i) {
        // This process has not sealed for this user, so it has to take the key from disk. A probe
        // that sealed under a key of its own would leave a file that does not open here.
        auto opened = read_private_store((dir / ("file-" + std::to_string(i))).string());
        ASSERT_TRUE(opened.has_value()) << "file " << i << ": " << opened.error().text();
        EXPECT_EQ(text_of(*opened), "payload " + std::to_string(i));
    }
}

// The key file is read once per process: changing it afterwards changes nothing for this
// process, which keeps sealing and opening under the key it read, and makes no new one.
TEST(SealingKey, IsReadOnceAndKeptWhateverBecomesOfTheKeyFileLater) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& key_file)> change;
    };
    // Each change gets the path as an argument because the key file's place is known only once the
    // case's user exists.
    const Case cases[] = {
        {"damaged", [](const fs::path& key_file) { test::write_file(key_file, std::string(31, 'k')); }},
        {"made readable by its group", [](const fs::path& key_file) { test::set_mode(key_file, 0640); }},
        {"removed", [](const fs::path& key_file) { fs::remove(key_file); }},
        {"its folder removed", [](const fs::path& key_file) { fs::remove_all(key_file.parent_path()); }},
    };
    for (const auto& c : cases) {
        IsolatedUser user;
        const fs::path key_file = key_file_under(user.data_home());
        // Makes the key file and brings the key into memory, so it has to come before the change.
        const auto first = must_seal("first");
        c.change(key_file);
        // Taken after the change and before the next seal, so the comparison at the end shows only
        // what the later calls did to the folder.
        const auto tree_after_change = tree_of(user.data_home());

        auto second = dpapi_seal(span_of("second"));
        ASSERT_TRUE(second.has_value()) << c.name << ": " << second.error().text();
        // Opens a blob from before the change and one from after it, which shows that both were
        // sealed under the same key and that it is still in use.
        for (const auto& [sealed, payload] : {std::pair{first, "first"}, std::pair{*second, "second"}}) {
            auto opened = dpapi_unseal(sealed);
            ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error().text();
            EXPECT_EQ(text_of(*opened), payload) << c.name;
        }
        EXPECT_EQ(tree_of(user.data_home()), tree_after_change) << c.name << ": a key was looked for or made";
    }
}

// Only a found key is kept: a process that looked and found none finds one that appears
// later, at the same place.
TEST(SealingKey, IsLookedForAgainUntilOneIsFound) {
    struct Case {
        const char* name;
        bool folder_there; // the key folder exists, without a key file, when first looked in
    };
    const Case cases[] = {
        {"no key folder", false},
        {"an empty key folder", true},
    };
    for (const auto& c : cases) {
        IsolatedUser user;
        // Sealed at the first place. The key's bytes are then read so that the same key can later
        // be put at the second place; a different key there could not open this blob.
        const auto sealed = must_seal("payload");
        const std::string key = test::read_file(key_file_under(user.data_home()));

        const fs::path other_data = user.root() / "other-data";
        IsolatedUser::make_private_dir(other_data);
        const fs::path other_key_file = key_file_under(other_data);
        // Separates two ways of finding nothing: the key folder is missing, or it is there without
        // a key file. Neither may be remembered as a final answer.
        if (c.folder_there) {
            IsolatedUser::make_private_dir(other_data / "ormin-selka");
            IsolatedUser::make_private_dir(other_key_file.parent_path());
        }
        // The place is worked out from the environment at each call, so from here on the process
        // looks under the other folder, for which it holds no key.
        user.env().set("XDG_DATA_HOME", other_data.string());
        // Unsealing must not make a key when it finds none: a fresh key could not open an existing
        // blob and would occupy the place of the right one.
        auto without_key = dpapi_unseal(sealed);
        ASSERT_FALSE(without_key.has_value()) << c.name;
        EXPECT_EQ(without_key.error().text(), "CryptUnprotectData: no sealing key for this user") << c.name;

        // In the case with an empty key folder both folders exist already and these calls merely
        // repeat.
        IsolatedUser::make_private_dir(other_data / "ormin-selka");
        IsolatedUser::make_private_dir(other_key_file.parent_path());
        test::write_file(other_key_file, key);
        // The same call that failed above must now succeed. It would fail again if the earlier
        // miss had been stored for this place.
        auto with_key = dpapi_unseal(sealed);
        ASSERT_TRUE(with_key.has_value()) << c.name << ": " << with_key.error().text();
        EXPECT_EQ(text_of(*with_key), "payload") << c.name;
    }
}

// Drives the cache directly, without files or environment. Ownership is followed through weak
// pointers: one expires as soon as the last shared owner is gone, which shows whether the cache
// still holds a key.
TEST(SealingKeyCache, KeepsTheFirstKeyOfAPlaceAndReleasesWhatItDoesNotKeep) {
    auto key_of = [](std::uint8_t fill) {
        return std::make_shared<const SecureBytes>(std::vector<std::uint8_t>(32, fill));
    };
    // Declared outside the inner block so that they can still be asked after the cache is
    // destroyed.
    std::weak_ptr<const SecureBytes> kept_key;
    std::weak_ptr<const SecureBytes> refused_key;
    {
        SealingKeyCache cache;
        EXPECT_EQ(cache.find("/a"), nullptr);
        auto first = key_of(1);
        kept_key = first;
        // keep() returns the key that holds for the place, which is the one passed in only when
        // the place had none. Callers must go on with the returned key, not with their own.
        EXPECT_EQ(cache.keep("/a", first), first);
        auto second = key_of(2);
        refused_key = second;
        // Moved in so that the test keeps no reference itself. With a copy passed, the refused key
        // would stay alive and the next check would fail.
        EXPECT_EQ(cache.keep("/a", std::move(second)), first) << "a second key for one place";
        EXPECT_TRUE(refused_key.expired()) << "the key not kept must be released at once";
        EXPECT_EQ(cache.find("/a"), first);
        EXPECT_EQ(cache.find("/b"), nullptr) << "another place";
        EXPECT_EQ(cache.find("/a/"), nullptr) << "places are compared exactly";
        // Drops the test's own reference. The key staying alive after this proves that the cache
        // owns it and does not just point at it.
        first.reset();
        ASSERT_FALSE(kept_key.expired());
        EXPECT_EQ(cache.find("/a")->copy_out(), std::vector<std::uint8_t>(32, 1));
    }
    // SecureBytes wipes its bytes when released; the cache must hold no copy that outlives it.
    EXPECT_TRUE(kept_key.expired());
}

// ---- sealing and unsealing ----------------------------------------------------------

TEST(DpapiSeal, WritesTheHeaderThenAVersionedBlobWithAFreshNonce) {
    // Sealing finds or makes a key file, so the test runs under its own user folders and not those
    // of whoever runs it.
    IsolatedUser user;
    const std::string payload = "payload";
    auto first = must_seal(payload);
    auto second = must_seal(payload);
    // After the header come one version byte, a 12-byte nonce, the ciphertext, as long as the
    // payload, and a 16-byte tag. For the seven bytes of "payload" that is 1 + 12 + 7 + 16 = 36
    // bytes.
    ASSERT_EQ(first.size(), kSealedHeader.size() + 1 + 12 + payload.size() + 16);
    EXPECT_TRUE(std::equal(kSealedHeader.begin(), kSealedHeader.end(), first.begin()));
    EXPECT_EQ(first[kSealedHeader.size()], 1) << "blob version";
    // Key and payload are the same in both calls, so only a fresh nonce can make the results
    // differ.
    EXPECT_NE(first, second) << "two seals of one payload must not repeat a nonce";
}

TEST(DpapiSeal, RoundTripsPayloadsUpToTheBoundAndRefusesOneByteMore) {
    IsolatedUser user;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
        std::string expected_error; // empty: seals and opens to the payload
    };
    std::vector<Case> cases;
    // An empty payload is valid: its blob is still 1 + 12 + 0 + 16 = 29 bytes after the header, so
    // it cannot be mistaken for a bare header, which unsealing refuses.
    cases.push_back({"empty", {}, ""});
    cases.push_back({"one NUL byte", {0}, ""});
    cases.push_back({"every byte value", patterned(256), ""});
    cases.push_back({"exactly 16 MiB", patterned(kSealedPayloadBound), ""});
    cases.push_back(
        {"16 MiB and one byte", patterned(kSealedPayloadBound + 1), "private payload exceeds bound"});
    for (const auto& c : cases) {
        auto sealed = dpapi_seal(c.payload);
        if (!c.expected_error.empty()) {
            ASSERT_FALSE(sealed.has_value()) << c.name;
            EXPECT_EQ(sealed.error().kind(), ManorError::Kind::Local) << c.name;
            // Compared in full: a payload over the bound is reported without the
            // "CryptProtectData: " prefix that key trouble gets.
            EXPECT_EQ(sealed.error().text(), c.expected_error) << c.name;
            continue;
        }
        ASSERT_TRUE(sealed.has_value()) << c.name << ": " << sealed.error().text();
        auto opened = dpapi_unseal(*sealed);
        ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error().text();
        EXPECT_TRUE(std::ranges::equal(opened->view(), c.payload)) << c.name;
    }
}

TEST(DpapiUnseal, RefusesWhatIsNotAnIntactSealOfThisUser) {
    IsolatedUser user;
    const auto sealed = must_seal("the payload");
    const std::size_t blob_at = kSealedHeader.size();
    // Flips the lowest bit of one byte in a copy and leaves the intact seal for the other cases.
    // at() throws on an offset past the end instead of writing there.
    auto changed = [&sealed](std::size_t at) {
        auto copy = sealed;
        copy.at(at) ^= 0x01;
        return copy;
    };
    // Keeps the first count bytes. The count must not exceed the size of the seal, as nothing
    // checks it here.
    auto first = [&sealed](std::size_t count) {
        return std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(count));
    };
    auto header_then = [](std::vector<std::uint8_t> rest) {
        std::vector<std::uint8_t> bytes(kSealedHeader.begin(), kSealedHeader.end());
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        return bytes;
    };
    std::vector<std::uint8_t> no_nul(sealed);
    // Index 14 is where the header's NUL stands. The rest of the blob stays intact, so only the
    // header comparison can refuse it.
    no_nul[14] = 'X';

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string expected; // exact text, or a prefix when it ends with ": "
    };
    // Offsets count from the end of the header: version at 0, nonce at 1 to 12, ciphertext from
    // 13, tag in the last 16 bytes. The cut at 8 therefore keeps the version and seven nonce
    // bytes. A header with nothing after it counts as not sealed, while a single byte more gets as
    // far as the unprotect error. Garbage of exactly the bound's size passes the size check and
    // fails later; one byte more fails on size.
    const Case cases[] = {
        {"empty", {}, "private store is not DPAPI sealed"},
        {"the header alone", first(blob_at), "private store is not DPAPI sealed"},
        {"magic without its NUL", no_nul, "private store is not DPAPI sealed"},
        {"other magic", changed(0), "private store is not DPAPI sealed"},
        {"header and one byte", header_then({1}), std::string(kUnprotectPrefix)},
        {"cut inside the nonce", first(blob_at + 8), std::string(kUnprotectPrefix)},
        {"last byte cut", first(sealed.size() - 1), std::string(kUnprotectPrefix)},
        {"version byte changed", changed(blob_at), std::string(kUnprotectPrefix)},
        {"nonce changed", changed(blob_at + 1), std::string(kUnprotectPrefix)},
        {"ciphertext changed", changed(blob_at + 13), std::string(kUnprotectPrefix)},
        {"tag changed", changed(sealed.size() - 1), std::string(kUnprotectPrefix)},
        {"header and garbage at the file bound",
         header_then(std::vector<std::uint8_t>(kSealedFileBound - kSealedHeader.size(), 0x33)),
         std::string(kUnprotectPrefix)},
        {"one byte over the file bound",
         header_then(std::vector<std::uint8_t>(kSealedFileBound + 1 - kSealedHeader.size(), 0x33)),
         "private store exceeds bound"},
    };
    for (const auto& c : cases) {
        auto opened = dpapi_unseal(c.bytes);
        ASSERT_FALSE(opened.has_value()) << c.name;
        if (c.expected.ends_with(": ")) {
            EXPECT_TRUE(opened.error().text().starts_with(c.expected))
                << c.name << ": " << opened.error().text();
        } else {
            EXPECT_EQ(opened.error().text(), c.expected) << c.name;
        }
        // The category is the same for a wrong header, a failed check of the blob and an oversized
        // input; only the text tells them apart.
        EXPECT_EQ(opened.error().category(), ErrorCategory::invalid_data) << c.name;
    }
}

// A sealed file copied to another account does not open there: with another key file in
// place, or with none at all.
TEST(DpapiUnseal, RefusesABlobSealedUnderAnotherUsersKey) {
    IsolatedUser user;
    const auto ours = must_seal("ours");
    const std::string our_key = test::read_file(key_file_under(user.data_home()));

    const fs::path other_data = user.root() / "other-data";
    IsolatedUser::make_private_dir(other_data);
    // Stands in for the other account: same process and same blob, but a place with no key yet.
    user.env().set("XDG_DATA_HOME", other_data.string());

    // Has to run before anything is sealed at the new place, since that seal makes a key and the
    // case without one would be gone.
    auto without_any_key = dpapi_unseal(ours);
    ASSERT_FALSE(without_any_key.has_value());
    EXPECT_TRUE(without_any_key.error().text().starts_with(kUnprotectPrefix))
        << without_any_key.error().text();
    EXPECT_EQ(without_any_key.error().category(), ErrorCategory::invalid_data);

    const auto theirs = must_seal("theirs");
    // Guards the test itself: with equal keys the refusal that follows would have to come from
    // something else.
    ASSERT_NE(test::read_file(key_file_under(other_data)), our_key);
    auto under_their_key = dpapi_unseal(ours);
    ASSERT_FALSE(under_their_key.has_value());
    EXPECT_TRUE(under_their_key.error().text().starts_with(kUnprotectPrefix))
        << under_their_key.error().text();
    EXPECT_EQ(under_their_key.error().category(), ErrorCategory::invalid_data);
    // Shows that the other key works, so the refusal above is due to the blob's origin and not to
    // a broken setup.
    auto their_own = dpapi_unseal(theirs);
    ASSERT_TRUE(their_own.has_value()) << their_own.error().text();
    EXPECT_EQ(text_of(*their_own), "theirs");

    // Back at the first place the first key applies again. The process has used both keys by now,
    // yet the last check expects "theirs" to be refused: only the key of the current place may be
    // used, not any key held in memory.
    user.env().set("XDG_DATA_HOME", user.data_home().string());
    auto back_home = dpapi_unseal(ours);
    ASSERT_TRUE(back_home.has_value()) << back_home.error().text();
    EXPECT_EQ(text_of(*back_home), "ours");
    EXPECT_FALSE(dpapi_unseal(theirs).has_value());
}

// ---- private files by path ----------------------------------------------------------

TEST(PrivateStoreFile, WritesOwnerOnlySealedFileAndReadsItBack) {
    IsolatedUser user;
    const fs::path dir = user.root() / "store";
    test::make_dir(dir);
    const fs::path file = dir / "record.json";

    ASSERT_EQ(outcome(write_private_store(file.string(), span_of("first"))), "ok");
    EXPECT_EQ(test::permissions_of(file), 0600u);
    // Read as raw bytes, past the store functions, to see what is really on disk.
    const std::string on_disk = test::read_file(file);
    EXPECT_TRUE(on_disk.starts_with(kSealedHeader));
    EXPECT_EQ(on_disk.find("first"), std::string::npos) << "the payload must not be stored in clear";

    // The second write goes to an existing file and must replace it whole. The new payload has
    // another length, so leftovers of the first would spoil the seal.
    ASSERT_EQ(outcome(write_private_store(file.string(), span_of("second, longer"))), "ok");
    auto read = read_private_store(file.string());
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(text_of(*read), "second, longer");
    // The load form gives the same payload as the read form but reports failures as a ManorError,
    // hence display() in the message.
    auto loaded = load_private_store(file.string());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(text_of(*loaded), "second, longer");
    EXPECT_EQ(test::entries_of(dir), std::set<std::string>{"record.json"})
        << "no temporary file may stay behind";
}

TEST(PrivateStoreFile, KeepsAPayloadAtTheBoundAndLeavesTheFileOnARefusedWrite) {
    IsolatedUser user;
    const fs::path dir = user.root() / "store";
    test::make_dir(dir);
    const fs::path file = dir / "big.json";
    const auto at_bound = patterned(kSealedPayloadBound);

    ASSERT_EQ(outcome(write_private_store(file.string(), at_bound)), "ok");
    auto read = read_private_store(file.string());
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_TRUE(std::ranges::equal(read->view(), at_bound));

    // The sealed bytes are kept, not the payload: sealing the same payload again would use a new
    // nonce, so even a rewrite with equal content would be noticed.
    const std::string before = test::read_file(file);
    EXPECT_EQ(outcome(write_private_store(file.string(), patterned(kSealedPayloadBound + 1))),
              "private payload exceeds bound");
    EXPECT_EQ(test::read_file(file), before);
}

TEST(PrivateStoreFile, RefusesFilesBeyondTheReadBoundAndBytesThatAreNotSealed) {
    IsolatedUser user;
    must_seal("makes the key"); // so that a refusal cannot come from a missing key
    const fs::path dir = user.root() / "store";
    test::make_dir(dir);
    struct Case {
        const char* name;
        std::string content;
        std::string expected; // exact text, or a prefix when it ends with ": "
    };
    // The oversized file has no sealed header either, yet the size is what gets reported, so the
    // size is judged before the content. The wording, "exceeds size limit", differs from the
    // "exceeds bound" that dpapi_unseal gives for bytes already in memory.
    const Case cases[] = {
        {"one byte over the file bound", std::string(kSealedFileBound + 1, 'x'),
         "private store exceeds size limit"},
        {"sealed header and garbage at the file bound",
         std::string(kSealedHeader) + std::string(kSealedFileBound - kSealedHeader.size(), 'x'),
         std::string(kUnprotectPrefix)},
        {"plain JSON", "{\"device_id\":\"dev-0\"}", "private store is not DPAPI sealed"},
        {"empty file", "", "private store is not DPAPI sealed"},
        {"the header alone", std::string(kSealedHeader), "private store is not DPAPI sealed"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / "store.json";
        test::write_file(file, c.content);
        auto read = read_private_store(file.string());
        ASSERT_FALSE(read.has_value()) << c.name;
        if (c.expected.ends_with(": ")) {
            EXPECT_TRUE(read.error().text().starts_with(c.expected)) << c.name << ": " << read.error().text();
        } else {
            EXPECT_EQ(read.error().text(), c.expected) << c.name;
        }
        // The load form must pass on the same text and only wrap it as a LOCAL error, whatever the
        // cause.
        auto loaded = load_private_store(file.string());
        ASSERT_FALSE(loaded.has_value()) << c.name;
        EXPECT_EQ(loaded.error().kind(), ManorError::Kind::Local) << c.name;
        EXPECT_EQ(loaded.error().text(), read.error().text()) << c.name;
    }
}

TEST(PrivateStoreFile, EnforcesThePathRulesOnReadAndWrite) {
    IsolatedUser user;
    const fs::path root = user.root() / "store";
    test::make_dir(root);
    test::make_dir(root / "sub");
    test::make_dir(root / "a directory");
    test::make_symlink(root / "sub", root / "linked");
    test::write_file(root / "plain", "not a directory");
    // Written through the real path before the link to it is made. It is a valid sealed file, so a
    // read through the link would succeed if links were followed, and the refusal must come from
    // the link itself.
    ASSERT_EQ(outcome(write_private_store((root / "sub" / "sealed").string(), span_of("x"))), "ok");
    test::make_symlink(root / "sub" / "sealed", root / "sealed-link");
    // The case paths are joined as plain text so that a trailing slash, a "/./" or a NUL reaches
    // the functions exactly as written.
    const std::string r = root.string();

    // Only the read side has a category to compare; for writes, outcome() checks the kind and the
    // text.
    struct Case {
        std::string name;
        std::string path;
        std::string read_expected; // text, "ok" when it reads
        ErrorCategory read_category;
        std::string write_expected; // LOCAL text, "ok" when it writes
    };
    // Some inputs break two rules and fix which is reported: "file" is relative too, but the
    // answer is the missing parent. The NUL path needs its length, 9, or the string would end at
    // "/a". A name of 201 bytes is merely not found when read, since the length rule applies to
    // writes.
    std::vector<Case> cases = {
        {"relative", "store/file", "private path must be absolute", ErrorCategory::invalid_input,
         "private path must be absolute"},
        {"bare name", "file", "private path has no parent", ErrorCategory::invalid_input,
         "private path has no parent"},
        {"trailing slash", r + "/", "private path has no basename", ErrorCategory::invalid_input,
         "private path has no basename"},
        {"NUL in a folder", r + std::string("/a\0b/file", 9), "private path contains interior NUL",
         ErrorCategory::invalid_input, "private path contains interior NUL"},
        {"dot component", r + "/./file", "private path has relative component", ErrorCategory::invalid_input,
         "private path has relative component"},
        {"dot-dot component", r + "/sub/../file", "private path traversal refused",
         ErrorCategory::invalid_input, "private path traversal refused"},
        {"basename dot", r + "/.", "private path basename refused", ErrorCategory::invalid_input,
         "private path basename refused"},
        {"basename dot-dot", r + "/..", "private path basename refused", ErrorCategory::invalid_input,
         "private path basename refused"},
        {"basename ending in a dot", r + "/file.", "private path basename refused",
         ErrorCategory::invalid_input, "private path basename refused"},
        {"basename ending in a space", r + "/file ", "private path basename refused",
         ErrorCategory::invalid_input, "private path basename refused"},
        {"folder link on the way", r + "/linked/fresh", "private path component is a reparse point",
         ErrorCategory::permission_denied, "private path component is a reparse point"},
        {"the file a link", r + "/sealed-link", "private path component is a reparse point",
         ErrorCategory::permission_denied, "private path component is a reparse point"},
        {"ancestor a file", r + "/plain/file", "private path ancestor is not a directory",
         ErrorCategory::not_a_directory, "private path ancestor is not a directory"},
        {"target a directory", r + "/a directory", "private store destination is a directory",
         ErrorCategory::is_a_directory, "private store destination is a directory"},
        {"missing file", r + "/absent", std::string(kNotFound), ErrorCategory::not_found, "ok"},
        {"missing folder", r + "/missing/file", std::string(kNotFound), ErrorCategory::not_found,
         std::string(kNotFound)},
        {"basename over 200 bytes", r + "/" + std::string(201, 'n'), std::string(kNotFound),
         ErrorCategory::not_found, "CUSTODY_PATH"},
    };
    // The nine characters include the NUL, so the view needs its length. A NUL in the last
    // component is a refused basename, unlike one in a folder name, which has its own text.
    for (char reserved : std::string_view("\"*:<>?\\|\0", 9)) {
        cases.push_back({std::string("basename holding ") + (reserved ? std::string(1, reserved) : "NUL"),
                         r + "/a" + std::string(1, reserved) + "b", "private path basename refused",
                         ErrorCategory::invalid_input, "private path basename refused"});
    }

    for (const auto& c : cases) {
        // Read comes before write because the missing-file case needs it: the write creates the
        // file, and a read after it would succeed.
        auto read = read_private_store(c.path);
        EXPECT_EQ(outcome(read), c.read_expected) << c.name;
        if (!read) {
            EXPECT_EQ(read.error().category(), c.read_category) << c.name;
        }
        EXPECT_EQ(outcome(write_private_store(c.path, span_of("new"))), c.write_expected) << c.name;
    }
    // The refused writes put nothing behind the links or into the missing folder.
    EXPECT_EQ(test::entries_of(root / "sub"), std::set<std::string>{"sealed"});
    // A write must not create the folders leading to its file.
    EXPECT_FALSE(fs::exists(root / "missing"));
    // Still "x" and not "new", so the write through sealed-link did not reach the file it points
    // to.
    auto behind_the_link = read_private_store((root / "sub" / "sealed").string());
    ASSERT_TRUE(behind_the_link.has_value()) << behind_the_link.error().text();
    EXPECT_EQ(text_of(*behind_the_link), "x");
}

// ---- private files in a held custody --------------------------------------------------

TEST(PrivateStoreInCustody, WritesAndReadsInTheHeldDirectoryWhatThePathFormReadsToo) {
    IsolatedUser user;
    const fs::path dir = user.root() / "store";
    test::make_dir(dir);
    // Opened once and used for the calls below, which then name only a file inside it.
    const DirCustody custody = test::must_open(dir, false, CustodyMode::Private);

    ASSERT_EQ(outcome(write_private_store(custody, "record.json", span_of("held"))), "ok");
    EXPECT_EQ(test::permissions_of(dir / "record.json"), 0600u);
    EXPECT_TRUE(test::read_file(dir / "record.json").starts_with(kSealedHeader));
    auto read = read_private_store(custody, "record.json");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(text_of(*read), "held");
    // Both forms must share one file format and one key, so that callers may mix them on the same
    // file.
    auto by_path = read_private_store((dir / "record.json").string());
    ASSERT_TRUE(by_path.has_value()) << by_path.error().text();
    EXPECT_EQ(text_of(*by_path), "held");
    auto loaded = load_private_store(custody, "record.json");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(text_of(*loaded), "held");
    EXPECT_EQ(test::entries_of(dir), std::set<std::string>{"record.json"});
}

// The same refusals, with the same texts, as the last step of the path rules.
TEST(PrivateStoreInCustody, EnforcesTheRulesOfTheFileName) {
    IsolatedUser user;
    const fs::path dir = user.root() / "store";
    test::make_dir(dir);
    test::make_dir(dir / "a directory");
    test::write_file(dir / "elsewhere", "x");
    test::make_symlink(dir / "elsewhere", dir / "link");
    const DirCustody custody = test::must_open(dir, false, CustodyMode::Private);

    struct Case {
        std::string name;
        std::string read_expected; // text, "ok" when it reads
        ErrorCategory read_category;
        std::string write_expected; // LOCAL text, "ok" when it writes
    };
    // A held directory covers a single level, so a name with a slash is refused like an empty one
    // or "..". The 201-byte name again fails only on write, and "absent" is not found until the
    // write creates it.
    const Case cases[] = {
        {"link", "private path component is a reparse point", ErrorCategory::permission_denied,
         "private path component is a reparse point"},
        {"a directory", "private store destination is a directory", ErrorCategory::is_a_directory,
         "private store destination is a directory"},
        {"file.", "private path basename refused", ErrorCategory::invalid_input,
         "private path basename refused"},
        {"a/b", "private path basename refused", ErrorCategory::invalid_input,
         "private path basename refused"},
        {"..", "private path basename refused", ErrorCategory::invalid_input,
         "private path basename refused"},
        {"", "private path basename refused", ErrorCategory::invalid_input, "private path basename refused"},
        {std::string(201, 'n'), std::string(kNotFound), ErrorCategory::not_found, "CUSTODY_PATH"},
        {"absent", std::string(kNotFound), ErrorCategory::not_found, "ok"},
    };
    for (const auto& c : cases) {
        // Keeps failure messages short: the 201-byte name is shown as its first 20 characters and
        // "...".
        const std::string shown = c.name.size() > 20 ? c.name.substr(0, 20) + "..." : c.name;
        auto read = read_private_store(custody, c.name);
        EXPECT_EQ(outcome(read), c.read_expected) << shown;
        if (!read) {
            EXPECT_EQ(read.error().category(), c.read_category) << shown;
        }
        EXPECT_EQ(outcome(write_private_store(custody, c.name, span_of("new"))), c.write_expected) << shown;
    }
    // "absent" is the one name added by the writes. The parentheses round the set are needed
    // because the macro would otherwise split its arguments at the commas inside the braces.
    EXPECT_EQ(test::entries_of(dir), (std::set<std::string>{"a directory", "absent", "elsewhere", "link"}));
    EXPECT_EQ(test::read_file(dir / "elsewhere"), "x") << "a write went through the link";
}

TEST(PrivateStoreInCustody, RefusesACustodyOfAnotherModeOrAMovedDirectory) {
    IsolatedUser user;
    const fs::path dir = user.root() / "store";
    test::make_dir(dir);
    const DirCustody held = test::must_open(dir, false, CustodyMode::Private);
    ASSERT_EQ(outcome(write_private_store(held, "record.json", span_of("kept"))), "ok");
    const FileSnapshot before = test::snapshot(dir / "record.json");

    // A second custody of the same directory, so the mode is the only difference. It is refused
    // for reading as well as writing, before the sealed content matters.
    const DirCustody trusted_read = test::must_open(dir, false, CustodyMode::TrustedRead);
    EXPECT_EQ(outcome(read_private_store(trusted_read, "record.json")), "PRIVATE_DIRECTORY_REQUIRED");
    EXPECT_EQ(outcome(write_private_store(trusted_read, "record.json", span_of("new"))),
              "PRIVATE_DIRECTORY_REQUIRED");
    EXPECT_TRUE(test::snapshot(dir / "record.json") == before);

    // The path no longer leads to the held directory: nothing is read or written in either.
    test::rename_path(dir, user.root() / "moved");
    // A new directory takes the old path, so the path still resolves but to another directory. The
    // refusal then shows that the identity of the directory is checked, not just that something
    // exists there.
    test::make_dir(dir);
    // The read names the step that refused, "dir-verify"; the write gives the bare code. The two
    // texts are compared exactly, so they have to change together with the code that makes them.
    EXPECT_EQ(outcome(read_private_store(held, "record.json")), "CUSTODY_REFUSED:dir-verify");
    EXPECT_EQ(outcome(write_private_store(held, "record.json", span_of("new"))), "CUSTODY_REFUSED");
    EXPECT_TRUE(test::snapshot(user.root() / "moved" / "record.json") == before);
    EXPECT_TRUE(test::entries_of(dir).empty());
}

// ---- the mail credential envelope -----------------------------------------------------

std::array<std::uint8_t, 32> binding_of(std::uint8_t seed) {
    // The bytes count up from the seed, modulo 256: binding_of(7) is 7, 8 and so on to 38. As they
    // all differ, a shifted binding does not match.
    std::array<std::uint8_t, 32> binding{};
    for (std::size_t i = 0; i < binding.size(); ++i)
        binding[i] = static_cast<std::uint8_t>(seed + i);
    return binding;
}

// Builds the expected layout by hand, independently of the code under test: 26 header bytes, 32
// binding bytes, a 4-byte length, then the secret, so 62 bytes come before the secret. The length
// is a separate argument so that envelopes with a false length can be made.
std::vector<std::uint8_t> envelope(std::string_view header, std::span<const std::uint8_t, 32> binding,
                                   std::uint32_t length_field, std::span<const std::uint8_t> secret) {
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), binding.begin(), binding.end());
    // Lowest byte first: a length of 16384, which is 0x4000, is stored as 00 40 00 00.
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<std::uint8_t>(length_field >> (8 * i)));
    bytes.insert(bytes.end(), secret.begin(), secret.end());
    return bytes;
}

TEST(GmailCredential, SealsSecretsOfOneTo16384BytesInTheEnvelopeLayout) {
    IsolatedUser user;
    const auto binding = binding_of(7);
    struct Case {
        const char* name;
        std::size_t secret_size;
        std::string expected_error; // empty: seals
    };
    const Case cases[] = {
        {"empty secret", 0, "Gmail credential bound exceeded"},
        {"one byte", 1, ""},
        {"at the bound", kGmailCredentialSecretMax, ""},
        {"one byte over", kGmailCredentialSecretMax + 1, "Gmail credential bound exceeded"},
    };
    for (const auto& c : cases) {
        const auto secret = patterned(c.secret_size);
        auto sealed = seal_gmail_credential(binding, secret);
        if (!c.expected_error.empty()) {
            ASSERT_FALSE(sealed.has_value()) << c.name;
            EXPECT_EQ(sealed.error().kind(), ManorError::Kind::Local) << c.name;
            EXPECT_EQ(sealed.error().text(), c.expected_error) << c.name;
            continue;
        }
        ASSERT_TRUE(sealed.has_value()) << c.name << ": " << sealed.error().text();
        // Opens only the outer seal, so the envelope inside can be compared byte for byte with the
        // one built by hand.
        auto plain = dpapi_unseal(*sealed);
        ASSERT_TRUE(plain.has_value()) << c.name;
        EXPECT_EQ(plain->copy_out(),
                  envelope(kCredentialHeader, binding, static_cast<std::uint32_t>(c.secret_size), secret))
            << c.name;
        EXPECT_EQ(plain->size(), c.secret_size + kGmailCredentialHeaderBytes) << c.name;
        // The full way back: the envelope is checked and removed, and only the secret is returned.
        auto opened = open_gmail_credential(binding, *sealed);
        ASSERT_TRUE(opened.has_value()) << c.name << ": " << opened.error().text();
        EXPECT_EQ(opened->copy_out(), secret) << c.name;
    }
}

TEST(GmailCredential, OpensOnlyUnderTheExactBinding) {
    IsolatedUser user;
    const auto binding = binding_of(40);
    auto sealed = seal_gmail_credential(binding, span_of("refresh-token"));
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
    // First, middle and last byte of the binding, each changed by a single bit, so a comparison
    // that covers only part of the 32 bytes is caught.
    for (std::size_t at : {std::size_t{0}, std::size_t{16}, std::size_t{31}}) {
        auto other = binding;
        other[at] ^= 0x01;
        auto opened = open_gmail_credential(other, *sealed);
        ASSERT_FALSE(opened.has_value()) << "binding byte " << at;
        EXPECT_EQ(opened.error().text(), kCredentialRefused) << "binding byte " << at;
        EXPECT_EQ(opened.error().category(), ErrorCategory::invalid_data) << "binding byte " << at;
    }
}

TEST(GmailCredential, RefusesEnvelopesOfAnotherRoleOrLength) {
    IsolatedUser user;
    const auto binding = binding_of(1);
    const auto secret = patterned(5);
    // One byte over the limit, used with a length field that matches it. The envelope is
    // consistent in itself, so only the bound can refuse it.
    const auto big = patterned(kGmailCredentialSecretMax + 1);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
        std::string expected; // "ok" when the secret opens
    };
    // The wrong headers are also 26 bytes long, so binding and length stay at their places and the
    // header alone is at fault. The length has to fit exactly: for five secret bytes both 6 and 4
    // are refused. An empty secret is refused even though its length field of 0 is true.
    const Case cases[] = {
        {"well formed", envelope(kCredentialHeader, binding, 5, secret), "ok"},
        {"another role", envelope(std::string_view("SELKA_GMAIL_CREDENTIAL_V2\0", 26), binding, 5, secret),
         std::string(kCredentialRefused)},
        {"header without its NUL", envelope("SELKA_GMAIL_CREDENTIAL_V1_", binding, 5, secret),
         std::string(kCredentialRefused)},
        {"length zero", envelope(kCredentialHeader, binding, 0, {}), std::string(kCredentialRefused)},
        {"length over the bound", envelope(kCredentialHeader, binding, kGmailCredentialSecretMax + 1, big),
         std::string(kCredentialRefused)},
        {"length one more than the secret", envelope(kCredentialHeader, binding, 6, secret),
         std::string(kCredentialRefused)},
        {"length one less than the secret", envelope(kCredentialHeader, binding, 4, secret),
         std::string(kCredentialRefused)},
        {"cut inside the length",
         [&] {
             auto cut = envelope(kCredentialHeader, binding, 5, {});
             // With no secret the envelope is 62 bytes; cutting it to 60 leaves two of the four
             // length bytes, so the length must not be read before the size is checked.
             cut.resize(kGmailCredentialHeaderBytes - 2);
             return cut;
         }(),
         std::string(kCredentialRefused)},
        {"empty", {}, std::string(kCredentialRefused)},
    };
    for (const auto& c : cases) {
        // The payload is properly sealed under the user's key, so a refusal comes from the check
        // of the envelope and not from unsealing.
        auto opened = open_gmail_credential(binding, must_seal(c.payload));
        EXPECT_EQ(outcome(opened), c.expected) << c.name;
        if (opened) {
            EXPECT_EQ(opened->copy_out(), secret) << c.name;
        } else {
            EXPECT_EQ(opened.error().category(), ErrorCategory::invalid_data) << c.name;
        }
    }

    auto sealed = seal_gmail_credential(binding, secret);
    ASSERT_TRUE(sealed.has_value());
    auto tampered = *sealed;
    // The last byte belongs to the tag, so the outer seal fails first and its error is passed on
    // instead of the credential refusal.
    tampered.back() ^= 0x01;
    auto opened = open_gmail_credential(binding, tampered);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().text().starts_with(kUnprotectPrefix)) << opened.error().text();
    // A correct envelope that was never sealed. It must be refused for the missing outer seal even
    // though the binding and the length are right.
    auto unsealed_bytes = envelope(kCredentialHeader, binding, 5, secret);
    auto in_clear = open_gmail_credential(binding, unsealed_bytes);
    ASSERT_FALSE(in_clear.has_value());
    EXPECT_EQ(in_clear.error().text(), "private store is not DPAPI sealed");
}

} // namespace
} // namespace selka
