/*
 * Pins how a path chosen by the user is turned into a profile source record or refused with a
 * code. The tests first check the pure helpers (private names, file format, mapping of custody
 * errors to codes), then run select_profile_source against real files, folders, links and pipes in
 * a temporary directory. An accepted record carries an id hashed from the path text and the item's
 * device, inode and owner, and it must also pass validate_profile_state. Cases run in table order,
 * and those that touch the disk share one directory per test, so an earlier case's files are still
 * there for later ones. Giving files to another account needs root.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "manor_client/custody_fixtures.hpp"
#include "manor_client/digests.hpp"
#include "platform/json_full.hpp"
#include "profile/profile_state.hpp"
#include "profile/source_selection.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;
using test::kNobody;
using test::TempDir;

// "ok" or the code.
std::string outcome_of(const ProfileResult<Json>& selected) {
    // The explicit std::string gives both branches one type, and error() is read only when there
    // is no value.
    return selected ? "ok" : std::string(selected.error());
}

TEST(SourceSelection, KnowsPrivateNames) {
    struct Case {
        const char* name;
        bool is_private;
    };
    // The negative rows mark the edges of the rule. "token.json" and "TOKEN" are private while
    // "tokenizer" and "tokens_list" are not, so a listed word must not match as a mere prefix.
    // Likewise "export.db" is private but a bare "db" is not.
    const Case cases[] = {
        {"token.json", true},
        {"Secrets.txt", true},
        {"vault.kdbx", true},
        {"TOKEN", true},
        {"node_modules", true},
        {"private-run-state", true},
        {"orminsVault.x", true},
        {".env", true},
        {".", true},
        {"server.PEM", true},
        {"keys.p12", true},
        {"store.sqlite", true},
        {"store.sqlite3", true},
        {"export.db", true},
        {".db", true},
        {"to\u212Aen", true}, // KELVIN SIGN lowers to "k"
        {"targets.csv", false},
        {"secretary.txt", false},
        {"tokenizer", false},
        {"tokens_list", false},
        {"db", false},
        {"sqlite", false},
        {"notes.txt", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_private_name(c.name), c.is_private) << c.name;
}

TEST(SourceSelection, ReadsTheFormatFromTheLastDot) {
    struct Case {
        const char* path;
        std::optional<std::string> format;
    };
    // Only the text after the last dot counts, in lower case, so "archive.tar.csv" gives "csv". A
    // leading dot alone ("/w/.txt") or a trailing dot gives no format, and a trailing slash is
    // ignored. An unsupported extension such as "docx" gives the same nullopt as no extension.
    const Case cases[] = {
        {"/w/notes.TXT", "txt"},         {"/w/archive.tar.csv", "csv"}, {"/w/a.Md", "md"},
        {"/w/cal.ics", "ics"},           {"/w/me.json", "json"},        {"/w/Family Notes", std::nullopt},
        {"/w/.txt", std::nullopt},       {"/w/notes.", std::nullopt},   {"/w/README", std::nullopt},
        {"/w/notes.docx", std::nullopt}, {"/w/notes.txt/", "txt"},      {"/w/bad.\xff", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(source_file_format(c.path), c.format) << c.path;
}

TEST(SourceSelection, MapsCustodyFailuresToCodes) {
    struct Case {
        const char* name;
        CustodyError error;
        ProfileCode code;
    };
    // The way an error was built matters as much as its number: EACCES from os() means access
    // denied, while EACCES from io() marks a link in the folder chain and is unsafe. The last row
    // pins the fallback, where an unlisted error such as EIO becomes kUnsafeSource.
    const Case cases[] = {
        {"network file system",
         CustodyError::refusal(ErrorCategory::would_block, std::string(kSourceNotLocal)),
         kProfileSourceNotLocal},
        {"missing item", CustodyError::os(ENOENT), kProfileSourceNotFound},
        {"missing folder", CustodyError::refusal(ErrorCategory::not_found, std::string(kCustodyMissing)),
         kProfileSourceNotFound},
        {"EACCES", CustodyError::os(EACCES), kProfileSourceAccessDenied},
        {"EPERM", CustodyError::os(EPERM), kProfileSourceAccessDenied},
        {"link in the folder chain", CustodyError::io(EACCES), kUnsafeSource},
        {"refused owner",
         CustodyError::refusal(ErrorCategory::permission_denied, std::string(kCustodyRefused)),
         kUnsafeSource},
        {"refused path", CustodyError::refusal(ErrorCategory::invalid_input, std::string(kCustodyPath)),
         kUnsafeSource},
        {"other failure", CustodyError::os(EIO), kUnsafeSource},
    };
    for (const auto& c : cases)
        EXPECT_EQ(source_error_code(c.error), c.code) << c.name;
}

TEST(SourceSelection, JudgesThePathAndTheItem) {
    TempDir temp;
    const fs::path w = temp.path();
    // 2 * 1024 * 1024 = 2097152 bytes, the largest file accepted; the case with one byte more
    // expects SOURCE_TOO_LARGE.
    const std::string two_mib(2'097'152, 'a');
    struct Case {
        const char* name;
        std::string path;
        // Creates the item just before it is selected. Null means nothing is put on disk, so the
        // verdict comes from the path text alone or from the item being absent.
        std::function<void()> plant;
        const char* expected; // "ok" or the code
        const char* kind = "file";
        std::string label = {};
    };
    // 165 characters in 255 bytes, the most a name may hold here.
    std::string long_name;
    for (int i = 0; i < 90; ++i)
        long_name += "\u00e9";
    long_name += std::string(71, 'a') + ".txt";
    // The private-name rows name items that do not exist yet expect PRIVATE_SOURCE_REFUSED, not
    // SOURCE_NOT_FOUND, so names are judged before the disk is consulted. In "/a/.x/../b.txt" the
    // private component comes ahead of the parent one and decides the code.
    const Case cases[] = {
        {"dot folder", (w / ".config/notes.txt").string(), nullptr, "PRIVATE_SOURCE_REFUSED"},
        {"credentials folder", (w / "Credentials/list.csv").string(), nullptr, "PRIVATE_SOURCE_REFUSED"},
        {"token file", (w / "TOKEN.JSON").string(), nullptr, "PRIVATE_SOURCE_REFUSED"},
        {"database", (w / "export.db").string(), nullptr, "PRIVATE_SOURCE_REFUSED"},
        {"dependency cache", (w / "node_modules/x.md").string(), nullptr, "PRIVATE_SOURCE_REFUSED"},
        {"token-like component", (w / "ghp_abc/x.md").string(), nullptr, "PRIVATE_SOURCE_REFUSED"},
        {"relative path", "notes.txt", nullptr, "PATH_INVALID"},
        {"parent component", "/a/../b.txt", nullptr, "PATH_INVALID"},
        {"component not UTF-8", (w / "bad\xff/x.txt").string(), nullptr, "PATH_INVALID"},
        {"path over 4096 bytes", "/" + std::string(4'096, 'a'), nullptr, "PATH_INVALID"},
        {"private before parent", "/a/.x/../b.txt", nullptr, "PRIVATE_SOURCE_REFUSED"},
        {"root", "/", nullptr, "UNSAFE_SOURCE"},
        {"targets.csv", (w / "targets.csv").string(), [&] { test::write_file(w / "targets.csv", "a", 0644); },
         "ok", "file", "targets.csv"},
        {"secretary.txt", (w / "secretary.txt").string(),
         [&] { test::write_file(w / "secretary.txt", "a", 0600); }, "ok", "file", "secretary.txt"},
        {"exactly 2 MiB", (w / "full.txt").string(), [&] { test::write_file(w / "full.txt", two_mib); }, "ok",
         "file", "full.txt"},
        {"one byte over 2 MiB", (w / "over.txt").string(),
         [&] { test::write_file(w / "over.txt", two_mib + "a"); }, "SOURCE_TOO_LARGE"},
        {"upper-case extension", (w / "NOTES.TXT").string(), [&] { test::write_file(w / "NOTES.TXT", "x"); },
         "ok", "file", "NOTES.TXT"},
        {"word document", (w / "notes.docx").string(), [&] { test::write_file(w / "notes.docx", "x"); },
         "FORMAT_UNSUPPORTED"},
        {"no extension", (w / "README").string(), [&] { test::write_file(w / "README", "x"); },
         "FORMAT_UNSUPPORTED"},
        {"control character in the name", (w / "a\x01.txt").string(),
         [&] { test::write_file(w / "a\x01.txt", "x"); }, "PATH_INVALID"},
        {"folder", (w / "Family Notes").string(),
         [&] {
             // The file inside is over the 2 MiB limit, yet the folder is accepted: selecting a
             // folder does not apply the file limit to its contents.
             test::make_dir(w / "Family Notes", 0755);
             test::write_file(w / "Family Notes" / "huge.bin", two_mib + "more");
         },
         "ok", "directory", "Family Notes"},
        {"long name", (w / long_name).string(), [&] { test::write_file(w / long_name, "x"); }, "ok", "file",
         long_name.substr(0, 90 * 2 + 70)},
        {"missing file", (w / "gone.txt").string(), nullptr, "SOURCE_NOT_FOUND"},
        {"missing folder", (w / "gone" / "x.txt").string(), nullptr, "SOURCE_NOT_FOUND"},
        {"foreign owner", (w / "theirs.txt").string(),
         [&] {
             // Mode 0644 keeps the file readable by others, so the owner is the only thing left to
             // refuse.
             test::write_file(w / "theirs.txt", "x", 0644);
             test::set_owner(w / "theirs.txt", kNobody);
         },
         "UNSAFE_SOURCE"},
        {"group-writable", (w / "shared.txt").string(),
         [&] { test::write_file(w / "shared.txt", "x", 0664); }, "UNSAFE_SOURCE"},
        {"symbolic link", (w / "link.txt").string(),
         [&] {
             // The target would be acceptable by itself, so the refusal can only come from the
             // link.
             test::write_file(w / "real.txt", "x");
             test::make_symlink(w / "real.txt", w / "link.txt");
         },
         "UNSAFE_SOURCE"},
        {"second hard link", (w / "twice.txt").string(),
         [&] {
             // Both names share one inode with a link count of 2, and the name selected is the
             // original one.
             test::write_file(w / "twice.txt", "x");
             test::make_hard_link(w / "twice.txt", w / "again.txt");
         },
         "UNSAFE_SOURCE"},
        {"FIFO", (w / "pipe.txt").string(), [&] { test::make_fifo(w / "pipe.txt"); }, "UNSAFE_SOURCE"},
    };
    for (const auto& c : cases) {
        if (c.plant) c.plant();
        const auto selected = select_profile_source(c.path);
        // A mismatch ends the whole test here, so later rows do not run. Refused rows are finished
        // once their code matches.
        ASSERT_EQ(outcome_of(selected), c.expected) << c.name;
        if (!selected) continue;
        const Json& source = *selected;
        EXPECT_EQ(source["kind"], c.kind) << c.name;
        EXPECT_EQ(source["label"], c.label) << c.name;
        // The path must come back exactly as given, even where the label was shortened.
        EXPECT_EQ(source["path"], c.path) << c.name;
        EXPECT_EQ(source["enabled"], true) << c.name;
        EXPECT_EQ(source["observations"], Json::array()) << c.name;
        // The expected binding is built independently from lstat, which reports on the item itself
        // rather than on a link's target. The uid is that of the running account, since an item
        // with a foreign owner is refused.
        struct stat st {};
        ASSERT_EQ(::lstat(c.path.c_str(), &st), 0) << c.name;
        const Json binding = {{"dev", static_cast<std::uint64_t>(st.st_dev)},
                              {"ino", static_cast<std::uint64_t>(st.st_ino)},
                              {"uid", static_cast<std::uint64_t>(::geteuid())}};
        EXPECT_TRUE(json_equal(source["binding"], binding)) << c.name << ": " << source["binding"].dump();
        // The hash covers a fixed tag, the path text and the binding. Changing the tag, the order
        // of the elements or the binding's fields changes every id.
        EXPECT_EQ(source["id"],
                  json_sha256_hex(Json::array({"ormin.selka.local-profile.v1", c.path, binding})))
            << c.name;
        // The record is one a stored state may hold.
        Json state = initial_profile_state();
        // The record is placed in an otherwise initial state with permission granted, so a field
        // the selector writes and the validator rejects shows up here.
        state["permission"] = "ALLOW";
        state["sources"] = Json::array({source});
        const auto valid = validate_profile_state(state);
        EXPECT_TRUE(valid) << c.name << ": " << (valid ? "" : valid.error());
    }
}

TEST(SourceSelection, BindsTheIdToThePathAndTheItem) {
    TempDir temp;
    const fs::path file = temp.path() / "notes.md";
    test::write_file(file, "My name: Robin");
    const std::string path = file.string();
    // The doubled slash names the same file through different text. The id hashes the text as
    // given, so this must yield another id.
    const std::string same_item_other_text = temp.path().string() + "//notes.md";

    auto id_of = [](const std::string& chosen) -> std::string {
        const auto selected = select_profile_source(chosen);
        // A failure becomes a short readable string, which the 64-character check below rejects.
        // Without that check, two identical failures would compare as the same id.
        return selected ? (*selected)["id"].get<std::string>() : "code " + std::string(selected.error());
    };
    // Taken before any case changes the file; all later ids are compared with this one.
    const std::string first = id_of(path);
    struct Case {
        const char* name;
        std::function<void()> change;
        std::string path;
        bool same_id;
    };
    // Order matters: the replacement comes last because it gives the path a new inode, after which
    // no later row could match the first id. The in-place row expects the same id because content
    // is not hashed and the inode stays.
    const Case cases[] = {
        {"unchanged, same text", nullptr, path, true},
        {"content rewritten in place", [&] { test::write_file(file, "My name: Sam"); }, path, true},
        {"same item, other text", nullptr, same_item_other_text, false},
        {"replaced at the same path",
         [&] {
             // The new file is written while the old one still exists, so the two cannot share an
             // inode number. Its text equals the original content, which leaves the inode as the
             // only difference.
             test::write_file(temp.path() / "new.md", "My name: Robin");
             test::rename_path(temp.path() / "new.md", file);
         },
         path, false},
    };
    for (const auto& c : cases) {
        if (c.change) c.change();
        const std::string id = id_of(c.path);
        ASSERT_EQ(id.size(), 64U) << c.name << ": " << id;
        EXPECT_EQ(id == first, c.same_id) << c.name;
    }
}

// Root passes every permission check, so a file the owner cannot read is judged in a
// child that dropped to an unprivileged account.
TEST(SourceSelection, AnUnreadableFileIsAccessDenied) {
    TempDir temp;
    // The unprivileged account must be able to pass through the temporary directory to reach the
    // files below it.
    test::set_mode(temp.path(), 0755);
    const fs::path home = temp.path() / "home";
    test::make_dir(home, 0755);
    // The folder and both files belong to the account that runs the selection, so ownership cannot
    // be the reason for a refusal.
    test::set_owner(home, kNobody);
    test::write_file(home / "locked.txt", "x", 0000);
    test::set_owner(home / "locked.txt", kNobody);
    // The control case: it differs from locked.txt only in name and mode, so its "ok" shows that
    // the mode causes the denial.
    test::write_file(home / "open.txt", "x", 0600);
    test::set_owner(home / "open.txt", kNobody);

    // Assertion failures recorded in a child process would not reach the parent's test result, so
    // the child returns its mismatches as text and the parent asserts that the text is empty.
    const std::string failure = test::run_as_nobody([&]() -> std::string {
        struct Case {
            const char* name;
            fs::path path;
            const char* expected;
        };
        const Case cases[] = {
            {"owner may not read", home / "locked.txt", "SOURCE_ACCESS_DENIED"},
            {"owner may read", home / "open.txt", "ok"},
        };
        std::string failures;
        for (const auto& c : cases) {
            const auto outcome = outcome_of(select_profile_source(c.path.string()));
            // Mismatches are gathered rather than stopping at the first, so one run reports both
            // rows.
            if (outcome != c.expected) failures += std::string(c.name) + ": got " + outcome + "; ";
        }
        return failures;
    });
    EXPECT_EQ(failure, "");
}

} // namespace
} // namespace selka
