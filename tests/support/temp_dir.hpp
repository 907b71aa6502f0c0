#pragma once

#include <filesystem>
#include <string_view>

namespace selka::test {

// Where tests whose files never need to reach a disk may keep them: /dev/shm when it is a
// memory file system this user can write to, else the usual root ($TMPDIR or /tmp). An
// fsync there returns at once, where on a disk shared with running builds each can take
// tens of milliseconds.
std::filesystem::path memory_temp_root();

// A fresh owner-only (0700) directory under $TMPDIR (when absolute) or /tmp, removed
// with everything in it when the owner goes away. Removal errors are ignored: a test
// must not fail in its destructor because something else already cleaned up.
class TempDir {
public:
    // Throws std::system_error when the directory cannot be made: a test cannot go on.
    explicit TempDir(std::string_view prefix = "selka-test");
    // The same under `root` instead of the usual root.
    TempDir(std::string_view prefix, const std::filesystem::path& root);
    ~TempDir();

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    void remove() noexcept;

    std::filesystem::path path_;
};

} // namespace selka::test
