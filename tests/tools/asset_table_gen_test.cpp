// The generator as the build runs it: a separate program over the UI folder.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "selka_tree_paths.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs the generator and returns its wait status.
int run_generator(const fs::path& ui_dir, const fs::path& output) {
    // posix_spawn takes pointers to non-const characters, so these local strings own the argument
    // text until the call returns.
    std::string tool = SELKA_ASSET_TABLE_GEN;
    std::string ui = ui_dir.string();
    std::string out = output.string();
    char* argv[] = {tool.data(), ui.data(), out.data(), nullptr};
    pid_t pid = -1;
    // A failed spawn gives -1, which matches neither the 0 of a clean exit nor, on Linux,
    // WIFEXITED, so both tests fail on it.
    if (::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

using selka::test::read_file;

TEST(AssetTableGenerator, RegeneratingFromTheUiFolderGivesTheBuildsSourceByteForByte) {
    selka::test::TempDir out{"selka-gen"};
    ASSERT_EQ(run_generator(SELKA_UI_DIR, out.path() / "first.cpp"), 0);
    ASSERT_EQ(run_generator(SELKA_UI_DIR, out.path() / "second.cpp"), 0);
    std::string first = read_file(out.path() / "first.cpp");
    // Without this check, empty outputs could pass as equal.
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, read_file(out.path() / "second.cpp"));
    EXPECT_EQ(first, read_file(SELKA_GENERATED_ASSET_SOURCE));
}

TEST(AssetTableGenerator, FailsWithoutWritingWhenTheFolderIsMissing) {
    selka::test::TempDir out{"selka-gen"};
    int status = run_generator(out.path() / "no-such-ui", out.path() / "table.cpp");
    // The exit code has meaning only after a normal exit, so a generator killed by a signal fails
    // here and is not taken for a refusal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(out.path() / "table.cpp"));
}

} // namespace
