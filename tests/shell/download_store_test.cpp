// The download path's rules without a window: the names a saved file may take, the
// numbered names beside existing files, the directory chosen, and the move into place.
#include "platform/shell/download_store.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/safe_file_name.hpp"
#include "support/temp_dir.hpp"

namespace selka::shell {
namespace {

// The length cases meet at the bound: 180 letters pass and 181 fail. Device names are refused in
// either case and with an extension, as in "CON.txt" and "nul .tar.gz", yet "COM10.txt" and
// "console.txt" pass, so a plain prefix match would fail here.
TEST(SafeFileName, TheNamesASavedFileMayTake) {
    struct Case {
        std::string name;
        bool safe;
    };
    const Case cases[] = {
        {"family-calendar.ics", true},
        {"Ormin family (mobile).json", true},
        {"r\u00E9sum\u00E9 \u65E5\u8A18.txt", true},
        {std::string(180, 'a'), true},
        {std::string(181, 'a'), false},
        {"", false},
        {" leading.txt", false},
        {"trailing.txt ", false},
        {"ends-with-dot.", false},
        {".", false},
        {"..", false},
        {"a/b.txt", false},
        {"a\\b.txt", false},
        {"a:b", false},
        {"what?.txt", false},
        {"a\"b", false},
        {"a<b>c", false},
        {"a|b", false},
        {"a*b", false},
        {std::string("tab\there"), false},
        {"c1\u0085control", false},
        {"del\x7f", false},
        {"soft\u00ADhyphen", false},
        {"zero\u200Bwidth", false},
        {"bidi\u202Eexe.txt", false},
        {"bom\uFEFF", false},
        {"word\u2062joiner", false},
        {"con", false},
        {"CON.txt", false},
        {"nul .tar.gz", false},
        {"Com1.log", false},
        {"lpt9", false},
        {"COM\u00B9.txt", false},
        {"clock$", false},
        {"conin$.x", false},
        {"COM10.txt", true},
        {"console.txt", true},
        {"\xff\xfe.txt", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_safe_file_name(c.name), c.safe) << c.name;
}

// Number 1 stands for the name unchanged. From 2 on the number goes before the last dot only, so
// "archive.tar.gz" with 3 becomes "archive.tar (3).gz". The leading dot of ".profile" starts no
// extension, so there the number goes at the end.
TEST(DownloadStore, NumberedNamesGoBeforeTheExtension) {
    struct Case {
        const char* name;
        unsigned number;
        const char* expected;
    };
    const Case cases[] = {
        {"family.ics", 1, "family.ics"},
        {"family.ics", 2, "family (2).ics"},
        {"archive.tar.gz", 3, "archive.tar (3).gz"},
        {"notes", 2, "notes (2)"},
        {".profile", 2, ".profile (2)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(numbered_file_name(c.name, c.number), c.expected) << c.name << " " << c.number;
}

// A relative setting counts as no setting: both it and null fall back to Downloads under the home
// directory.
TEST(DownloadStore, TheConfiguredDirectoryElseDownloadsInHome) {
    EXPECT_EQ(owner_download_directory("/srv/owner/Saved", "/home/owner"), "/srv/owner/Saved");
    EXPECT_EQ(owner_download_directory(nullptr, "/home/owner"), "/home/owner/Downloads");
    EXPECT_EQ(owner_download_directory("relative", "/home/owner"), "/home/owner/Downloads");
}

// Binary mode keeps the bytes as they are, so the "\r\n" endings compare exactly.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::filesystem::path& path, std::string_view bytes) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode is changed.
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), 0644);
}

TEST(DownloadStore, AFinishedFileIsPlacedOwnerOnlyUnderAFreeName) {
    test::TempDir root{"selka-download-store"};
    const std::filesystem::path downloads = root.path() / "Downloads";
    std::filesystem::create_directory(downloads);
    // Takes the plain name, so the first placement has to move on to number 2, and the second,
    // finding that taken too, to number 3.
    write_all(downloads / "family.ics", "already here");
    const std::string bytes = "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n";
    for (const char* expected : {"family (2).ics", "family (3).ics"}) {
        const std::filesystem::path staged = root.path() / "staged";
        // The staged file is written anew each round because placing it moves it away. It starts
        // as 0644, so the 0600 checked below must come from place_download.
        write_all(staged, bytes);
        auto placed = place_download(staged, downloads, "family.ics");
        ASSERT_TRUE(placed) << placed.error();
        EXPECT_EQ(*placed, expected);
        EXPECT_FALSE(std::filesystem::exists(staged));
        struct stat info {};
        ASSERT_EQ(::stat((downloads / expected).c_str(), &info), 0);
        // The mask drops the file type bits and leaves the permissions.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(read_all(downloads / expected), bytes);
    }
    EXPECT_EQ(read_all(downloads / "family.ics"), "already here");
}

TEST(DownloadStore, AMissingFileOrDirectoryIsAnError) {
    test::TempDir root{"selka-download-store"};
    EXPECT_FALSE(place_download(root.path() / "absent", root.path(), "x.txt"));
    // The staged file exists this time, so the absent directory alone causes the error.
    write_all(root.path() / "staged", "x");
    EXPECT_FALSE(place_download(root.path() / "staged", root.path() / "absent", "x.txt"));
}

} // namespace
} // namespace selka::shell
