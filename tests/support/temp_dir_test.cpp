/*
 * Checks the temporary directory helper against the real file system: where the directory is made
 * and with what mode, what its removal takes away, and who owns it after a move. Paths are copied
 * out before the owner goes away, so the tests can look at them afterwards.
 */
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace selka::test {
namespace {

namespace fs = std::filesystem;

// Restores $TMPDIR when the test ends, whatever it was.
class TmpdirOverride {
public:
    // The old value is copied into a string because changing the environment may invalidate the
    // pointer getenv returned. A null value unsets the variable.
    explicit TmpdirOverride(const char* value) {
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        if (value != nullptr) {
            ::setenv("TMPDIR", value, 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    // An empty optional means the variable was not set at all, which differs from being set to an
    // empty string.
    ~TmpdirOverride() {
        if (saved_) {
            ::setenv("TMPDIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    TmpdirOverride(const TmpdirOverride&) = delete;
    TmpdirOverride& operator=(const TmpdirOverride&) = delete;

private:
    std::optional<std::string> saved_;
};

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
}

TEST(TempDir, CreatesOwnerOnlyDirectoryUnderTmpdir) {
    TempDir outer;
    struct Case {
        const char* name;
        std::optional<std::string> tmpdir;
        fs::path expected_parent;
    };
    const Case cases[] = {
        {"absolute TMPDIR", outer.path().string(), outer.path()},
        {"relative TMPDIR is ignored", "relative/dir", "/tmp"},
        {"no TMPDIR", std::nullopt, "/tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one iteration, so each case starts again from the original environment.
        TmpdirOverride tmpdir(c.tmpdir ? c.tmpdir->c_str() : nullptr);
        TempDir dir("probe");
        EXPECT_EQ(dir.path().parent_path(), c.expected_parent);
        EXPECT_TRUE(dir.path().filename().string().starts_with("probe-"));
        struct stat info {};
        ASSERT_EQ(::lstat(dir.path().c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so none of
        // those may be set either.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
}

TEST(TempDir, RemovesWholeTreeButNotWhatSymlinksPointAt) {
    TempDir outside;
    const fs::path kept = outside.path() / "kept.txt";
    write_file(kept, "stays");
    fs::path removed;
    {
        TempDir dir;
        removed = dir.path();
        fs::create_directories(dir.path() / "a" / "b");
        write_file(dir.path() / "a" / "b" / "file.txt", "gone");
        fs::create_symlink(kept, dir.path() / "a" / "link");
        fs::create_directory_symlink(outside.path(), dir.path() / "dir-link");
        // A tree a test made unwritable must still go away.
        fs::permissions(dir.path() / "a" / "b", fs::perms::owner_read | fs::perms::owner_exec);
        // The parent comes last: once it has no permissions, an ordinary user can no longer reach
        // the directory inside it.
        fs::permissions(dir.path() / "a", fs::perms::none);
    }
    // Looks at the path itself, so a leftover dangling link would count too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(removed)));
    EXPECT_TRUE(fs::exists(kept));
}

TEST(TempDir, MoveHandsTheDirectoryToTheNewOwner) {
    std::optional<TempDir> owner;
    fs::path path;
    {
        TempDir first;
        path = first.path();
        owner.emplace(std::move(first));
        EXPECT_TRUE(first.path().empty()); // NOLINT(bugprone-use-after-move): the moved-from state
    }
    EXPECT_EQ(owner->path(), path);
    EXPECT_TRUE(fs::is_directory(path));
    // Ends the new owner's life early, to show that it now does the removing.
    owner.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
}

} // namespace
} // namespace selka::test
