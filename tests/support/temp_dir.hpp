#pragma once

#include <filesystem>
#include <string_view>

namespace selka::test {

// A fresh owner-only (0700) directory under $TMPDIR (when absolute) or /tmp, removed
// with everything in it when the owner goes away. Removal errors are ignored: a test
// must not fail in its destructor because something else already cleaned up.
class TempDir {
public:
    // Throws std::system_error when the directory cannot be made: a test cannot go on.
    explicit TempDir(std::string_view prefix = "selka-test");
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
