#include "support/temp_dir.hpp"

#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace selka::test {
namespace {

std::filesystem::path temp_root() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && tmpdir[0] == '/') return tmpdir;
    return "/tmp";
}

// Tests often take permissions away (a read-only store directory, say); give the
// owner's back on every directory so the tree can be removed. Symlinks are not
// followed, so nothing outside the tree is touched.
void make_removable(const std::filesystem::path& dir) noexcept {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (fs::directory_iterator it(dir, ignored), end; it != end; it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) make_removable(it->path());
    }
}

} // namespace

std::filesystem::path memory_temp_root() {
    const std::filesystem::path shared_memory = "/dev/shm";
    struct statfs about {};
    if (::statfs(shared_memory.c_str(), &about) == 0 && about.f_type == TMPFS_MAGIC &&
        ::access(shared_memory.c_str(), W_OK | X_OK) == 0)
        return shared_memory;
    return temp_root();
}

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, temp_root()) {}

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& root) {
    std::string pattern = (root / std::string(prefix)).string() + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = buffer.data();
}

TempDir::~TempDir() {
    remove();
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

void TempDir::remove() noexcept {
    if (path_.empty()) return;
    std::error_code failed;
    // remove_all does not follow symlinks, so a link to a file elsewhere is safe here.
    std::filesystem::remove_all(path_, failed);
    if (failed) {
        make_removable(path_);
        std::filesystem::remove_all(path_, failed);
    }
    path_.clear();
}

} // namespace selka::test
