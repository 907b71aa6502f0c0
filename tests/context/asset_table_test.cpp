/*
 * Checks the table of embedded UI files, first as it is built into the program and then on small
 * tables made by the tests. The first group compares the embedded set with the UI folder on disk:
 * bytes, media type, script hashes and absent keys. The second group runs the table builder in
 * memory, joins its compressed streams into one block and reads them back through an AssetSet
 * view. Damaged tables are made by altering the entries or the block of a sound one and then
 * taking a fresh view.
 */
#include "context/asset_table.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asset_table/asset_table_builder.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "selka_tree_paths.hpp"
#include "support/files.hpp"

namespace selka {
namespace {

namespace fs = std::filesystem;

using test::read_file;

// Every file of the real UI folder with its table key.
std::vector<std::pair<std::string, fs::path>> ui_files() {
    std::vector<std::pair<std::string, fs::path>> files;
    // The key is the path below the UI folder with forward slashes and a leading one: a file
    // js/app.js in it becomes "/js/app.js".
    for (const auto& entry : fs::recursive_directory_iterator(SELKA_UI_DIR))
        if (entry.is_regular_file())
            files.emplace_back("/" + entry.path().lexically_relative(SELKA_UI_DIR).generic_string(),
                               entry.path());
    // Directory iteration has no fixed order; sorting by key gives the order in which the script
    // hash test expects the hashes.
    std::sort(files.begin(), files.end());
    return files;
}

bool is_script(std::string_view key) {
    return key.ends_with(".js") || key.ends_with(".mjs");
}

TEST(EmbeddedAssets, EveryUiFileRoundTripsByteExact) {
    AssetSet assets = embedded_asset_set();
    auto files = ui_files();
    // Without this an empty folder would pass, since the loop below would check nothing.
    ASSERT_FALSE(files.empty());
    for (const auto& [key, path] : files) {
        auto asset = assets.get(key);
        ASSERT_TRUE(asset) << key;
        EXPECT_EQ(asset->bytes, read_file(path)) << key;
    }
}

TEST(EmbeddedAssets, ThePageIsServedAsUtf8Html) {
    auto page = embedded_asset_set().get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->media_type, "text/html; charset=utf-8");
}

TEST(EmbeddedAssets, ScriptHashesAreTheSha256OfEachScriptInKeyOrder) {
    std::vector<std::string> expected;
    // The hashes are worked out from the files on disk, not from the table, and compared as whole
    // lists, so a missing, extra or misplaced hash fails.
    for (const auto& [key, path] : ui_files())
        if (is_script(key)) expected.push_back("'sha256-" + base64_encode(sha256(read_file(path))) + "'");
    std::vector<std::string> listed;
    for (const CspHash& hash : embedded_asset_set().script_hashes()) {
        EXPECT_EQ(hash.kind, CspHashKind::Script);
        listed.emplace_back(hash.source);
    }
    EXPECT_EQ(listed, expected);
}

TEST(EmbeddedAssets, AbsentKeysAreAbsent) {
    AssetSet assets = embedded_asset_set();
    // Near misses of "/index.html" show that a key must match exactly: no case folding, no joining
    // of slashes and no resolving of "..".
    for (const char* key : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/index.htm", "/missing.js",
                            "/../index.html", "//index.html"})
        EXPECT_FALSE(assets.get(key)) << key;
}

// A table built from files of the test's own, held in the same static layout that the
// generated source uses.
class BuiltTable {
public:
    // Each entry's offset is the total size of the streams before it: streams of 10 and 7 bytes
    // start at 0 and 10 in a block of 17. The builder's result is kept as a member because view()
    // takes the index from it.
    explicit BuiltTable(std::vector<assets::SourceFile> files) : built_(assets::build_asset_set(files)) {
        std::size_t offset = 0;
        for (const auto& entry : built_.entries) {
            data_ += entry.compressed;
            entries_.push_back({entry.key, offset, entry.compressed.size(), entry.size, entry.media_type});
            offset += entry.compressed.size();
        }
        for (const auto& hash : built_.script_hashes)
            scripts_.push_back({CspHashKind::Script, hash.source});
        // Room for every list is made first, so adding a later page does not relocate a list
        // already handed to pages_.
        page_lists_.reserve(built_.pages.size());
        for (const auto& page : built_.pages) {
            auto& list = page_lists_.emplace_back();
            for (const auto& source : page.inline_hashes)
                list.push_back({CspHashKind::Script, source});
            pages_.push_back({page.key, list});
        }
    }

    // Built from the members as they are now. Take a new view after changing entries() or data(),
    // because a growing string may move its bytes.
    AssetSet view() const { return AssetSet(data_, entries_, built_.index.view(), scripts_, pages_); }
    std::vector<AssetEntry>& entries() { return entries_; }
    std::string& data() { return data_; }

private:
    assets::BuiltAssetSet built_;
    std::string data_;
    std::vector<AssetEntry> entries_;
    std::vector<CspHash> scripts_;
    std::vector<std::vector<CspHash>> page_lists_;
    std::vector<PageHashes> pages_;
};

std::vector<assets::SourceFile> many_files(std::size_t count) {
    std::vector<assets::SourceFile> files;
    for (std::size_t i = 0; i < count; ++i)
        files.push_back({"/f" + std::to_string(i) + ".js",
                         "window.F" + std::to_string(i) + " = " + std::string(i, 'x') + ";\n"});
    // Text order differs from number order here: "/f10.js" comes before "/f2.js".
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return files;
}

TEST(AssetSet, LooksUpEveryKeyOfALargerTable) {
    auto files = many_files(200);
    BuiltTable table(files);
    AssetSet assets = table.view();
    for (const auto& file : files) {
        auto asset = assets.get(file.key);
        ASSERT_TRUE(asset) << file.key;
        EXPECT_EQ(asset->bytes, file.bytes) << file.key;
        EXPECT_EQ(asset->media_type, "text/javascript; charset=utf-8");
    }
    // The files are numbered 0 to 199, so this is the first name past the end.
    EXPECT_FALSE(assets.get("/f200.js"));
    EXPECT_EQ(assets.script_hashes().size(), 200u);
}

TEST(AssetSet, PageHashesAreTheScriptListFollowedByThePagesOwn) {
    BuiltTable table({{"/a.js", "a"}, {"/b.js", "b"}, {"/index.html", "<script>inline()</script>"}});
    AssetSet assets = table.view();
    auto hashes = assets.page_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 3u);
    EXPECT_EQ(hashes[0].source, assets.script_hashes()[0].source);
    EXPECT_EQ(hashes[1].source, assets.script_hashes()[1].source);
    // The inline hash covers just the text between the script tags, and it follows the hashes of
    // the two script files.
    EXPECT_EQ(hashes[2].source, "'sha256-" + base64_encode(sha256(std::string_view("inline()"))) + "'");
    EXPECT_EQ(assets.page_hashes("/a.js").size(), 2u) << "a non-page has only the script list";
}

TEST(AssetSet, AStreamThatDoesNotDecompressExactlyIsAbsent) {
    struct Case {
        const char* name;
        void (*damage)(BuiltTable&);
    };
    const Case cases[] = {
        {"recorded size too small", [](BuiltTable& t) { t.entries()[0].size -= 1; }},
        {"recorded size too large", [](BuiltTable& t) { t.entries()[0].size += 1; }},
        {"stream cut short", [](BuiltTable& t) { t.entries()[0].compressed_size -= 1; }},
        {"bytes after the stream",
         [](BuiltTable& t) {
             // The table has one entry, so the end of the block is the end of its stream; the
             // recorded length grows by one to take in the extra byte.
             t.data() += '\0';
             t.entries()[0].compressed_size += 1;
         }},
        {"stream outside the data", [](BuiltTable& t) { t.entries()[0].offset = t.data().size(); }},
        {"garbage stream", [](BuiltTable& t) { t.data().replace(0, 4, "\xff\xff\xff\xff"); }},
    };
    const std::string page = "<!doctype html>\n<title>x</title>\n" + std::string(5000, 'p');
    for (const auto& c : cases) {
        BuiltTable table({{"/index.html", page}});
        // The sound table must serve the page first; otherwise the absence below would not prove
        // that the damage caused it.
        ASSERT_TRUE(table.view().get("/index.html")) << c.name;
        c.damage(table);
        EXPECT_FALSE(table.view().get("/index.html")) << c.name;
    }
}

} // namespace
} // namespace selka
