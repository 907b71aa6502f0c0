/*
 * Compares what the file information helpers report with what the system calls say about real
 * files, links, directories and FIFOs. Each test that touches the disk builds its entries in its
 * own temporary directory, and lookups by name go through a descriptor of that directory. Failures
 * are checked as errno values. The last two tests need no files: they check the owner rule and the
 * text of a descriptor's path under /proc.
 */
#include "platform/file_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, destroyed at the end of the statement, so the text is flushed and the
// file closed before a caller looks at its size.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(FileInformation, DescribesTheOpenFile) {
    test::TempDir temp;
    const fs::path file = temp.path() / "file";
    write_text(file, "twelve bytes");
    ::chmod(file.c_str(), 0640);
    // Taken after the write and the mode change, because both alter fields compared below.
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);

    // An O_PATH descriptor cannot be read from but can still be asked for its metadata, so both
    // kinds must give the same answers.
    for (int flags : {O_RDONLY, O_PATH}) {
        UniqueFd fd(::open(file.c_str(), flags | O_CLOEXEC));
        ASSERT_TRUE(fd);
        auto info = read_file_information(fd.get());
        ASSERT_TRUE(info) << "errno " << info.error();
        EXPECT_EQ(info->device, static_cast<std::uint64_t>(st.st_dev));
        EXPECT_EQ(info->inode, static_cast<std::uint64_t>(st.st_ino));
        EXPECT_EQ(info->mode, static_cast<std::uint32_t>(st.st_mode));
        EXPECT_EQ(info->links, 1u);
        EXPECT_EQ(info->owner, st.st_uid);
        EXPECT_EQ(info->group, st.st_gid);
        EXPECT_EQ(info->size, 12u);
        // Seconds are widened to 64 bits before the multiplication; 2 s and 5 ns make
        // 2,000,000,005.
        EXPECT_EQ(info->mtime_ns,
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
        EXPECT_TRUE(info->is_regular());
        EXPECT_TRUE(info->is_plain_file());
        EXPECT_FALSE(info->is_directory());
        EXPECT_FALSE(info->is_symlink());
    }

    // A second hard link raises the count to 2. The file is still regular, yet no longer counts as
    // plain: is_plain_file also asks for a single name.
    ASSERT_EQ(::link(file.c_str(), (temp.path() / "second").c_str()), 0);
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    auto linked = read_file_information(fd.get());
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->links, 2u);
    EXPECT_FALSE(linked->is_plain_file());
}

TEST(FileInformation, NamesAreLookedUpWithoutFollowingLinks) {
    test::TempDir temp;
    write_text(temp.path() / "target", "x");
    // The link points to a file that exists, so following it would succeed and report a regular
    // file instead of a symlink.
    ASSERT_EQ(::symlink("target", (temp.path() / "link").c_str()), 0);
    ASSERT_EQ(::mkdir((temp.path() / "dir").c_str(), 0700), 0);
    UniqueFd dir(::open(temp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);

    auto link = read_name_information(dir.get(), "link");
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->is_symlink());
    auto subdir = read_name_information(dir.get(), "dir");
    ASSERT_TRUE(subdir);
    EXPECT_TRUE(subdir->is_directory());
    auto missing = read_name_information(dir.get(), "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
}

TEST(OpenPathNoFollow, RefusesLinksAndNeverBlocks) {
    test::TempDir temp;
    write_text(temp.path() / "target", "x");
    ASSERT_EQ(::symlink("target", (temp.path() / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((temp.path() / "fifo").c_str(), 0600), 0);
    UniqueFd dir(::open(temp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);

    auto plain = open_path_no_follow(dir.get(), "target", O_RDONLY);
    ASSERT_TRUE(plain) << "errno " << plain.error();
    // The call passed only O_RDONLY, so the close-on-exec flag has to come from
    // open_path_no_follow itself.
    EXPECT_NE(::fcntl(plain->get(), F_GETFD) & FD_CLOEXEC, 0) << "descriptor would leak into children";

    auto link = open_path_no_follow(dir.get(), "link", O_RDONLY);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), ELOOP);

    // With O_PATH the link is not refused: the descriptor refers to the link itself, so a caller
    // using that flag must check the type afterwards.
    auto link_itself = open_path_no_follow(dir.get(), "link", O_PATH);
    ASSERT_TRUE(link_itself) << "errno " << link_itself.error();
    auto info = read_file_information(link_itself->get());
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->is_symlink());

    // A reader of a FIFO with no writer would wait forever without non-blocking open.
    auto fifo = open_path_no_follow(dir.get(), "fifo", O_RDONLY);
    ASSERT_TRUE(fifo) << "errno " << fifo.error();
    // A FIFO opens without error, so only the information read from the descriptor tells it from a
    // regular file.
    auto fifo_info = read_file_information(fifo->get());
    ASSERT_TRUE(fifo_info);
    EXPECT_FALSE(fifo_info->is_regular());

    auto missing = open_path_no_follow(dir.get(), "missing", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
}

TEST(TrustedOwner, IsThisUserOrRoot) {
    EXPECT_TRUE(is_trusted_owner(::geteuid()));
    EXPECT_TRUE(is_trusted_owner(0));
    // Run under this very uid, the test would be asking about its own user, who is trusted, so the
    // check is skipped.
    if (::geteuid() != 65534) {
        EXPECT_FALSE(is_trusted_owner(65534));
    }
}

// Nothing here opens descriptor 7: the path is formed from the number alone.
TEST(FdProcPath, NamesTheDescriptorUnderProc) {
    EXPECT_EQ(fd_proc_path(7), "/proc/self/fd/7");
}

} // namespace
} // namespace selka
