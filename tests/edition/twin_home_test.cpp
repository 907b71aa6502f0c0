/*
 * Exercises how an edition's directories are worked out, opened and bound to one local Manor.
 * resolve_twin_home turns the application data path and the environment into a set of paths, and
 * open_twin_directories takes that result and creates folders on disk. The pin functions check an
 * address and identity, and pin_twin_manor_authority keeps them in a file under the shared folder,
 * against which later calls are compared. Tests that depend on the environment or the disk build
 * an IsolatedUser first, and refusals are compared as exact code strings.
 */
#include "edition/twin_home.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "edition/twin_local.hpp"
#include "platform/json_full.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

using test::read_file;

// Has the 64 digits the identity check wants; the cases below vary it by one digit more or less,
// by letter case, or by a letter outside hex.
const std::string kFingerprint(64, 'a');

TEST(ResolveTwinHome, FormsTheEditionPathsUnderTheLocalFolderWithoutTouchingIt) {
    // Must exist before the resolve call, which takes the local folder from the environment at
    // that moment.
    test::IsolatedUser user;
    std::string local = user.data_home().string();
    auto home = resolve_twin_home("/roaming/org.ormin.selka.sprig");
    ASSERT_TRUE(home) << home.error();
    EXPECT_EQ(home->app_data_dir, "/roaming/org.ormin.selka.sprig");
    // State and cache both hang below the local data folder, and logs, receipts and experiments
    // nest inside the state directory.
    EXPECT_EQ(home->state_dir, local + "/state/ormin-selka/sprig");
    EXPECT_EQ(home->cache_dir, local + "/cache/ormin-selka/sprig");
    EXPECT_EQ(home->logs_dir, local + "/state/ormin-selka/sprig/logs");
    EXPECT_EQ(home->route_receipts_dir, local + "/state/ormin-selka/sprig/route-receipts");
    EXPECT_EQ(home->experiments_dir, local + "/state/ormin-selka/sprig/experiments");
    // Unlike the state and cache paths, this one has no "sprig" component.
    EXPECT_EQ(home->shared_dir, local + "/ormin-selka/shared");
    EXPECT_EQ(home->records_dir, local + "/org.ormin.selka.sprig/local-records-v1");
    // Checks the topmost folder of the state path, so creating even a parent directory during
    // resolution would fail here.
    EXPECT_FALSE(fs::exists(local + "/state"));
}

TEST(ResolveTwinHome, RefusesWhatIsNotAnAbsolutePath) {
    struct Case {
        const char* name;
        const char* app_data;
        const char* xdg_data; // nullptr: unset, HOME decides
        const char* home;
        const char* expected;
    };
    // Only ".." is refused as a component; "." passes. The last case has no XDG_DATA_HOME and a
    // relative HOME, which gives a code of its own instead of the absolute-path one.
    const Case cases[] = {
        {"relative application data", "roaming/app", "/data", "/home/x", "TWIN_ABSOLUTE_PATH_REQUIRED"},
        {"parent component", "/roaming/../app", "/data", "/home/x", "TWIN_ABSOLUTE_PATH_REQUIRED"},
        {"current component is fine", "/roaming/./app", "/data", "/home/x", nullptr},
        {"parent component in the local folder", "/roaming/app", "/data/../x", "/home/x",
         "TWIN_ABSOLUTE_PATH_REQUIRED"},
        {"no local folder at all", "/roaming/app", nullptr, "relative-home", "TWIN_HOME_REQUIRED"},
    };
    for (const auto& c : cases) {
        test::IsolatedUser user;
        if (c.xdg_data != nullptr)
            user.env().set("XDG_DATA_HOME", c.xdg_data);
        else
            user.env().unset("XDG_DATA_HOME");
        user.env().set("HOME", c.home);
        auto home = resolve_twin_home(c.app_data);
        if (c.expected == nullptr) {
            EXPECT_TRUE(home) << c.name;
        } else {
            // Ends the test before error() is read from a result that holds a value.
            ASSERT_FALSE(home) << c.name;
            EXPECT_EQ(home.error(), c.expected) << c.name;
        }
    }
}

TEST(OpenTwinDirectories, CreatesTheSixWorkingDirectoriesOwnerOnly) {
    test::IsolatedUser user;
    auto home = resolve_twin_home(user.config_home() / "org.ormin.selka.sprig");
    ASSERT_TRUE(home);
    ASSERT_TRUE(open_twin_directories(*home));
    // Points at the members instead of copying the strings; records_dir is left out because it
    // must stay absent, as checked after the loop.
    for (const std::string* dir : {&home->state_dir, &home->cache_dir, &home->logs_dir,
                                   &home->route_receipts_dir, &home->experiments_dir, &home->shared_dir}) {
        struct stat info {};
        ASSERT_EQ(::stat(dir->c_str(), &info), 0) << *dir;
        // The mask 07777 keeps the set-id and sticky bits in the comparison, so a mode such as
        // 02700 fails as well as 0750.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << *dir;
    }
    EXPECT_FALSE(fs::exists(home->records_dir)) << "the records directory is not opened here";
    EXPECT_TRUE(open_twin_directories(*home)) << "a second start finds them";
}

TEST(OpenTwinDirectories, StopsAtAStateDirectoryThatIsNotPrivate) {
    test::IsolatedUser user;
    auto home = resolve_twin_home(user.config_home() / "org.ormin.selka.sprig");
    ASSERT_TRUE(home);
    // Made ahead of the call and then set to 0750 by chmod, so the umask does not decide the mode.
    // Group read and search access is enough for the refusal.
    fs::create_directories(home->state_dir);
    ::chmod(home->state_dir.c_str(), 0750);
    auto opened = open_twin_directories(*home);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "TWIN_MIGRATION_UNSAFE");
    EXPECT_FALSE(fs::exists(home->cache_dir)) << "later directories are not touched";
}

TEST(ChannelProfile, IsTheFixedSevenMemberObject) {
    EXPECT_EQ(
        write_sorted_compact(describe_channel_profile()),
        R"({"app_id":"org.ormin.selka.sprig","authority_writer":"EXISTING_LOCAL_MANOR","channel":"sprig",)"
        R"("product_tier":"sprig","starts_authority_service":false,"xel_cloud_enabled":false,)"
        R"("xel_default_mode":"SHADOW"})");
}

TEST(PinnedKeyFingerprint, DigestsTheStoredTextItself) {
    // This is the well-known SHA-256 digest of the three bytes "abc", so the text is hashed as it
    // stands, without being decoded as a key first.
    EXPECT_EQ(pinned_key_fingerprint("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(PinLocalManorAuthority, AcceptsOnlyTheLocalAddressAndAWellFormedIdentity) {
    struct Case {
        const char* name;
        std::string address;
        std::string manor_id;
        std::string fingerprint;
        const char* expected; // nullptr: pinned
    };
    // The address has to match exactly, down to a trailing slash, and it is judged first: with
    // both address and identity wrong, the address code comes back. The id may hold 1 to 256
    // bytes, and the fingerprint needs exactly 64 hex digits in either letter case.
    const Case cases[] = {
        {"the local Manor", "http://127.0.0.1:7433", "manor-1", kFingerprint, nullptr},
        {"a trailing slash", "http://127.0.0.1:7433/", "manor-1", kFingerprint, "TWIN_LOCAL_MANOR_REQUIRED"},
        {"localhost", "http://localhost:7433", "manor-1", kFingerprint, "TWIN_LOCAL_MANOR_REQUIRED"},
        {"address checked before identity", "http://localhost:7433", "", "xyz", "TWIN_LOCAL_MANOR_REQUIRED"},
        {"id of 256 bytes", "http://127.0.0.1:7433", std::string(256, 'm'), kFingerprint, nullptr},
        {"id of 257 bytes", "http://127.0.0.1:7433", std::string(257, 'm'), kFingerprint,
         "TWIN_MANOR_IDENTITY_REQUIRED"},
        {"empty id", "http://127.0.0.1:7433", "", kFingerprint, "TWIN_MANOR_IDENTITY_REQUIRED"},
        {"upper-case fingerprint", "http://127.0.0.1:7433", "manor-1", std::string(64, 'F'), nullptr},
        {"63 digits", "http://127.0.0.1:7433", "manor-1", std::string(63, 'a'),
         "TWIN_MANOR_IDENTITY_REQUIRED"},
        {"65 digits", "http://127.0.0.1:7433", "manor-1", std::string(65, 'a'),
         "TWIN_MANOR_IDENTITY_REQUIRED"},
        {"a non-hex digit", "http://127.0.0.1:7433", "manor-1", std::string(63, 'a') + "g",
         "TWIN_MANOR_IDENTITY_REQUIRED"},
    };
    for (const auto& c : cases) {
        test::IsolatedUser user;
        auto pinned = pin_local_manor_authority((user.data_home() / "shared").string(), c.address, c.manor_id,
                                                c.fingerprint);
        if (c.expected == nullptr) {
            // The streamed error() is evaluated only when the expectation fails, so a successful
            // result is never asked for its error.
            EXPECT_TRUE(pinned) << c.name << ": " << pinned.error();
        } else {
            ASSERT_FALSE(pinned) << c.name;
            EXPECT_EQ(pinned.error(), c.expected) << c.name;
        }
    }
}

TEST(PinTwinManorAuthority, WritesOnceAndRefusesAnyDifference) {
    test::IsolatedUser user;
    fs::path shared = user.data_home() / "shared";
    // The test makes no shared folder itself, so this first call has to provide the folder as well
    // as the file.
    ASSERT_TRUE(pin_twin_manor_authority(shared.string(), "http://127.0.0.1:7433", "manor-1", kFingerprint));
    fs::path pin = shared / "manor-authority-v1.json";
    std::string written = read_file(pin);
    // Compares the whole file, which fixes the member order and rules out a trailing newline.
    EXPECT_EQ(written, R"({"fingerprint":")" + kFingerprint +
                           R"(","manor_id":"manor-1","schema":"SELKA_TWIN_LOCAL_AUTHORITY_PIN_V1",)"
                           R"("url":"http://127.0.0.1:7433"})");
    // Rewriting the same bytes would pass a content comparison, so the modification time is kept
    // as well.
    auto first_write = fs::last_write_time(pin);

    EXPECT_TRUE(pin_twin_manor_authority(shared.string(), "http://127.0.0.1:7433", "manor-1", kFingerprint));
    EXPECT_EQ(fs::last_write_time(pin), first_write) << "an identical binding writes nothing";

    struct Case {
        const char* name;
        std::string manor_id;
        std::string fingerprint;
    };
    // Sixty-four capital "A"s are a well-formed fingerprint, yet they differ from the stored
    // lower-case text; the binding is compared as text, not as a hex value.
    const Case mismatches[] = {
        {"another Manor id", "manor-2", kFingerprint},
        {"the same key in other letter case", "manor-1", std::string(64, 'A')},
    };
    for (const auto& c : mismatches) {
        auto pinned =
            pin_twin_manor_authority(shared.string(), "http://127.0.0.1:7433", c.manor_id, c.fingerprint);
        ASSERT_FALSE(pinned) << c.name;
        EXPECT_EQ(pinned.error(), "TWIN_SHARED_AUTHORITY_MISMATCH") << c.name;
    }
    // Neither refused attempt may have replaced the first binding.
    EXPECT_EQ(read_file(pin), written);
}

TEST(PinTwinManorAuthority, JudgesAnExistingPinFile) {
    struct Case {
        const char* name;
        std::string content;
        const char* expected;
    };
    const std::string good = R"({"fingerprint":")" + kFingerprint +
                             R"(","manor_id":"manor-1","schema":"SELKA_TWIN_LOCAL_AUTHORITY_PIN_V1",)"
                             R"("url":"http://127.0.0.1:7433"})";
    // The first case drops the closing brace of the good text and appends one more member. The
    // 4,097 spaces are not JSON either, so their code shows that size is judged before parsing.
    // Reordered members are accepted, so the comparison is of parsed members, not bytes.
    const Case cases[] = {
        {"an added member", good.substr(0, good.size() - 1) + R"(,"extra":1})",
         "TWIN_SHARED_AUTHORITY_MISMATCH"},
        {"not JSON", "manor", "TWIN_AUTHORITY_PIN_INVALID"},
        {"over 4,096 bytes", std::string(4097, ' '), "TWIN_AUTHORITY_PIN_UNSAFE"},
        {"members in another order",
         R"({"url":"http://127.0.0.1:7433","schema":"SELKA_TWIN_LOCAL_AUTHORITY_PIN_V1",)"
         R"("manor_id":"manor-1","fingerprint":")" +
             kFingerprint + R"("})",
         nullptr},
    };
    for (const auto& c : cases) {
        // A new user for each case keeps one case's pin file away from the next.
        test::IsolatedUser user;
        fs::path shared = user.data_home() / "shared";
        // The folder is private and the file gets mode 0600, which leaves the content as the only
        // thing to judge.
        test::IsolatedUser::make_private_dir(shared);
        fs::path pin = shared / "manor-authority-v1.json";
        { std::ofstream(pin, std::ios::binary) << c.content; }
        ::chmod(pin.c_str(), 0600);
        auto pinned =
            pin_twin_manor_authority(shared.string(), "http://127.0.0.1:7433", "manor-1", kFingerprint);
        if (c.expected == nullptr) {
            EXPECT_TRUE(pinned) << c.name << ": " << pinned.error();
        } else {
            ASSERT_FALSE(pinned) << c.name;
            EXPECT_EQ(pinned.error(), c.expected) << c.name;
        }
        // Holds for the accepted case too: the reordered file is not rewritten in sorted order.
        EXPECT_EQ(read_file(pin), c.content) << c.name << ": the file stays as it was";
    }
}

} // namespace
} // namespace selka
