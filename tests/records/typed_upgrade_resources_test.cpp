// Proving resource folders against manifests: the manifest's shape before anything is
// opened, folders built here that break one rule each, re-checks after each way a proved
// file or directory can be changed, and the folders this build lays beside its programs
// against the manifests compiled into it, with the shipped interpreter run in isolation.
#include "records/typed_upgrade_windows.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "platform/crypto.hpp"
#include "platform/hex.hpp"
#include "platform/json_full.hpp"
#include "platform/known_folders.hpp"
#include "records/resource_manifests.hpp"
#include "support/files.hpp"
#include "support/json_text.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

// SHA-256 of zero bytes, so an entry with this digest and "bytes" 0 describes an empty file. The
// last test also expects it back from the shipped interpreter when that hashes b''.
const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// These texts are compared whole, so a case proves which rule refused the folder and not merely
// that something did.
const std::string kManifestInvalid = typed_error(kResourceManifestInvalid);
const std::string kExtraEntry = typed_error(kResourceExtraEntry);
const std::string kBytesChanged = typed_error(kResourceBytesChanged);
const std::string kCustodyInvalid = typed_error(kResourceCustodyInvalid);
const std::string kUnavailable = typed_error(kResourceUnavailable);

// What a proof or re-check answered: "" for success, else the error text.
template <typename T>
std::string outcome(const TypedResult<T>& result) {
    // The empty string stands for success, which lets a case table hold passes and refusals in one
    // "expected" column.
    return result ? std::string() : result.error();
}

// The listing itself needs a descriptor on /proc/self/fd, and that one is counted too. It adds the
// same amount to each call, so only the difference between two counts means anything.
std::size_t open_descriptor_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Replaces the content in place, so a file that already exists keeps its inode. The temporary
// stream closes at the end of its statement, so the bytes are written before the mode is set, and
// setting the mode explicitly makes it independent of the umask.
void write_file(const fs::path& path, std::string_view content, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, mode);
}

// The manifest of whatever regular files `folder` holds now.
std::string manifest_of(const fs::path& folder) {
    // Directories get no entry of their own, so an empty one leaves no trace in the manifest.
    // Cases that need the folder to disagree with its manifest call this first and alter the
    // folder afterwards.
    Json files = Json::object();
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // is_regular_file() follows links, so a link to a regular file would pass it; the second
        // test is what keeps links out.
        if (!entry.is_regular_file() || entry.is_symlink()) continue;
        const std::string content = test::read_file(entry.path());
        // Names are relative to the folder and use forward slashes, for example "sub/deeper/b.py".
        files[fs::relative(entry.path(), folder).generic_string()] =
            Json{{"bytes", content.size()}, {"sha256", hex_lower(sha256(content))}};
    }
    return write_sorted_compact(Json{{"complete", true}, {"files", files}, {"version", 1}});
}

// All three arguments are pasted in as raw JSON source. That lets a case write "bytes" as -1, 0e0
// or quoted text, which a JSON writer would not produce, but a name must bring its own escapes:
// the C++ literal "a\\\\b" puts a\\b in the manifest, which parses to a\b.
std::string one_file_manifest(std::string_view name, std::string_view bytes = "0",
                              std::string_view sha256_text = kEmptySha256) {
    return R"({"version":1,"complete":true,"files":{")" + std::string(name) + R"(":{"bytes":)" +
           std::string(bytes) + R"(,"sha256":")" + std::string(sha256_text) + R"("}}})";
}

// Gives distinct names f0, f1 and so on, to reach the count and size limits. With 33,554,432 bytes
// each, four files total 134,217,728, exactly 128 MiB, and a fifth brings it to 167,772,160.
std::string many_files_manifest(std::size_t count, std::uint64_t bytes_each) {
    Json files = Json::object();
    for (std::size_t i = 0; i < count; ++i)
        files["f" + std::to_string(i)] = Json{{"bytes", bytes_each}, {"sha256", kEmptySha256}};
    return write_sorted_compact(Json{{"complete", true}, {"files", files}, {"version", 1}});
}

// A folder of small files, each 0644, below directories that are 0755.
struct Folder {
    // Must stay declared before root, whose initialiser uses it. The proved folder is a child of
    // the temporary directory, so tests can keep link targets, second names and replacements
    // outside the proved tree but close enough for rename and hard links, which cannot cross file
    // systems.
    test::TempDir temp{"selka-resources"};
    fs::path root = temp.path() / "folder";

    // The mode is set after creation because the umask shapes what create_directory makes: with a
    // umask of 002 the folder would start as 0775.
    Folder() {
        fs::create_directory(root);
        fs::permissions(root, fs::perms(0755));
    }
    // The name must be a relative path below root, since the loop stops only when it reaches root.
    // For "sub/deeper/b.py" it sets "deeper", then "sub"; for "a.py" it does nothing.
    void file(const std::string& name, std::string_view content) {
        write_file(root / name, content);
        for (fs::path dir = (root / name).parent_path(); dir != root; dir = dir.parent_path())
            fs::permissions(dir, fs::perms(0755));
    }
};

// Waits (by polling the clock, never by sleeping a set time) until the kernel's coarse
// clock, which stamps file changes, has passed the file's change time, so a change made
// now is sure to move it.
void wait_past_change_time(const fs::path& path) {
    // A failed ASSERT returns from this helper only, so the caller carries on with the test
    // already marked as failed.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const auto passed = [&st] {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        // The comparison is strict because a change made in the same tick would get the same
        // stamp. For a change time of 10 s and 4,000,000 ns, a clock showing exactly that is not
        // enough, while 10 s and 8,000,000 ns is.
        return now.tv_sec > st.st_ctim.tv_sec ||
               (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec);
    };
    ASSERT_TRUE(test::poll_until(passed));
}

// Every manifest is tried against a folder that does not exist, so the error shows how far the
// call got: kManifestInvalid means the shape was refused, kCustodyInvalid that the shape passed
// and the folder was looked for. The limits are tested from both sides, such as 2,048 files
// against 2,049.
TEST(ResourceManifestShape, RefusesABadManifestBeforeOpeningAnything) {
    struct Case {
        std::string name;
        std::string manifest;
        std::string expected;
    };
    // The manifest text holds the six-character JSON escape, not a raw NUL, so the text itself is
    // well formed and the NUL appears only once the name is parsed.
    const std::string nul_name = std::string("a") + "\\u0000" + "b";
    const Case cases[] = {
        {"not JSON", "{", kManifestInvalid},
        {"not an object", "[]", kManifestInvalid},
        {"duplicate member", R"({"version":1,"version":1,"complete":true,"files":{}})", kManifestInvalid},
        {"version 2",
         R"({"version":2,"complete":true,"files":{"a":{"bytes":0,"sha256":")" + kEmptySha256 + R"("}}})",
         kManifestInvalid},
        {"version 1.0",
         R"({"version":1.0,"complete":true,"files":{"a":{"bytes":0,"sha256":")" + kEmptySha256 + R"("}}})",
         kManifestInvalid},
        {"version missing",
         R"({"complete":true,"files":{"a":{"bytes":0,"sha256":")" + kEmptySha256 + R"("}}})",
         kManifestInvalid},
        {"complete false",
         R"({"version":1,"complete":false,"files":{"a":{"bytes":0,"sha256":")" + kEmptySha256 + R"("}}})",
         kManifestInvalid},
        {"empty files", R"({"version":1,"complete":true,"files":{}})", kManifestInvalid},
        {"files not an object", R"({"version":1,"complete":true,"files":["a"]})", kManifestInvalid},
        {"2,049 files", many_files_manifest(2'049, 0), kManifestInvalid},
        {"backslash", one_file_manifest("a\\\\b"), kManifestInvalid},
        {"colon", one_file_manifest("a:b"), kManifestInvalid},
        {"leading slash", one_file_manifest("/a"), kManifestInvalid},
        {"dot-dot part", one_file_manifest("a/../b"), kManifestInvalid},
        {"leading dot part", one_file_manifest("./a"), kManifestInvalid},
        {"only separators", one_file_manifest("//"), kManifestInvalid},
        {"NUL in a name", one_file_manifest(nul_name), kManifestInvalid},
        {"value not an object", R"({"version":1,"complete":true,"files":{"a":0}})", kManifestInvalid},
        {"bytes 33,554,433", one_file_manifest("a", "33554433"), kManifestInvalid},
        {"bytes negative", one_file_manifest("a", "-1"), kManifestInvalid},
        {"bytes with a fraction", one_file_manifest("a", "0.0"), kManifestInvalid},
        {"bytes with an exponent", one_file_manifest("a", "0e0"), kManifestInvalid},
        {"bytes as text", one_file_manifest("a", "\"0\""), kManifestInvalid},
        {"total over 128 MiB", many_files_manifest(5, 33'554'432), kManifestInvalid},
        {"a//b beside a/b",
         R"({"version":1,"complete":true,"files":{"a/b":{"bytes":0,"sha256":"x"},"a//b":{"bytes":0,"sha256":"x"}}})",
         kManifestInvalid},
        {"a/./b beside a/b",
         R"({"version":1,"complete":true,"files":{"a/b":{"bytes":0,"sha256":"x"},"a/./b":{"bytes":0,"sha256":"x"}}})",
         kManifestInvalid},
        // Valid shapes reach the folder, which does not exist.
        {"one empty file", one_file_manifest("a"), kCustodyInvalid},
        {"2,048 files", many_files_manifest(2'048, 0), kCustodyInvalid},
        {"bytes 33,554,432", one_file_manifest("a", "33554432"), kCustodyInvalid},
        {"total of 128 MiB", many_files_manifest(4, 33'554'432), kCustodyInvalid},
        {"dot file and inner dot part", one_file_manifest("a/./.b"), kCustodyInvalid},
        {"other members not read",
         R"({"version":1,"complete":true,"total_bytes":"x","files":{"a":{"bytes":0}}})", kCustodyInvalid},
    };
    const std::string missing_folder = "/nonexistent-selka-resource-folder/local-records";
    for (const Case& c : cases) {
        // Counted per case, so a leaked descriptor is reported under the name of the manifest that
        // caused it.
        const std::size_t before = open_descriptor_count();
        EXPECT_EQ(outcome(verify_resource_manifest(missing_folder, c.manifest)), c.expected) << c.name;
        EXPECT_EQ(open_descriptor_count(), before) << c.name;
    }
}

// Each case builds its own folder and returns the manifest to prove it against. Where manifest_of
// runs before the change, the folder no longer matches its manifest; where it runs after, the
// names and bytes still match, and only the link count or the mode can cause the refusal.
TEST(ResourceFolderProof, ProvesAnExactFolderAndRefusesEachBrokenRule) {
    struct Case {
        std::string name;
        // Lays the folder and answers the manifest to prove it against.
        std::function<std::string(Folder&)> lay;
        std::string expected;
    };
    // Captured by reference in the case lambdas, so it has to outlive the loop that runs them.
    const auto two_files = [](Folder& f) {
        f.file("a.py", "print('a')\n");
        f.file("sub/deeper/b.py", "b = 1\n");
    };
    const Case cases[] = {
        {"empty file with its digest",
         [](Folder& f) {
             f.file("empty", "");
             return one_file_manifest("empty");
         },
         ""},
        {"files in nested directories",
         [&](Folder& f) {
             two_files(f);
             return manifest_of(f.root);
         },
         ""},
        {"extra empty directory",
         [&](Folder& f) {
             two_files(f);
             std::string manifest = manifest_of(f.root);
             // The manifest can name files only, so this directory shows up just by walking the
             // tree: it is not the parent of any listed file.
             fs::create_directory(f.root / "sub" / "extra");
             return manifest;
         },
         kExtraEntry},
        {"extra file",
         [&](Folder& f) {
             two_files(f);
             std::string manifest = manifest_of(f.root);
             f.file("sub/stray.pyc", "");
             return manifest;
         },
         kExtraEntry},
        {"name differing only in case",
         [&](Folder& f) {
             two_files(f);
             std::string manifest = manifest_of(f.root);
             // Leaves "A.py" unlisted and "a.py" missing at once. The expected answer is the extra
             // entry, not the kUnavailable that a plainly missing file gives, so names are matched
             // by exact case and the extra entry takes precedence.
             fs::rename(f.root / "a.py", f.root / "A.py");
             return manifest;
         },
         kExtraEntry},
        {"symbolic link to a file",
         [&](Folder& f) {
             two_files(f);
             std::string manifest = manifest_of(f.root);
             // The link leads to a listed file with the right content, but it is still an entry
             // the manifest does not name.
             fs::create_symlink("a.py", f.root / "link.py");
             return manifest;
         },
         kExtraEntry},
        {"symbolic link to a directory",
         [&](Folder& f) {
             two_files(f);
             std::string manifest = manifest_of(f.root);
             fs::create_directory_symlink("sub", f.root / "linked");
             return manifest;
         },
         kExtraEntry},
        {"listed file is a symbolic link",
         [&](Folder& f) {
             two_files(f);
             std::string manifest = manifest_of(f.root);
             // The target holds the very bytes the manifest lists for "a.py", so the refusal comes
             // from the link itself. It is reported as an extra entry even though its name is
             // listed.
             write_file(f.temp.path() / "elsewhere.py", "print('a')\n");
             fs::remove(f.root / "a.py");
             fs::create_symlink(f.temp.path() / "elsewhere.py", f.root / "a.py");
             return manifest;
         },
         kExtraEntry},
        {"hard link",
         [&](Folder& f) {
             two_files(f);
             // The second name lies outside the proved folder, where a walk of the folder cannot
             // meet it; the file's link count of 2 is what gives it away.
             fs::create_hard_link(f.root / "a.py", f.temp.path() / "second-name.py");
             return manifest_of(f.root);
         },
         kCustodyInvalid},
        {"group-writable file",
         [&](Folder& f) {
             two_files(f);
             // 0664 adds group write to the usual 0644. The manifest is taken afterwards and the
             // content is untouched, so the mode is the only thing wrong.
             fs::permissions(f.root / "a.py", fs::perms(0664));
             return manifest_of(f.root);
         },
         kCustodyInvalid},
        {"world-writable directory",
         [&](Folder& f) {
             two_files(f);
             fs::permissions(f.root / "sub", fs::perms(0777));
             return manifest_of(f.root);
         },
         kCustodyInvalid},
        {"FIFO at a listed name",
         [&](Folder& f) {
             two_files(f);
             std::string manifest = manifest_of(f.root);
             fs::remove(f.root / "a.py");
             // Opening a FIFO for reading in blocking mode waits for a writer, and none ever comes
             // here, so a proof that did so would hang instead of answering.
             EXPECT_EQ(::mkfifo((f.root / "a.py").c_str(), 0644), 0);
             return manifest;
         },
         kCustodyInvalid},
        {"one byte longer",
         [&](Folder& f) {
             two_files(f);
             std::string manifest = manifest_of(f.root);
             // The listed content is 11 bytes long and this is 12; the next case cuts it to 10.
             // Both differ from the manifest in size as well as in digest.
             f.file("a.py", "print('a')\n\n");
             return manifest;
         },
         kBytesChanged},
        {"one byte shorter",
         [&](Folder& f) {
             two_files(f);
             std::string manifest = manifest_of(f.root);
             f.file("a.py", "print('a')");
             return manifest;
         },
         kBytesChanged},
        {"same size, other content",
         [&](Folder& f) {
             two_files(f);
             std::string manifest = manifest_of(f.root);
             // Still 11 bytes, so the size agrees and only the digest can show the change.
             f.file("a.py", "print('b')\n");
             return manifest;
         },
         kBytesChanged},
        {"digest in upper case",
         [](Folder& f) {
             f.file("empty", "");
             // Digests are compared as text, so the right value in upper case does not match. The
             // answer is kBytesChanged and not kManifestInvalid, because the shape check leaves
             // the digest alone; the next case shows the same for a missing digest.
             std::string upper = kEmptySha256;
             for (char& c : upper)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return one_file_manifest("empty", "0", upper);
         },
         kBytesChanged},
        {"digest missing",
         [](Folder& f) {
             f.file("empty", "");
             return std::string(R"({"version":1,"complete":true,"files":{"empty":{"bytes":0}}})");
         },
         kBytesChanged},
        {"missing file",
         [&](Folder& f) {
             two_files(f);
             std::string manifest = manifest_of(f.root);
             // A listed file that is gone answers kUnavailable, whereas the next case, which
             // removes the directory above a listed file, answers kCustodyInvalid.
             fs::remove(f.root / "a.py");
             return manifest;
         },
         kUnavailable},
        {"missing subdirectory",
         [&](Folder& f) {
             two_files(f);
             std::string manifest = manifest_of(f.root);
             fs::remove_all(f.root / "sub" / "deeper");
             return manifest;
         },
         kCustodyInvalid},
    };
    for (const Case& c : cases) {
        Folder folder;
        const std::string manifest = c.lay(folder);
        // Taken after the folder is laid, so that only what the proof opens can make a difference.
        const std::size_t before = open_descriptor_count();
        {
            // A successful proof keeps its files open, so it lives in an inner scope and is
            // destroyed before the descriptors are counted again.
            auto proof = verify_resource_manifest(folder.root.string(), manifest);
            EXPECT_EQ(outcome(proof), c.expected) << c.name;
        }
        EXPECT_EQ(open_descriptor_count(), before) << c.name << ": a proof left descriptors open";
    }
}

TEST(ResourceFolderProof, RefusesAFileOfAnotherOwner) {
    // Changing a file's owner takes privilege, so an ordinary user's run skips this test instead
    // of failing at chown.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    constexpr uid_t kNobody = 65534;
    Folder folder;
    folder.file("a.py", "print('a')\n");
    // Content and mode stay as listed after the chown, which leaves the owner as the only ground
    // for refusal.
    const std::string manifest = manifest_of(folder.root);
    ASSERT_EQ(::chown((folder.root / "a.py").c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(outcome(verify_resource_manifest(folder.root.string(), manifest)), kCustodyInvalid);
}

// Read counters of this process, so the test sees how much a proof read.
std::uint64_t bytes_read_so_far() {
    // "rchar" adds up the bytes returned by read calls, whether they came from disk or cache, so a
    // cached file cannot hide a long read. Reading this counter file adds a little to the next
    // value.
    const std::string io = test::read_file("/proc/self/io");
    const auto at = io.find("rchar: ");
    // Skips the 7 characters of "rchar: "; stoull then stops at the end of that line.
    return std::stoull(io.substr(at + 7));
}

TEST(ResourceFolderProof, ReadsAnOversizedFileOnlyOneBytePastItsListedSize) {
    Folder folder;
    folder.file("big", "");
    // 32 MiB of holes: cheap to make, and a proof that read it whole would show.
    fs::resize_file(folder.root / "big", 33'554'432);
    // Lists 16 bytes for a file of 33,554,432, so a read that stops one byte past the listed size,
    // at 17, already shows the file is too long.
    const std::string manifest = one_file_manifest("big", "16", std::string(64, '0'));
    const std::uint64_t before = bytes_read_so_far();
    EXPECT_EQ(outcome(verify_resource_manifest(folder.root.string(), manifest)), kBytesChanged);
    const std::uint64_t read = bytes_read_so_far() - before;
    // The limit leaves room for the counter file and whatever else is read between the two
    // samples, while reading the whole file would exceed it 512 times over.
    EXPECT_LT(read, 65'536u) << "the proof read " << read << " bytes";
}

// Each case proves a fresh folder, makes one change while the proof is still held, and re-checks.
// Changes to a file or its name answer kBytesChanged, a removed file kUnavailable, and a replaced
// directory kCustodyInvalid.
TEST(ResourceRecheck, CatchesEveryChangeAfterTheProof) {
    struct Case {
        std::string name;
        std::function<void(Folder&)> change;
        std::string expected;
    };
    const Case cases[] = {
        {"untouched", [](Folder&) {}, ""},
        {"write in place",
         [](Folder& f) {
             // Overwriting one byte leaves the size, inode and mode alone, so the change time is
             // the only metadata that moves. Without the wait, the write could fall in the same
             // clock tick as the file's creation and leave the same stamp.
             wait_past_change_time(f.root / "a.py");
             int fd = ::open((f.root / "a.py").c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             EXPECT_EQ(::pwrite(fd, "x", 1, 0), 1);
             ::close(fd);
         },
         kBytesChanged},
        {"append", [](Folder& f) { std::ofstream(f.root / "a.py", std::ios::app) << "\n"; }, kBytesChanged},
        {"mode widened",
         [](Folder& f) {
             // The mode that a first proof refuses as kCustodyInvalid counts as kBytesChanged
             // here, because a re-check compares the file with what was proved.
             wait_past_change_time(f.root / "a.py");
             fs::permissions(f.root / "a.py", fs::perms(0664));
         },
         kBytesChanged},
        {"second hard link",
         [](Folder& f) { fs::create_hard_link(f.root / "a.py", f.temp.path() / "second-name.py"); },
         kBytesChanged},
        {"rename over the path",
         [](Folder& f) {
             // Same bytes and same mode as the proved file, so the difference lies in which file
             // the name now leads to. The proved one lives on through its open handle.
             write_file(f.temp.path() / "replacement.py", "print('a')\n");
             fs::rename(f.temp.path() / "replacement.py", f.root / "a.py");
         },
         kBytesChanged},
        {"symbolic link over the path",
         [](Folder& f) {
             // A link cannot be created over an existing name, so it is made outside the folder
             // and renamed into place. Rename replaces the name "a.py" itself, and the link's
             // target need not exist.
             fs::create_symlink(f.temp.path() / "anywhere", f.temp.path() / "link");
             fs::rename(f.temp.path() / "link", f.root / "a.py");
         },
         kBytesChanged},
        {"file removed", [](Folder& f) { fs::remove(f.root / "a.py"); }, kUnavailable},
        {"subdirectory replaced",
         [](Folder& f) {
             // The new "sub" holds a file of the same name and content, but it is a different
             // directory. Since "sub/b.py" is also a different file now, the expected
             // kCustodyInvalid shows that the directory's answer comes before the file's.
             fs::rename(f.root / "sub", f.temp.path() / "old-sub");
             f.file("sub/b.py", "b = 1\n");
         },
         kCustodyInvalid},
        {"folder replaced",
         [](Folder& f) {
             // f.file creates the root again at the same path, so every name and byte is back in
             // place and only the identities differ.
             fs::rename(f.root, f.temp.path() / "old-folder");
             f.file("a.py", "print('a')\n");
             f.file("sub/b.py", "b = 1\n");
         },
         kCustodyInvalid},
    };
    for (const Case& c : cases) {
        Folder folder;
        folder.file("a.py", "print('a')\n");
        folder.file("sub/b.py", "b = 1\n");
        auto proof = verify_resource_manifest(folder.root.string(), manifest_of(folder.root));
        // Must be an ASSERT: the proof is dereferenced below, which needs a value.
        ASSERT_TRUE(proof) << c.name << ": " << proof.error();
        c.change(folder);
        EXPECT_EQ(outcome(recheck_resource_custody(*proof)), c.expected) << c.name;
    }
}

TEST(ResourceRecheck, HoldsEveryProvedFileOpenWithItsIdentity) {
    Folder folder;
    folder.file("a.py", "print('a')\n");
    folder.file("sub/b.py", "b = 1\n");
    auto proof = verify_resource_manifest(folder.root.string(), manifest_of(folder.root));
    ASSERT_TRUE(proof) << proof.error();
    // The directory count that follows keeps repeats: the folder and "sub" make two, then the
    // parents of "a.py" and "sub/b.py" add the same two again, giving four.
    ASSERT_EQ(proof->files.size(), 2u);
    // The folder and "sub", then one parent entry per file.
    EXPECT_EQ(proof->directories.size(), 4u);
    for (const ResourceFile& file : proof->files) {
        struct stat st {};
        // stat goes by the path and read_file_identity by the open handle, so equal inode numbers
        // show that both lead to the same file.
        ASSERT_EQ(::stat(file.path.c_str(), &st), 0) << file.path;
        const auto identity = read_file_identity(file.handle.get());
        ASSERT_TRUE(identity) << file.path;
        EXPECT_EQ(*identity, file.identity) << file.path;
        EXPECT_EQ(identity->file_index, st.st_ino) << file.path;
        EXPECT_EQ(identity->links, 1u) << file.path;
        EXPECT_EQ(file.sha256, hex_lower(sha256(test::read_file(file.path)))) << file.path;
        // Close-on-exec keeps the held files from being inherited by programs this process starts.
        EXPECT_EQ(::fcntl(file.handle.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << file.path;
    }
    // A descriptor that is not open yields an error, not an identity full of zeros that might
    // compare equal to another.
    EXPECT_EQ(outcome(read_file_identity(-1)), kUnavailable);
}

// The folders beside this test program are laid by the build exactly as beside the
// application.
fs::path resource_directory() {
    // Throws because GoogleTest's fatal assertions work only in functions returning void; the
    // exception still fails the test that called.
    auto directory = executable_directory();
    if (!directory) throw std::runtime_error("no executable directory");
    return *directory;
}

// Nothing touches the folders between proof and re-check, so any failure means that what the build
// laid differs from what was compiled in, or that its modes or owner break the custody rules.
TEST(ShippedResources, BuildFoldersProveAgainstTheCompiledInManifests) {
    struct Case {
        std::string name;
        std::string_view folder;
        std::string_view manifest;
    };
    const Case cases[] = {
        {"local records", kLocalRecordsFolder, kLocalRecordsManifest},
        {"records runtime", kRecordsRuntimeFolder, kRecordsRuntimeManifest},
    };
    for (const Case& c : cases) {
        const fs::path folder = resource_directory() / c.folder;
        auto proof = verify_resource_manifest(folder.string(), c.manifest);
        ASSERT_TRUE(proof) << c.name << ": " << proof.error();
        EXPECT_EQ(outcome(recheck_resource_custody(*proof)), "") << c.name;
        const Json manifest = test::json_of(c.manifest);
        EXPECT_EQ(proof->files.size(), manifest.at("files").size()) << c.name;
    }
}

// Looks at the manifests alone, without opening a folder. It guards against a manifest that
// matches its folder perfectly while both lack a file the upgrade needs.
TEST(ShippedResources, ManifestsListWhatTheUpgradeNeeds) {
    struct Case {
        std::string name;
        std::string_view manifest;
        std::set<std::string> required;
        // When set, the list must hold the required names and no others; otherwise further files
        // are allowed.
        bool exactly;
    };
    const Case cases[] = {
        {"local records",
         kLocalRecordsManifest,
         {"records_store.py", "catalog_witness.py", "records_windows.py", "catalog_validation.py",
          "authority_envelope.py", "publication_proof.py", "rehydrate_binding.py", "selka_utc_ns_v1.py",
          "records_upgrade.py", "records_transfer.py", "records_windows_writer.py",
          "records_windows_transfer.py", "records_windows_spool.py", "records_upgrade_windows.py",
          "contracts/scrub-r4/SCRUB_RECORDS_CATALOG_SNAPSHOT_V1.schema.json",
          "contracts/scrub-r4/validate_scrub_records_catalog_snapshot_v1.py"},
         true},
        {"records runtime",
         kRecordsRuntimeManifest,
         {"python3", "python3._pth", "python311.zip", "lib-dynload/_sqlite3.cpython-311-x86_64-linux-gnu.so",
          "lib-dynload/_hashlib.cpython-311-x86_64-linux-gnu.so",
          "lib-dynload/_json.cpython-311-x86_64-linux-gnu.so"},
         false},
    };
    for (const Case& c : cases) {
        const Json manifest = test::json_of(c.manifest);
        std::set<std::string> listed;
        std::uint64_t total = 0;
        for (const auto& [name, value] : manifest.at("files").items()) {
            listed.insert(name);
            total += value.at("bytes").get<std::uint64_t>();
        }
        for (const std::string& name : c.required)
            EXPECT_TRUE(listed.contains(name)) << c.name << ": " << name;
        if (c.exactly) {
            // Both sides are sets and every required name was looked up above, so equal sizes mean
            // equal sets. For the local records, a seventeenth listed file would fail here.
            EXPECT_EQ(listed.size(), c.required.size()) << c.name;
        }
        EXPECT_EQ(manifest.at("version"), 1) << c.name;
        EXPECT_EQ(manifest.at("complete"), true) << c.name;
        // verify_resource_manifest accepts a manifest whose "total_bytes" is mere text, so the sum
        // is checked here, for the manifests that carry one.
        if (manifest.contains("total_bytes")) {
            EXPECT_EQ(manifest.at("total_bytes"), total) << c.name;
        }
    }
    // Without this, a runtime manifest that lost its total would skip the check above unnoticed.
    EXPECT_TRUE(test::json_of(kRecordsRuntimeManifest).contains("total_bytes"));
}

// Reads until every write end of the pipe is closed, retrying when a signal interrupts. Another
// read error also ends the loop, and the caller then sees the shortened output in its comparison.
std::string read_all(UniqueFd fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

// Runs the shipped interpreter once per case and compares its whole output, to show that it finds
// its modules in its own folder and nowhere else.
TEST(ShippedResources, InterpreterRunsIsolatedFromTheMachine) {
    struct Case {
        std::string name;
        std::string code;
        std::string expected_output;
    };
    const fs::path runtime = resource_directory() / kRecordsRuntimeFolder;
    // Exactly these two entries in this order; one more would mean a directory of the machine had
    // crept in. dump() writes no spaces, which is why the Python side passes bare separators.
    const Json expected_path =
        Json::array({(runtime / "python311.zip").string(), (runtime / "lib-dynload").string()});
    const Case cases[] = {
        {"sys.path", "import json, sys; print(json.dumps(sys.path, separators=(',', ':')))",
         expected_path.dump() + "\n"},
        {"modules the upgrade needs", "import sqlite3, json, hashlib; print(hashlib.sha256(b'').hexdigest())",
         kEmptySha256 + "\n"},
        {"no site-packages",
         "import importlib.util; print([importlib.util.find_spec(n) is None for n in ('cryptography', 'pip', "
         "'apt')])",
         "[True, True, True]\n"},
    };
    for (const Case& c : cases) {
        SpawnOptions options;
        // Among the switches below, -I ignores PYTHON* variables and the user's site directory, -S
        // skips the site module, and -B stops Python from writing .pyc files, which would be extra
        // entries in a folder that has to match its manifest.
        options.program = runtime / kRecordsRuntimeProgram;
        // The interpreter finds its home from its first argument (a bare name is looked
        // up on PATH, which leads to the machine's Python), so it is the full path.
        options.argv = {options.program.string(), "-I", "-B", "-S", "-X", "utf8", "-c", c.code};
        // The list is given but empty, so it names none of the test's own variables, such as PATH
        // or PYTHONPATH, for the child.
        options.environment = std::vector<std::string>{};
        options.working_directory = runtime;
        options.standard_output = ChildStdio::pipe();
        auto child = ChildProcess::spawn(options);
        ASSERT_TRUE(child) << c.name << ": " << child.error().message();
        // Has to come before wait(): a child that filled the pipe would block on its write and
        // never exit if nobody were reading.
        const std::string output = read_all(child->take_stdout());
        auto exit = child->wait();
        ASSERT_TRUE(exit) << c.name;
        EXPECT_EQ(*exit, ChildExit::exited(0)) << c.name;
        EXPECT_EQ(output, c.expected_output) << c.name;
    }
}

} // namespace
} // namespace selka
